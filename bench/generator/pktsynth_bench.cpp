// How fast pktsynth sends, set against the plain sendto loop on the same path, and proof that
// making a datagram allocates nothing.
//
// BM_ProgramRate runs the real program with one burst as large as the run, so that the pacing
// stays out of the way, and reads its own "Time elapsed" line; in the same iteration a plain loop
// sends as many datagrams of the same size on a socket configured like the program's. The ratio
// is the program's rate over the plain loop's. BM_SendPakInProcess does the same with the
// senders called in this process, in interleaved batches, by the wall clock and by the thread's
// processor time (the cpu_ counters, which other processes on a busy machine do not disturb), and
// counts every allocation made while they run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pktsynth/generator.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"

// Every allocation of this process passes here; only those made while `countingAllocations` is
// set are counted.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
bool countingAllocations = false;
std::size_t allocations = 0;
}  // namespace
extern "C" void* malloc(std::size_t n) noexcept {
    allocations += countingAllocations ? 1 : 0;
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) noexcept {
    allocations += countingAllocations ? 1 : 0;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) noexcept {
    allocations += countingAllocations ? 1 : 0;
    return __libc_realloc(p, n);
}

namespace {

using tallyx::pktsynth::Generator;
using tallyx::pktsynth::getV8_aggtype;
using tallyx::pktsynth::kDefaultSendBuffer;
using tallyx::pktsynth::kV1FlowBytes;
using tallyx::pktsynth::kV5FlowBytes;
using tallyx::pktsynth::kV7FlowBytes;
using tallyx::pktsynth::kV8FlowBytes;

struct Case {
    const char* name;
    std::uint16_t version;
    const char* scheme;  // -a keyword for version 8
    std::size_t bytes;   // on the wire
};

const Case kCases[] = {
    {"v1", 1, nullptr, kV1FlowBytes},
    {"v5", 5, nullptr, kV5FlowBytes},
    {"v7", 7, nullptr, kV7FlowBytes},
    {"v8_AS", 8, "AS", kV8FlowBytes},
    {"v8_PROTOPORT", 8, "PROTOPORT", kV8FlowBytes},
    {"v8_SRCPREFIX", 8, "SRCPREFIX", kV8FlowBytes},
    {"v8_DSTPREFIX", 8, "DSTPREFIX", kV8FlowBytes},
    {"v8_PREFIX", 8, "PREFIX", kV8FlowBytes},
    {"v8_DESTONLY", 8, "DESTONLY", kV8FlowBytes},
    {"v8_SRCDST", 8, "SRCDST", kV8FlowBytes},
    {"v8_FULLFLOW", 8, "FULLFLOW", kV8FlowBytes},
    {"v8_TOSAS", 8, "TOSAS", kV8FlowBytes},
    {"v8_TOSPROTOPORT", 8, "TOSPROTOPORT", kV8FlowBytes},
    {"v8_TOSSRCPREFIX", 8, "TOSSRCPREFIX", kV8FlowBytes},
    {"v8_TOSDSTPREFIX", 8, "TOSDSTPREFIX", kV8FlowBytes},
    {"v8_TOSPREFIX", 8, "TOSPREFIX", kV8FlowBytes},
    {"v8_PREPORTPROTOCOL", 8, "PREPORTPROTOCOL", kV8FlowBytes},
};

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double now() {
    return clockSeconds(CLOCK_MONOTONIC);
}
// Time this thread spent on a processor, in user space and in the kernel (where sendto does its
// work): unlike the wall clock, it does not grow while other processes have the processor.
double cpuNow() {
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// The physical limit of the path: n datagrams of the given size, nothing else. Returns seconds
// of the clock given.
double plainSendLoop(int fd, const sockaddr_in& to, std::size_t bytes, std::uint32_t n,
                     double (*clock)() = now) {
    static std::uint8_t datagram[kV8FlowBytes] = {};
    const double start = clock();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (sendto(fd, datagram, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            return -1;
        }
    }
    return clock() - start;
}

double elapsedLine(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Time elapsed: ([0-9]+)\.([0-9]{9}) sec)"))) {
        return -1;
    }
    return std::stod(m[1].str()) + std::stod(m[2].str()) / 1e9;
}

// Rates over the whole benchmark; the ratio is the median of the ratios of the pairs measured
// back to back, which keeps a burst of load from other processes out of it.
class RatePairs {
  public:
    void add(double programSeconds, double plainSeconds) {
        programSeconds_ += programSeconds;
        plainSeconds_ += plainSeconds;
        ratios_.push_back(plainSeconds / programSeconds);
    }
    void report(benchmark::State& state, double datagrams, const char* prefix = "") {
        const std::string p = prefix;
        state.counters[p + "pktsynth_dps"] = datagrams / programSeconds_;
        state.counters[p + "sendto_dps"] = datagrams / plainSeconds_;
        std::sort(ratios_.begin(), ratios_.end());
        state.counters[p + "ratio"] = ratios_.empty() ? 0 : ratios_[ratios_.size() / 2];
    }

