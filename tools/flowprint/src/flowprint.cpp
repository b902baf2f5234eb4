// flowprint's command line, start-up and receive loop.
#include "flowprint/flowprint.hpp"

#include <unistd.h>

#include <vector>

namespace flowprint {

using namespace tallyx;

bool parseOptions(int argc, char** argv, Settings& settings) {
    opterr = 0;  // the usage text is the only complaint
    optind = 0;  // start over (glibc), so that the parse can be repeated in one process
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:s:ah")) != -1;) {
        switch (opt) {
            case 'p':
                ok = flowtool::portOption(optarg, settings.port);
                break;
            case 's':
                ok = flowtool::nonZeroOption(optarg, settings.socketBuffer);
                break;
            case 'a':
                settings.ackOnly = true;
                break;
            default:
                ok = false;
        }
    }
    return ok;
}

void printUsage(std::FILE* err, const char* program) {
    std::fprintf(err, "\nUsage: %s [-p <udp port>] [-s <soc buf>] [-a]\n\n", program);
    std::fprintf(err, "  -h           : Help (this message)\n");
    std::fprintf(err, "  -p <udp port>: UDP port to receive flows (default %i)\n",
                 flowtool::kDefaultPort);
    std::fprintf(err, "  -s <soc buf> : Receive socket buffer size (default %i bytes)\n",
                 flowtool::kDefaultSocketBuffer);
    std::fprintf(err,
                 "  -a           : Print acknowledgment only (default is print content of "
                 "flows)\n\n");
}

int run(const Settings& settings, const char* program) {
    std::vector<std::uint8_t> buffer(flowtool::kReceiveBufferSize);
    const tallyx::UniqueFd fd =
        flowtool::openReceiver(program, settings.port, settings.socketBuffer);
    if (!fd) {
        return flowtool::fatalEnd();
    }
    std::printf("\nListening on %u\n", unsigned{settings.port});
    Printer printer(stdout, stderr, program, settings.ackOnly);
    for (;;) {
        sockaddr_in from{};
        const ssize_t n = flowtool::receive(fd.get(), buffer, from, program, stdout);
        if (n < 0) {
            return flowtool::fatalEnd();
        }
        const flowtool::AddressText sender = flowtool::addressText(from);
        if (!printer.print(std::span(buffer).first(static_cast<std::size_t>(n)), sender.data())) {
            return flowtool::fatalEnd();
        }
    }
}

int main(int argc, char** argv) {
    return flowtool::toolMain(argc, argv, "flowprint", parseOptions, printUsage, run);
}

}  // namespace flowprint
