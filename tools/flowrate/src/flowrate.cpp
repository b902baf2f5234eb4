// flowrate's command line, counting rules, rate computation and run.
#include "flowrate/flowrate.hpp"

#include <unistd.h>

#include <ctime>
#include <optional>
#include <string_view>

#include "tallyx/json.hpp"
#include "tallyx/sequence.hpp"
#include "tallyx/time_text.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowrate {
namespace {

// printUsage fills the four conversions in order: the program name, then the default port, count
// and socket buffer.
constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-c <count>] [-s <soc buf>] [-j] [-L]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -c <count>   : Number of flows to count (default %i)
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -j           : Print the times and rates as JSON objects
  -L           : Account sequence numbers per exporter, reported at the end

)usage";
constexpr char kUnknownVersion[] =
    "%s: Received unknown or invalid datagram, version number = %u\n";
constexpr char kInvalidAggVersion[] = "%s: Invalid aggregation version\n";
constexpr char kStarted[] = "started: %s";
constexpr char kEnded[] = "ended: %s";
// This is a string_view so that fwrite knows its length; the JSON error uses it without the
// trailing newline.
constexpr std::string_view kTooShort = "Please increase flowcount and re-run\n";
constexpr char kResult[] =
    "\nAverage Tallyx data arrival rates on port %d are\n%2.2f datagrams/sec, %3.2f "
    "flows/datagram, %3.2f packets/flow\n\n";

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    // ok in the loop condition stops the scan at the first bad option. -h and any unknown option
    // both reach default, return false, and so the usage text is printed.
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:c:s:hjL")) != -1;) {
        switch (opt) {
            case 'p':
                ok = flowtool::portOption(optarg, settings.port);
                break;
            case 'c':
                ok = flowtool::nonZeroOption(optarg, settings.count);
                break;
            case 's':
                ok = flowtool::nonZeroOption(optarg, settings.socketBuffer);
                break;
            case 'j':
                settings.json = true;
                break;
            case 'L':
                settings.sequence = true;
                break;
            default:
                ok = false;
        }
    }
    return ok;
}

void printUsage(std::FILE* err, const char* program) {
    // The defaults come from a default-constructed Settings, so the usage text always matches the
    // member initializers.
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.count, defaults.socketBuffer);
}

// Version 9 adds its header count to the flows but no packets. A classic datagram without a record
// layout is counted only as a datagram. Any other version ends the run.
bool Tally::add(Received& d) {
    if (d.version() == v9::kVersion) {
        flows_ += d.count();
    } else if (!d.isClassic()) {
        std::fprintf(err_, kUnknownVersion, program_, unsigned{d.version()});
        return false;
    } else if (d.recordLayout() != nullptr) {
        // Versions 1, 5, 7 and the fourteen version 8 schemes; other schemes are not looked at.
        if (d.countAboveLimit()) {
            flowtool::reportInvalidFlowCount(err_, program_);
            return false;
        }
        // Only version 8 carries agg_version, so the check is limited to it.
        if (d.version() == 8 && d.header(classic::Field::agg_version) != classic::kV8AggVersion) {
            std::fprintf(err_, kInvalidAggVersion, program_);
            return false;
        }
        flows_ += d.count();
        // The place of dPkts is looked up once per datagram and then read from each record.
        const classic::FieldSpec dPkts = d.recordLayout()->at(classic::Field::dPkts);
        for (std::size_t i = 0; i < d.count(); ++i) {
            packets_ += classic::get(d.record(i), dPkts);
        }
    }
    // Every accepted datagram is counted here, including version 9 and classic datagrams whose
    // records are not read.
    ++datagrams_;
    return true;
}

// Divides the count setting, not datagramsSeen. For example, count 100, 4 s elapsed, 2400 flows
// and 12000 packets give 25 datagrams/sec, 24 flows/datagram and 5 packets/flow. With no flows
// seen, packetsPerFlow is IEEE 0/0, which is NaN.
Rates averages(std::int32_t count, std::int32_t flowsSeen, std::int32_t packetsSeen,
               std::int64_t elapsedSecs) {
    const float n = static_cast<float>(count);
    const float flows = static_cast<float>(flowsSeen);
    return {n / static_cast<float>(elapsedSecs), flows / n,
            static_cast<float>(packetsSeen) / flows};
}

void printResult(std::FILE* out, std::uint16_t port, const Rates& r) {
    std::fprintf(out, kResult, int{port}, double{r.datagramsPerSec}, double{r.flowsPerDatagram},
                 double{r.packetsPerFlow});
}

namespace {

// What a run prints: the start, then the figures or the too-short notice, then with -L the sequence
// report; as text, or with -j as JSON lines (the start, then one object with the times, the
// counters and the rates, then one object per stream).
class Output {
  public:
    // Keeps a reference to settings, so the Settings must outlive the Output.
    Output(const Settings& settings, std::FILE* out) : settings_(settings), out_(out) {
        if (settings.json) {
            json_.emplace(out);
        }
    }

    void started(std::int64_t start) {
        start_ = start;
        if (json_) {
            json_->beginObject().key("started").signedNumber(start).endObject().endLine();
        } else {
            std::fprintf(out_, kStarted, ctimeText(start).data());
        }
        // The flush makes the start line appear at once, while the count is still waiting for
        // datagrams.
        std::fflush(out_);
    }

