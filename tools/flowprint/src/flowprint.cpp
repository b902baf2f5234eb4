// flowprint's command line, start-up and receive loop.
#include "flowprint/flowprint.hpp"

#include <unistd.h>

#include <cinttypes>
#include <string_view>

#include "tallyx/capture/reader.hpp"
#include "tallyx/receiver.hpp"
#include "tallyx/sequence.hpp"

namespace tallyx::flowprint {
namespace {

// printUsage fills this text: %s with the program name, and the two %i with the default port and
// socket buffer taken from a default Settings.
constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-s <soc buf>] [-a] [-j] [-L] [-r <file> [-F <filter>]]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -a           : Print acknowledgment only (default is print content of flows)
  -j           : Print each flow as one JSON object per line
  -L           : Account sequence numbers per exporter, reported at the end
  -r <file>    : Read flows from a capture file instead of the port (- is standard input)
  -F <filter>  : Print only the packets of the capture that match the capture filter

)usage";
// Reading a capture: the reader's reason follows the program name. Skipped packets are counted
// on standard error, so that standard output compares with what the tool prints live.
constexpr char kCaptureFailed[] = "%s: %s\n";
// The %.*s takes the length and pointer of a string_view, because the verdict's name need not end
// in a null.
constexpr char kSkipped[] = "%s: %" PRIu64 " packets skipped: %.*s\n";
// With -j standard output holds JSON lines only: the listening notice is one.
constexpr char kListeningJson[] = "{\"listening\":%u}\n";

// What a run prints after the datagrams, however it ends: with -L the sequence report, in the
// form of the datagrams.
void report(const Settings& settings, const sequence::Ledger& ledger, Printer& printer,
            std::FILE* out) {
    if (!settings.sequence) {
        return;
    }
    // With -j the report goes through the same JSON writer as the datagrams, so it comes out in
    // their form; otherwise it is written as text to `out`.
    if (json::Writer* w = printer.jsonWriter()) {
        sequence::writeReport(*w, ledger);
    } else {
        sequence::writeReport(out, ledger);
    }
    // The flush puts the report on `out` before the caller writes its exit message to the error
    // stream.
    std::fflush(out);
}

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    // The loop stops at the first option that fails, with ok left false. An unknown letter or a
    // missing argument reaches the default case.
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:s:ahjLr:F:")) != -1;) {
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
            case 'j':
                settings.json = true;
                break;
            case 'L':
                settings.sequence = true;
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
    // int{} widens the 16-bit port to int, which is what %i reads from the variable arguments.
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.socketBuffer);
}

int printCapture(const Settings& settings, const char* program, std::FILE* out, std::FILE* err) {
    capture::Reader reader;
    // A capture that won't open, or a filter the reader rejects, is reported with reader.error()
    // and exits with 1 before anything is printed.
    if (!reader.open(settings.captureFile.c_str()) ||
        (!settings.filter.empty() && !reader.setFilter(settings.filter.c_str()))) {
        std::fprintf(err, kCaptureFailed, program, reader.error());
        std::fputs(flowtool::kExiting, err);
        return 1;
    }
    Printer printer(out, err, program, settings.ackOnly, settings.json);
    sequence::Ledger ledger;
    capture::Packet packet;
    for (;;) {
        // reader.next fills `packet`. Only Next::packet goes on to printing; end and error both
        // return from inside the switch.
        switch (reader.next(packet)) {
            case capture::Reader::Next::packet:
                break;
            case capture::Reader::Next::end: {
                // Standard output is flushed before the skip counts go to `err`, so the datagrams
                // appear before the summary lines.
                std::fflush(out);
                report(settings, ledger, printer, out);
                // There is one line for each verdict other than datagram whose count is nonzero.
                // For example, 3 packets with one skip verdict give "3 packets skipped" followed
                // by that verdict's name.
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
                // The report still follows a read error and covers the datagrams printed up to
                // that point.
                report(settings, ledger, printer, out);
                std::fputs(flowtool::kExiting, err);
                return 1;
        }
        // Packets the reader judged not to be export datagrams are only counted by the reader and
        // reported at the end.
        if (packet.verdict != capture::Verdict::datagram) {
            continue;
        }
        // The capture's source address, port and time stamp stand in for the sender and arrival
        // time of a live receive.
        const Origin origin{packet.datagram.source, packet.datagram.sourcePort, packet.timeNs};
        Received datagram(packet.datagram.payload);
        if (!printer.print(datagram, origin)) {
            report(settings, ledger, printer, out);
            std::fputs(flowtool::kExiting, err);
            return 1;
        }
        // A datagram is accounted only after it has printed, keyed by the exporter's address.
        if (settings.sequence) {
            ledger.account(origin.exporter, datagram.bytes());
        }
    }
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    // setvbuf has to come before any output, so it runs ahead of both the capture path and the
    // listening notice.
    if (settings.json) {
        bufferJsonLines(stdout);
    }
    if (!settings.captureFile.empty()) {
        return printCapture(settings, context.program, stdout, stderr);
    }
    // A run that prints a report or JSON lines finishes in order on a signal: the datagram in
    // hand printed whole, then the report.
    std::optional<SignalCatch> signals;
    // Signals are caught only with -L or -j. Otherwise the program's exitAtOnce signal use applies
    // and the run ends without a report.
    if (settings.sequence || settings.json) {
        signals.emplace(kToolSignals, SignalOptions{.resetFaults = true});
    }
    std::optional<flowtool::Receiver> receiver =
        flowtool::Receiver::open(context.program, {.port = settings.port,
                                                   .socketBuffer = settings.socketBuffer,
                                                   .arrivalTimes = settings.json});
    if (!receiver) {
        return flowtool::fatalEnd();
    }
    std::printf(settings.json ? kListeningJson : flowtool::kListening, unsigned{settings.port});
    Printer printer(stdout, stderr, context.program, settings.ackOnly, settings.json);
    sequence::Ledger ledger;
    // When no signals are caught there is no wake descriptor, and -1 is passed.
    const flowtool::ReceiveWait wait{.flushWhenIdle = stdout,
                                     .wakeFd = signals ? signals->wakeFd() : -1};
    for (;;) {
        // The check comes before each receive, so a signal that arrives while a datagram prints is
        // acted on only after that datagram is whole. The signal number becomes the exit status.
        if (signals && signals->caught() != 0) {
            const int sig = signals->caught();
            std::fflush(stdout);
            std::fprintf(stderr, flowtool::kReceivedSignal, sig);
            report(settings, ledger, printer, stdout);
            std::fputs(flowtool::kExiting, stderr);
            return sig;
        }
        const flowtool::Receiver::Outcome got = receiver->next(wait);
        // A wake by the signal descriptor loops back to the signal check without printing
        // anything.
        if (got == flowtool::Receiver::Outcome::woken) {
            continue;
        }
        if (got == flowtool::Receiver::Outcome::failed) {
            report(settings, ledger, printer, stdout);
            return flowtool::fatalEnd();
        }
        const timespec& t = receiver->arrival();
        const Origin origin{receiver->sender().address, receiver->sender().port,
                            std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec};
        Received datagram(receiver->datagram());
        // A datagram that ends the run still gets the report before the fatal end.
        if (!printer.print(datagram, origin)) {
            report(settings, ledger, printer, stdout);
            return flowtool::fatalEnd();
        }
        if (settings.sequence) {
            ledger.account(origin.exporter, datagram.bytes());
        }
    }
}

}  // namespace tallyx::flowprint