  private:
    double programSeconds_ = 0;
    double plainSeconds_ = 0;
    std::vector<double> ratios_;
};

void BM_ProgramRate(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    constexpr std::uint32_t kDatagrams = 100000;
    tallyx::test::UdpSocket receiver;
    const tallyx::UniqueFd plain = tallyx::test::udpSender(kDefaultSendBuffer);
    const sockaddr_in to = tallyx::test::socketAddress(receiver.port());
    const std::string n = std::to_string(kDatagrams);
    std::vector<std::string> argv = {tallyx::test::binPath("pktsynth"),
                                     "-d",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(receiver.port()),
                                     "-v",
                                     std::to_string(c.version),
                                     "-f",
                                     n,
                                     "-b",
                                     n,
                                     "-i",
                                     "3600000"};
    if (c.scheme != nullptr) {
        argv.insert(argv.end(), {"-a", c.scheme});
    }
    RatePairs pairs;
    for (auto _ : state) {
        const tallyx::test::RunResult r = tallyx::test::run(argv);
        const double program = elapsedLine(r.out);
        const double loop = plainSendLoop(plain.get(), to, c.bytes, kDatagrams);
        if (r.status != 0 || program <= 0 || loop <= 0) {
            state.SkipWithError(("run failed: " + r.err).c_str());
            return;
        }
        state.SetIterationTime(program);
        pairs.add(program, loop);
    }
    pairs.report(state, static_cast<double>(state.iterations()) * kDatagrams);
    state.SetLabel(c.name);
}
BENCHMARK(BM_ProgramRate)->DenseRange(0, std::size(kCases) - 1)->Iterations(7)->UseManualTime();

void BM_SendPakInProcess(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    constexpr std::uint32_t kBatch = 2000;
    tallyx::test::UdpSocket receiver;
    const tallyx::UniqueFd program = tallyx::test::udpSender(kDefaultSendBuffer);
    const tallyx::UniqueFd plain = tallyx::test::udpSender(kDefaultSendBuffer);
    const sockaddr_in to = tallyx::test::socketAddress(receiver.port());
    const auto g = std::make_unique<Generator>();
    g->settings.Version = c.version;
    g->DestAddr = to;
    g->aggType = c.scheme != nullptr ? getV8_aggtype(c.scheme) : 0;
    RatePairs pairs;
    RatePairs cpuPairs;
    std::size_t allocationsWhileSending = 0;
    for (auto _ : state) {
        allocations = 0;
        countingAllocations = true;
        const double start = now();
        const double cpuStart = cpuNow();
        bool allSent = true;
        for (std::uint32_t i = 0; i < kBatch; ++i) {
            allSent = g->sendOne(program.get(), nullptr).done() && allSent;
        }
        const double cpuSent = cpuNow() - cpuStart;
        const double sent = now() - start;
        countingAllocations = false;
        allocationsWhileSending += allocations;
        if (!allSent) {
            state.SkipWithError("a send failed");
            return;
        }
        const double loop = plainSendLoop(plain.get(), to, c.bytes, kBatch);
        const double cpuLoop = plainSendLoop(plain.get(), to, c.bytes, kBatch, cpuNow);
        state.SetIterationTime(sent);
        pairs.add(sent, loop);
        cpuPairs.add(cpuSent, cpuLoop);
    }
    const double datagrams = static_cast<double>(state.iterations()) * kBatch;
    pairs.report(state, datagrams);
    cpuPairs.report(state, datagrams, "cpu_");
    state.counters["allocs_per_datagram"] =
        static_cast<double>(allocationsWhileSending) / datagrams;
    state.SetLabel(c.name);
    if (allocationsWhileSending != 0) {
        state.SkipWithError("the senders allocated memory");
    }
}
BENCHMARK(BM_SendPakInProcess)->DenseRange(0, std::size(kCases) - 1)->UseManualTime();

}  // namespace

namespace {
// Builds the next datagram of the version into the generator's own buffer.
void buildPak(Generator& g, std::uint16_t version) {
    switch (version) {
        case 1:
            g.buildPak_v1(g.v1flow);
            break;
        case 5:
            g.buildPak_v5(g.v5flow);
            break;
        case 7:
            g.buildPak_v7(g.v7flow);
            break;
        default:
            g.buildPak_v8(g.v8flow);
            break;
    }
}

void BM_BuildPak(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const auto g = std::make_unique<Generator>();
    g->aggType = c.scheme != nullptr ? getV8_aggtype(c.scheme) : 0;
    for (auto _ : state) {
        buildPak(*g, c.version);
        benchmark::ClobberMemory();
    }
    state.SetLabel(c.name);
}
BENCHMARK(BM_BuildPak)->DenseRange(0, std::size(kCases) - 1);
}  // namespace
