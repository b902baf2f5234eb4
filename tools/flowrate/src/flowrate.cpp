// flowrate's command line, counting rules, rate computation and run.
#include "flowrate/flowrate.hpp"

#include <unistd.h>

#include <ctime>

#include "tallyx/time_text.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowrate {
namespace {

constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-c <count>] [-s <soc buf>]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -c <count>   : Number of flows to count (default %i)
  -s <soc buf> : Receive socket buffer size (default %i bytes)

)usage";
constexpr char kUnknownVersion[] =
    "%s: Received unknown or invalid datagram, version number = %u\n";
constexpr char kInvalidAggVersion[] = "%s: Invalid aggregation version\n";
constexpr char kStarted[] = "started: %s";
constexpr char kEnded[] = "ended: %s";
constexpr char kTooShort[] = "Please increase flowcount and re-run\n";
constexpr char kResult[] =
    "\nAverage Tallyx data arrival rates on port %d are\n%2.2f datagrams/sec, %3.2f "
    "flows/datagram, %3.2f packets/flow\n\n";

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:c:s:h")) != -1;) {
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
            default:
                ok = false;
        }
    }
    return ok;
}

void printUsage(std::FILE* err, const char* program) {
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.count, defaults.socketBuffer);
}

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
        if (d.version() == 8 && d.header(classic::Field::agg_version) != classic::kV8AggVersion) {
            std::fprintf(err_, kInvalidAggVersion, program_);
            return false;
        }
        flows_ += d.count();
        const classic::FieldSpec dPkts = d.recordLayout()->at(classic::Field::dPkts);
        for (std::size_t i = 0; i < d.count(); ++i) {
            packets_ += classic::get(d.record(i), dPkts);
        }
    }
    ++datagrams_;
    return true;
}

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

int measure(const Settings& settings, const char* program, flowtool::Receiver& receiver,
            const Clock& now, std::FILE* out) {
    const std::int64_t start = now(nullptr);
    std::fprintf(out, kStarted, ctimeText(start).data());
    std::fflush(out);
    Tally tally(stderr, program);
    // Datagrams are taken in batches: the last one counted may have waited behind others.
    const timespec* lastArrival = nullptr;
    while (tally.datagramsSeen() < settings.count) {
        if (receiver.next() != flowtool::Receiver::Outcome::datagram) {
            return flowtool::fatalEnd();
        }
        Received datagram(receiver.datagram());
        if (!tally.add(datagram)) {
            return flowtool::fatalEnd();
        }
        lastArrival = &receiver.arrival();
    }
    const std::int64_t end = now(lastArrival);
    std::fprintf(out, kEnded, ctimeText(end).data());
    const std::int64_t elapsed = end - start;
    if (elapsed <= 1) {
        std::fputs(kTooShort, out);
        std::fflush(out);
        return flowtool::fatalEnd();
    }
    printResult(out, settings.port,
                averages(settings.count, tally.flowsSeen(), tally.packetsSeen(), elapsed));
    return 0;
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    std::optional<flowtool::Receiver> receiver = flowtool::Receiver::open(
        context.program,
        {.port = settings.port, .socketBuffer = settings.socketBuffer, .arrivalTimes = true});
    if (!receiver) {
        return flowtool::fatalEnd();
    }
    const Clock clock = [](const timespec* arrival) {
        return std::int64_t{arrival != nullptr ? arrival->tv_sec : std::time(nullptr)};
    };
    return measure(settings, context.program, *receiver, clock, stdout);
}

}  // namespace tallyx::flowrate
