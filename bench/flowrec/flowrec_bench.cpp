// The recorder's highest loss-free rate on loopback, the player's pacing over a minute, and
// loading 10000 records (time in process, peak memory of the real player).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "flowplay/loader.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/paced.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tallyx::test;

double monoNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A datafile of n records: full version 5 records, or version 9 records of `v9Size` bytes.
std::string writeRecords(const TempDir& dir, int n, std::size_t v9Size) {
    return tallyx::test::writeDatafile(
        dir.file("datafile"),
        v9Size == 0 ? fixedRecord(fullV5(), recordSize(5)) : v9Record(v9Datagram(v9Size, 7)), n);
}

// One trial: `count` full version 5 datagrams at `rate` per second into a recorder with the
// receive buffer `socketBuffer`, writing a capture as well when asked. Returns how many it
// recorded.
long recordAtRate(double rate, long count, int socketBuffer, bool capture) {
    TempDir dir;
    std::vector<std::string> args = {
        "-c", std::to_string(count), "-s", std::to_string(socketBuffer), "-d", dir.path()};
    if (capture) {
        args.insert(args.end(), {"-w", dir.file("recorded.pcap")});
    }
    Receiver recorder = startReceiver("flowrec", args, "Listening on");
    Child& rec = *recorder.child;
    sendPaced(recorder.port, fullV5(), count, rate);
    // A recorder that got everything has finished; one that lost some waits for the rest.
    const double deadline = monoNow() + 3.0;
    while (!rec.exited() && monoNow() < deadline) {
        usleep(10000);
    }
    if (!rec.exited()) {
        rec.signal(SIGINT);
    }
    const RunResult r = rec.wait();
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("([0-9]+) flows has been recorded"))) {
        return 0;
    }
    return std::stol(m[1]);
}

// Finds the highest rate, to about 5 percent, at which a one-second run loses nothing; with
// capture 1 the recorder also writes everything to a capture (-w).
void BM_RecorderHighestLossFreeRate(benchmark::State& state) {
    const int socketBuffer = static_cast<int>(state.range(0));
    const bool capture = state.range(1) != 0;
    double best = 0, worst = 0;
    for (auto _ : state) {
        double low = 0, high = 0;
        for (double rate = 10000; rate <= 640000; rate *= 2) {
            const long n = static_cast<long>(rate);
            if (recordAtRate(rate, n, socketBuffer, capture) == n) {
                low = rate;
            } else {
                high = rate;
                break;
            }
        }
        while (high > 0 && high - low > 0.05 * high) {
            const double mid = (low + high) / 2;
            const long n = static_cast<long>(mid);
            (recordAtRate(mid, n, socketBuffer, capture) == n ? low : high) = mid;
        }
        best = low;
        worst = high;
    }
    state.counters["loss_free_per_s"] = best;
    state.counters["first_loss_per_s"] = worst;
    state.counters["loss_free_MB_per_s"] = best * 1464 / 1e6;
}
BENCHMARK(BM_RecorderHighestLossFreeRate)
    ->ArgNames({"sockbuf", "capture"})
    ->ArgsProduct({{90000, 4000000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A minute of replay in bursts of 10, 100 ms apart: how far each burst starts from where the full
// pause after the previous burst ends, and from a fixed schedule of one burst per delay.
void BM_PlayerPacingOverAMinute(benchmark::State& state) {
    constexpr int kBurst = 10, kDelayMs = 100, kBursts = 600;
    TempDir dir;
    const std::string file = writeRecords(dir, kBurst * kBursts, 0);
    TimedReceiver receiver;
    std::vector<double> at;
    for (auto _ : state) {
        at.clear();
        Child player({binPath("flowplay"), "-d", "127.0.0.1", "-p", std::to_string(receiver.port()),
                      "-f", file, "-b", std::to_string(kBurst), "-i", std::to_string(kDelayMs)});
        while (at.size() < static_cast<std::size_t>(kBurst * kBursts)) {
            const auto a = receiver.next(std::chrono::seconds(5));
            if (!a) {
                break;
            }
            at.push_back(a->seconds);
        }
        player.wait(std::chrono::seconds(120));
    }
    if (at.size() != static_cast<std::size_t>(kBurst * kBursts)) {
        state.SkipWithError("datagrams went missing");
        return;
    }
    const double delay = kDelayMs / 1000.0;
    double sumLate = 0, maxLate = 0, maxDrift = 0;
    for (int k = 1; k < kBursts; ++k) {
        const double start = at[static_cast<std::size_t>(k * kBurst)];
        const double previousEnd = at[static_cast<std::size_t>(k * kBurst - 1)];
        const double late = start - (previousEnd + delay);
        sumLate += late;
        maxLate = std::max(maxLate, late);
        maxDrift = std::max(maxDrift, start - (at[0] + k * delay));
    }
    state.counters["pause_overrun_mean_us"] = sumLate / (kBursts - 1) * 1e6;
    state.counters["pause_overrun_max_us"] = maxLate * 1e6;
    state.counters["schedule_drift_end_ms"] =
        (at[static_cast<std::size_t>((kBursts - 1) * kBurst)] - (at[0] + (kBursts - 1) * delay)) *
        1e3;
    state.counters["schedule_drift_max_ms"] = maxDrift * 1e3;
}
BENCHMARK(BM_PlayerPacingOverAMinute)->Iterations(1)->Unit(benchmark::kSecond);

// Loading 10000 records in process: full version 5 records, or version 9 records of 300 and of
// 1472 bytes.
void BM_PlayerLoad10000Records(benchmark::State& state) {
    TempDir dir;
    const std::string file = writeRecords(dir, 10000, static_cast<std::size_t>(state.range(0)));
    const bool version9 = state.range(0) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        const tallyx::flowplay::Loaded l = tallyx::flowplay::load(f, version9, 10000);
        std::fclose(f);
        bytes = 0;
        for (const auto& r : l.records) {
            bytes += r.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["record_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PlayerLoad10000Records)->Arg(0)->Arg(300)->Arg(1472)->Unit(benchmark::kMillisecond);

// The real player loading and sending records in one burst: its peak resident memory, for one
// record (the program's own baseline) and for 10000, as the standard time program reports it.
void BM_PlayerPeakMemory(benchmark::State& state) {
    if (!canMeasurePeakMemory()) {
        state.SkipWithError("needs /usr/bin/time");
        return;
    }
    TempDir dir;
    const int records = static_cast<int>(state.range(0));
    const std::size_t v9Size = static_cast<std::size_t>(state.range(1));
    const std::string file = writeRecords(dir, records, v9Size);
    UdpSocket sink;  // never read: what it cannot hold is dropped
    long maxKb = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {binPath("flowplay"),
                                         "-d",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(sink.port()),
                                         "-f",
                                         file,
                                         "-b",
                                         "10000",
                                         "-i",
                                         "1"};
        if (v9Size != 0) {
            args.insert(args.end(), {"-v", "9"});
        }
        const std::optional<long> kb = peakResidentKb(args);
        if (!kb) {
            state.SkipWithError("the player failed");
            return;
        }
        maxKb = std::max(maxKb, *kb);
    }
    state.counters["peak_rss_kB"] = static_cast<double>(maxKb);
}
BENCHMARK(BM_PlayerPeakMemory)
    ->Args({1, 0})
    ->Args({10000, 0})
    ->Args({10000, 1472})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