    // The end of a count; returns its status.
    int ended(std::int64_t end, const Tally& tally) {
        const std::int64_t elapsed = end - start_;
        // Whole seconds: a start of 1000 and an end of 1001 give 1, which is too short, so a run
        // needs at least 2 s. This also keeps averages() from dividing by zero.
        const bool tooShort = elapsed <= 1;
        Rates rates{};
        if (!tooShort) {
            rates = averages(settings_.count, tally.flowsSeen(), tally.packetsSeen(), elapsed);
        }
        if (json_) {
            json::Writer& w = *json_;
            w.beginObject().key("port").number(settings_.port);
            w.key("started").signedNumber(start_).key("ended").signedNumber(end);
            w.key("elapsed").signedNumber(elapsed);
            w.key("datagramsSeen").signedNumber(tally.datagramsSeen());
            w.key("flowsSeen").signedNumber(tally.flowsSeen());
            w.key("packetsSeen").signedNumber(tally.packetsSeen());
            if (!tooShort) {
                w.key("datagrams_per_sec").real(rates.datagramsPerSec);
                w.key("flows_per_datagram").real(rates.flowsPerDatagram);
                w.key("packets_per_flow").real(rates.packetsPerFlow);
            } else {
                w.key("error").string(kTooShort.substr(0, kTooShort.size() - 1));
            }
            w.endObject().endLine();
        } else {
            std::fprintf(out_, kEnded, ctimeText(end).data());
            if (!tooShort) {
                printResult(out_, settings_.port, rates);
            } else {
                std::fwrite(kTooShort.data(), 1, kTooShort.size(), out_);
            }
        }
        report();
        // A run that is too short still prints its report, then ends with the fatal status.
        return tooShort ? flowtool::fatalEnd() : 0;
    }

    // With -L: the sequence report.
    void report() {
        if (settings_.sequence) {
            if (json_) {
                sequence::writeReport(*json_, ledger_);
            } else {
                sequence::writeReport(out_, ledger_);
            }
        }
        std::fflush(out_);
    }

    void account(const IpAddress& exporter, std::span<const std::uint8_t> datagram) {
        if (settings_.sequence) {
            ledger_.account(exporter, datagram);
        }
    }

  private:
    const Settings& settings_;
    std::FILE* out_;
    std::optional<json::Writer> json_;
    sequence::Ledger ledger_;
    std::int64_t start_ = 0;
};

}  // namespace

int measure(const Settings& settings, const char* program, flowtool::Receiver& receiver,
            const Clock& now, std::FILE* out, const SignalCatch* signals) {
    Output output(settings, out);
    output.started(now(nullptr));
    // Tally writes its messages to stderr, never to out.
    Tally tally(stderr, program);
    // Without signals the wake descriptor is -1.
    const flowtool::ReceiveWait wait{.wakeFd = signals != nullptr ? signals->wakeFd() : -1};
    // Datagrams are taken in batches: the last one counted may have waited behind others.
    const timespec* lastArrival = nullptr;
    // A count of zero or less skips the loop, and the end time becomes now, since lastArrival
    // stays null.
    while (tally.datagramsSeen() < settings.count) {
        // Signals are checked before each receive, and the exit status is the signal's number.
        if (signals != nullptr && signals->caught() != 0) {
            std::fprintf(stderr, flowtool::kReceivedSignal, signals->caught());
            output.report();
            std::fputs(flowtool::kExiting, stderr);
            return signals->caught();
        }
        const flowtool::Receiver::Outcome got = receiver.next(wait);
        // A wake-up only loops back so that the signal check above runs.
        if (got == flowtool::Receiver::Outcome::woken) {
            continue;
        }
        // Any other outcome ends the run, with the -L report printed first.
        if (got != flowtool::Receiver::Outcome::datagram) {
            output.report();
            return flowtool::fatalEnd();
        }
        Received datagram(receiver.datagram());
        if (!tally.add(datagram)) {
            output.report();
            return flowtool::fatalEnd();
        }
        // Accounting runs only after tally accepted the datagram, so a rejected one never enters
        // the ledger.
        output.account(receiver.sender().address, datagram.bytes());
        // This is read only after the loop ends, when no datagram has been received after the last
        // one counted.
        lastArrival = &receiver.arrival();
    }
    // The end time is that datagram's kernel arrival second, not the moment the loop finished.
    return output.ended(now(lastArrival), tally);
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    // With -L a signal finishes the count in order, so that the report is printed.
    std::optional<SignalCatch> signals;
    // Without -L no signal catch is installed here, and measure gets a null pointer.
    if (settings.sequence) {
        signals.emplace(kToolSignals, SignalOptions{.resetFaults = true});
    }
    std::optional<flowtool::Receiver> receiver = flowtool::Receiver::open(
        context.program,
        {.port = settings.port, .socketBuffer = settings.socketBuffer, .arrivalTimes = true});
    if (!receiver) {
        return flowtool::fatalEnd();
    }
    // An arrival time is cut to its whole seconds; with no arrival time the current time is used
    // instead.
    const Clock clock = [](const timespec* arrival) {
        return std::int64_t{arrival != nullptr ? arrival->tv_sec : std::time(nullptr)};
    };
    return measure(settings, context.program, *receiver, clock, stdout,
                   signals ? &*signals : nullptr);
}

}  // namespace tallyx::flowrate
