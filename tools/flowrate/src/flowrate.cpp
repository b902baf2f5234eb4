// flowrate's command line, counting rules, rate computation and run.
#include "flowrate/flowrate.hpp"

#include <unistd.h>

#include <ctime>
#include <vector>

#include "tallyx/v9.hpp"

namespace flowrate {

using namespace tallyx;

bool parseOptions(int argc, char** argv, Settings& settings) {
    opterr = 0;  // the usage text is the only complaint
    optind = 0;  // start over (glibc), so that the parse can be repeated in one process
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
    std::fprintf(err, "\nUsage: %s [-p <udp port>] [-c <count>] [-s <soc buf>]\n\n", program);
    std::fprintf(err, "  -h           : Help (this message)\n");
    std::fprintf(err, "  -p <udp port>: UDP port to receive flows (default %i)\n",
                 flowtool::kDefaultPort);
    std::fprintf(err, "  -c <count>   : Number of flows to count (default %i)\n", Settings{}.count);
    std::fprintf(err, "  -s <soc buf> : Receive socket buffer size (default %i bytes)\n\n",
                 flowtool::kDefaultSocketBuffer);
}

bool Tally::add(std::span<const std::uint8_t> datagram) {
    flowtool::Received d(datagram);
    if (d.version() == v9::kVersion) {
        flows_ += d.count();
    } else if (!d.isClassic()) {
        std::fprintf(err_, "%s: Received unknown or invalid datagram, version number = %u\n",
                     program_, unsigned{d.version()});
        return false;
    } else if (d.recordLayout() != nullptr) {
        // Versions 1, 5, 7 and the fourteen version 8 schemes; other schemes are not looked at.
        if (d.countAboveLimit()) {
            flowtool::reportInvalidFlowCount(err_, program_);
            return false;
        }
        if (d.version() == 8 && d.header(classic::Field::agg_version) != classic::kV8AggVersion) {
            std::fprintf(err_, "%s: Invalid aggregation version\n", program_);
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
    std::fprintf(out,
                 "\nAverage Tallyx data arrival rates on port %d are\n%2.2f datagrams/sec, %3.2f "
                 "flows/datagram, %3.2f packets/flow\n\n",
                 int{port}, double{r.datagramsPerSec}, double{r.flowsPerDatagram},
                 double{r.packetsPerFlow});
}

int run(const Settings& settings, const char* program) {
    std::vector<std::uint8_t> buffer(flowtool::kReceiveBufferSize);
    const tallyx::UniqueFd fd =
        flowtool::openReceiver(program, settings.port, settings.socketBuffer);
    if (!fd) {
        return flowtool::fatalEnd();
    }
    const std::time_t start = std::time(nullptr);
    std::printf("started: %s", flowtool::ctimeText(start).data());
    std::fflush(stdout);
    Tally tally(stderr, program);
    while (tally.datagramsSeen() < settings.count) {
        sockaddr_in from{};
        const ssize_t n = flowtool::receive(fd.get(), buffer, from, program);
        if (n < 0) {
            return flowtool::fatalEnd();
        }
        if (!tally.add(std::span(buffer).first(static_cast<std::size_t>(n)))) {
            return flowtool::fatalEnd();
        }
    }
    const std::time_t end = std::time(nullptr);
    std::printf("ended: %s", flowtool::ctimeText(end).data());
    const std::int64_t elapsed = end - start;
    if (elapsed <= 1) {
        std::printf("Please increase flowcount and re-run\n");
        std::fflush(stdout);
        return flowtool::fatalEnd();
    }
    printResult(stdout, settings.port,
                averages(settings.count, tally.flowsSeen(), tally.packetsSeen(), elapsed));
    return 0;
}

int main(int argc, char** argv) {
    return flowtool::toolMain(argc, argv, "flowrate", parseOptions, printUsage, run);
}

}  // namespace flowrate
