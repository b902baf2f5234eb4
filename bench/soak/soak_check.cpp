// soak_check: the soaks' measuring and judging, one subcommand per job.
//   soak_check flat <samples> [warm-up s] [rss KiB] [rss %]  resident memory, descriptors, threads
//   soak_check sequence <datafile> <-e value>                  pktsynth's sequence across wraps
//   soak_check capture <pcap> <seconds> <datagrams/s>          a capture to replay
//   soak_check replay <pcap> <factor> <windows> <growth ms>    receives a replay, judges timing
// Each prints what it found and a verdict; status 0 when the verdict is a pass, 1 when not, 2 on
// a bad command line or an unreadable input.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/capture/writer.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/soak/sequence.hpp"
#include "tallyx/soak/timing.hpp"
#include "tallyx/soak/trend.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/unique_file.hpp"

namespace {

using namespace tallyx;

// Prints the four forms of the command line and returns 2, the status for a bad command line, so
// that each caller can simply end with return usage().
int usage() {
    std::fprintf(stderr,
                 "usage: soak_check flat <samples> [warm-up s] [rss KiB] [rss %%]\n"
                 "       soak_check sequence <datafile> <-e value>\n"
                 "       soak_check capture <pcap> <seconds> <datagrams/s>\n"
                 "       soak_check replay <pcap> <factor> <windows> <growth ms>\n");
    return 2;
}

// Parses the whole text as a double. It fails when strtod reads nothing ("" or "x") or stops
// before the end ("12x"), so a mistyped argument becomes a usage error rather than a partial
// number.
bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

// argv[2] is the samples file. argv[3] to argv[5], when given, replace the warm-up and the two
// resident memory allowances of the default Bounds in that order, so giving a percentage needs the
// two before it.
int judgeFlat(int argc, char** argv) {
    soak::Bounds b;
    if (argc < 3 || argc > 6 || (argc > 3 && !number(argv[3], b.warmupSeconds)) ||
        (argc > 4 && !number(argv[4], b.rssKib)) || (argc > 5 && !number(argv[5], b.rssPercent))) {
        return usage();
    }
    std::ifstream in(argv[2]);
    std::string error;
    // When the file did not open, readSamples is not called and error stays empty, which is why
    // the message falls back to can't open.
    const auto samples = in ? soak::readSamples(in, error) : std::nullopt;
    if (!samples) {
        std::fprintf(stderr, "soak_check: %s: %s\n", argv[2], in ? error.c_str() : "can't open");
        return 2;
    }
    const std::vector<soak::Verdict> verdicts = soak::judge(*samples, b);
    for (const soak::Verdict& v : verdicts) {
        const auto show = [](const char* when, const soak::Sample& s) {
            std::printf("  %-14s t=%6.0f s  rss %8.0f KiB  fds %4.0f  threads %3.0f\n", when,
                        s.seconds, s.rssKib, s.fds, s.threads);
        };
        std::printf("%s: %zu samples after a warm-up of %.0f s\n", v.series.c_str(), v.samples,
                    b.warmupSeconds);
        show("start", v.start);
        show("after warm-up", v.afterWarmup);
        show("end", v.end);
        if (!v.judged) {
            std::printf("  %s\n", v.reason.c_str());
            continue;
        }
        // A flat verdict carries an empty reason, so the line ends in flat. Otherwise NOT flat is
        // followed by the reason judgeOne wrote.
        std::printf(
            "  medians, last third less first: rss %+.0f KiB, fds %+.1f, threads %+.1f: "
            "%s%s\n",
            v.rssGrowthKib, v.fdsGrowth, v.threadsGrowth, v.flat ? "flat" : "NOT flat, ",
            v.reason.c_str());
    }
    const bool flat = soak::allFlat(verdicts);
    std::printf("verdict: %s\n", flat ? "flat" : "NOT flat");
    return flat ? 0 : 1;
}

int judgeSequence(int argc, char** argv) {
    double e = 0;
    // The -e value must lie in 1 to 2^32 - 1 so that it fits the uint32_t cycle of SequenceCheck
    // and is never zero, since that check divides by it.
    if (argc != 4 || !number(argv[3], e) || e < 1 || e > 4294967295.0) {
        return usage();
    }
    const UniqueFile f(std::fopen(argv[2], "rb"));
    if (!f) {
        std::fprintf(stderr, "soak_check: can't open %s\n", argv[2]);
        return 2;
    }
    datafile::Reader reader(f.get(), false);
    soak::SequenceCheck check(static_cast<std::uint32_t>(e));
    std::vector<std::uint8_t> record;
    datafile::ReadStatus status;
    // Each datafile record is one received datagram, handed to the check in file order. Reading
    // stops at the first status that is not a record.
    while ((status = reader.next(record)) == datafile::ReadStatus::record) {
        check.datagram(record);
    }
    const soak::SequenceReport& r = check.report();
    std::printf(
        "%llu datagrams, %llu records; value cycle of %.0f started again %llu times, "
        "src_as wrapped %llu times\n",
        static_cast<unsigned long long>(r.datagrams), static_cast<unsigned long long>(r.records), e,
        static_cast<unsigned long long>(r.cycleWraps), static_cast<unsigned long long>(r.asWraps));
    std::printf(
        "%llu sequence gaps (%llu flows missing), %llu records with wrong values, %llu "
        "bad datagrams%s%s\n",
        static_cast<unsigned long long>(r.gaps), static_cast<unsigned long long>(r.missingFlows),
        static_cast<unsigned long long>(r.badRecords),
        static_cast<unsigned long long>(r.badDatagrams),
        r.firstProblem.empty() ? "" : "; first: ", r.firstProblem.c_str());
    // Only a clean end of file counts: a datafile cut inside its last record fails the verdict
    // even when every datagram read before it was continuous.
    const bool whole = status == datafile::ReadStatus::end;
    if (!whole) {
        std::printf("the datafile does not end with a whole record\n");
    }
    const bool ok = r.ok() && whole;
    std::printf("verdict: %s\n", ok ? "continuous" : "NOT continuous");
    return ok ? 0 : 1;
}

// A version 5 datagram of one record whose flow_sequence is the datagram's index in the capture.
std::vector<std::uint8_t> indexed(std::uint32_t index) {
    // flow_sequence carries the index so that judgeReplay can read it back as the position in the
    // capture's list of times.
    return test::ClassicBuilder(5, 1)
        .header(classic::Field::flow_sequence, index)
        .record(0, classic::Field::srcaddr, index)
        .bytes();
}

// Datagrams at the given mean rate: groups of one to three at the same instant, the gaps between
// groups drawn evenly from 0 to twice their mean, and every 500th gap a pause of half a second.
int writeCapture(int argc, char** argv) {
    double seconds = 0, rate = 0;
    if (argc != 5 || !number(argv[3], seconds) || !number(argv[4], rate) || seconds <= 0 ||
        rate <= 0) {
        return usage();
    }
    capture::Writer writer;
    if (!writer.open(argv[2])) {
        std::fprintf(stderr, "soak_check: %s\n", writer.error());
        return 2;
    }
    // A fixed seed makes the same arguments write the same capture every time.
    std::mt19937 random(20);
    const double meanGroup = 2;
    // Gaps are uniform on 0 to 4/rate seconds, mean 2/rate, and groups hold 1 to 3 datagrams, mean
    // 2, so between pauses the mean rate is rate. At 1000 per second, gaps fall between 0 and 4
    // ms.
    std::uniform_real_distribution<double> gap(0, 2 * meanGroup / rate);
    std::uniform_int_distribution<int> group(1, 3);
    const std::int64_t start = 1'700'000'000'000'000'000;
    double t = 0;
    std::uint32_t index = 0;
    // The loop ends once the capture clock reaches seconds, so the last group starts before that
    // time and the datagram count depends on the draws.
    for (std::uint64_t groups = 0; t < seconds; ++groups) {
        const int n = group(random);
        for (int i = 0; i < n; ++i) {
            const std::vector<std::uint8_t> payload = indexed(index++);
            capture::ReceivedDatagram d;
            d.exporter = {127, 0, 0, 1};
            d.exporterPort = 9000;
            d.local = {127, 0, 0, 1};
            d.localPort = 9991;
            d.arrivalNs = start + static_cast<std::int64_t>(t * 1e9);
            d.payload = payload;
            if (!writer.write(d)) {
                std::fprintf(stderr, "soak_check: %s\n", writer.error());
                return 2;
            }
        }
        // groups counts from 0, so the pause follows groups 499, 999 and so on: one gap in 500 is
        // half a second instead of a draw.
        t += groups % 500 == 499 ? 0.5 : gap(random);
    }
    if (!writer.close()) {
        std::fprintf(stderr, "soak_check: %s\n", writer.error());
        return 2;
    }
    std::printf("%u datagrams over %.0f s\n", index, seconds);
    return 0;
}

// argv[3] is the replay factor, argv[4] the number of windows (truncated when converted) and
// argv[5] the allowed growth of the median error in milliseconds.
int judgeReplay(int argc, char** argv) {
    double factor = 0, windows = 0, allowedMs = 0;
    if (argc != 6 || !number(argv[3], factor) || !number(argv[4], windows) ||
        !number(argv[5], allowedMs) || factor <= 0 || windows < 1) {
        return usage();
    }
    capture::Reader reader;
    if (!reader.open(argv[2])) {
        std::fprintf(stderr, "soak_check: %s\n", reader.error());
        return 2;
    }
    std::vector<std::int64_t> times;
    capture::Packet p;
    capture::Reader::Next next;
    // Only packets the reader classes as datagrams count. Their order in the capture fixes the
    // index that each one's flow_sequence must carry.
    while ((next = reader.next(p)) == capture::Reader::Next::packet) {
        if (p.verdict == capture::Verdict::datagram) {
            times.push_back(p.timeNs);
        }
    }
    if (next != capture::Reader::Next::end || times.empty()) {
        std::fprintf(stderr, "soak_check: %s: %s\n", argv[2],
                     times.empty() ? "no datagrams" : reader.error());
        return 2;
    }
    // The replay should last the capture's span divided by the factor: a 600 s capture at factor 2
    // takes 300 s.
    const double spanSeconds = static_cast<double>(times.back() - times.front()) / 1e9 / factor;
    soak::TimingCheck check(times, factor);
    test::TimedReceiver receiver;
    // The port is printed and stdout flushed at once, so it can be read before the player is
    // started.
    std::printf("soak_check: listening on 127.0.0.1 port %u\n", receiver.port());
    std::fflush(stdout);
    // The first datagram may take long to come (the player loads and starts); the rest are due
    // within the replay's span after it, and thirty seconds more end the wait.
    using Clock = std::chrono::steady_clock;
    std::size_t received = 0;
    auto deadline = Clock::now() + std::chrono::minutes(10);
    while (received < times.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is clamped at zero because the deadline may already have passed. An
        // empty result from next ends the wait with whatever has arrived.
        const auto a = receiver.next(std::max(left, std::chrono::milliseconds(0)));
        if (!a) {
            break;
        }
        // The deadline is reset only on the first arrival: with a 300 s span, the rest must come
        // within 330 s of it.
        if (received == 0) {
            deadline = Clock::now() +
                       std::chrono::milliseconds(static_cast<long>(spanSeconds * 1000)) +
                       std::chrono::seconds(30);
        }
        // Datagrams too short to hold a version 5 header are passed over and not counted.
        if (a->bytes.size() < classic::kV5Header.size) {
            continue;
        }
        const std::uint32_t index =
            classic::get(a->bytes.data(), classic::kV5Header, classic::Field::flow_sequence);
        // The arrival is recorded against the capture index that the datagram carries.
        check.arrival(index, static_cast<std::int64_t>(a->seconds * 1e9));
        ++received;
    }
    const soak::TimingReport r = check.report(static_cast<std::size_t>(windows));
    std::printf("%zu of %zu datagrams arrived (%zu twice) over %.0f s of replay at -x %g\n",
                r.received, r.expected, r.duplicates, spanSeconds, factor);
    for (const soak::TimingWindow& w : r.windows) {
        std::printf(
            "  from %6.0f s: %6zu datagrams, error median %7.2f ms, p99 %7.2f ms, "
            "max %7.2f ms\n",
            w.fromSeconds, w.datagrams, w.medianMs, w.p99Ms, w.maxMs);
    }
    // Passing needs every capture index received exactly once and a median error growth no larger
    // than allowed. A median that falls over the run counts as steady.
    const bool allThere = r.received == r.expected && r.duplicates == 0;
    const bool steady = r.growthMs <= allowedMs;
    std::printf("median error, last window less first: %+.2f ms (allowed %.0f)\n", r.growthMs,
                allowedMs);
    std::printf("verdict: %s%s\n", allThere && steady ? "steady" : "NOT steady",
                allThere ? "" : " (datagrams missing)");
    return allThere && steady ? 0 : 1;
}

}  // namespace

// argv[1] names the job. Each job checks the rest of the command line itself, from argv[2] on.
int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string job = argv[1];
    if (job == "flat") {
        return judgeFlat(argc, argv);
    }
    if (job == "sequence") {
        return judgeSequence(argc, argv);
    }
    if (job == "capture") {
        return writeCapture(argc, argv);
    }
    if (job == "replay") {
        return judgeReplay(argc, argv);
    }
    return usage();
}
