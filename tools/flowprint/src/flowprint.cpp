// flowprint's command line, start-up and receive loop.
#include "flowprint/flowprint.hpp"

#include <unistd.h>

#include <cinttypes>
#include <string_view>

#include "tallyx/capture/reader.hpp"
#include "tallyx/receiver.hpp"

namespace tallyx::flowprint {
namespace {

constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-s <soc buf>] [-a] [-r <file> [-F <filter>]]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -a           : Print acknowledgment only (default is print content of flows)
  -r <file>    : Read flows from a capture file instead of the port (- is standard input)
  -F <filter>  : Print only the packets of the capture that match the capture filter

)usage";
// Reading a capture: the reader's reason follows the program name. Skipped packets are counted
// on standard error, so that standard output compares with what the tool prints live.
constexpr char kCaptureFailed[] = "%s: %s\n";
constexpr char kSkipped[] = "%s: %" PRIu64 " packets skipped: %.*s\n";

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:s:ahr:F:")) != -1;) {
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
            case 'r':
                settings.captureFile = optarg;
                break;
            case 'F':
                settings.filter = optarg;
                break;
            default:
                ok = false;
        }
    }
    // A filter chooses among a capture's packets: without a capture it has nothing to choose from.
    return ok && (settings.filter.empty() || !settings.captureFile.empty());
}

void printUsage(std::FILE* err, const char* program) {
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.socketBuffer);
}

int printCapture(const Settings& settings, const char* program, std::FILE* out, std::FILE* err) {
    capture::Reader reader;
    if (!reader.open(settings.captureFile.c_str()) ||
        (!settings.filter.empty() && !reader.setFilter(settings.filter.c_str()))) {
        std::fprintf(err, kCaptureFailed, program, reader.error());
        std::fputs(flowtool::kExiting, err);
        return 1;
    }
    Printer printer(out, err, program, settings.ackOnly);
    capture::Packet packet;
    for (;;) {
        switch (reader.next(packet)) {
            case capture::Reader::Next::packet:
                break;
            case capture::Reader::Next::end: {
                std::fflush(out);
                for (std::size_t v = 0; v < capture::kVerdicts; ++v) {
                    const auto verdict = static_cast<capture::Verdict>(v);
                    if (verdict != capture::Verdict::datagram && reader.count(verdict) != 0) {
                        const std::string_view reason = capture::verdictName(verdict);
                        std::fprintf(err, kSkipped, program, reader.count(verdict),
                                     static_cast<int>(reason.size()), reason.data());
                    }
                }
                return 0;
            }
            case capture::Reader::Next::error:
                std::fprintf(err, kCaptureFailed, program, reader.error());
                std::fputs(flowtool::kExiting, err);
                return 1;
        }
        if (packet.verdict != capture::Verdict::datagram) {
            continue;
        }
        const capture::AddressText source = capture::addressText(packet.datagram.source);
        Received datagram(packet.datagram.payload);
        if (!printer.print(datagram, source.data())) {
            std::fputs(flowtool::kExiting, err);
            return 1;
        }
    }
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    if (!settings.captureFile.empty()) {
        return printCapture(settings, context.program, stdout, stderr);
    }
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
        const IpAddressText sender = addressText(receiver->sender().address);
        Received datagram(receiver->datagram());
        if (!printer.print(datagram, sender.data())) {
            return flowtool::fatalEnd();
        }
    }
}

}  // namespace tallyx::flowprint
