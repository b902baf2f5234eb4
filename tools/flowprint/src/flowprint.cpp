// flowprint's command line, start-up and receive loop.
#include "flowprint/flowprint.hpp"

#include <unistd.h>

namespace tallyx::flowprint {
namespace {

constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-s <soc buf>] [-a]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -a           : Print acknowledgment only (default is print content of flows)

)usage";

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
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
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.socketBuffer);
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    std::optional<flowtool::Receiver> receiver = flowtool::Receiver::open(
        context.program, {.port = settings.port, .socketBuffer = settings.socketBuffer});
    if (!receiver) {
        return flowtool::fatalEnd();
    }
    std::printf(flowtool::kListening, unsigned{settings.port});
    Printer printer(stdout, stderr, context.program, settings.ackOnly);
    for (;;) {
        if (receiver->next({.flushWhenIdle = stdout}) != flowtool::Receiver::Outcome::datagram) {
            return flowtool::fatalEnd();
        }
        const flowtool::AddressText sender = flowtool::addressText(receiver->sender());
        if (!printer.print(receiver->datagram(), sender.data())) {
            return flowtool::fatalEnd();
        }
    }
}

}  // namespace tallyx::flowprint
