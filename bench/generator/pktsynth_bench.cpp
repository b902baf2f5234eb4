// How much pktsynth delivers, set against a bare batch sender (sendmmsg, batches of 32) and a
// plain sendto loop on the same path, and proof that making and sending a datagram allocates
// nothing.
//
// BM_ProgramRate runs the real program with one burst as large as the run, so that the pacing
// stays out of the way, and reads its own "Time elapsed" line; in the same iteration the bare
// batch sender and the plain loop send as many datagrams of the same size on sockets configured
// like the program's. All three go to one receiver that drains its socket with recvmmsg in a
// thread of its own (8 MB receive buffer), and each rate counts what that receiver got: what the
// kernel dropped on the way does not count. The ratios are medians of the ratios of runs measured
// back to back. The bare senders run in child processes, as the program does. BM_SendPakInProcess
// calls the batched senders in this process against the bare batch sender, by the wall clock and by
// the thread's processor time (the cpu_ counters, which other processes on a busy machine do not
// disturb), and counts every allocation made while they run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/datagram_source.hpp"
#include "pktsynth/outlet.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/test/draining_receiver.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/v9_templates.hpp"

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

using tallyx::pktsynth::DatagramBatch;
using tallyx::pktsynth::DatagramSource;
using tallyx::pktsynth::getV8_aggtype;
using tallyx::pktsynth::kDefaultSendBuffer;
using tallyx::pktsynth::kMaxDatagramBytes;
using tallyx::pktsynth::kV1FlowBytes;
using tallyx::pktsynth::kV5FlowBytes;
using tallyx::pktsynth::kV7FlowBytes;
using tallyx::pktsynth::kV8FlowBytes;
using tallyx::test::DrainingReceiver;

// The bare batch sender's batch.
constexpr std::size_t kBareBatch = 32;

struct Case {
    const char* name;
    std::uint16_t version;
    const char* scheme;     // -a keyword for version 8
    const char* templates;  // -t file content for version 9
    std::size_t bytes;      // on the wire
};

const Case kCases[] = {
    {"v1", 1, nullptr, nullptr, kV1FlowBytes},
    {"v5", 5, nullptr, nullptr, kV5FlowBytes},
    {"v7", 7, nullptr, nullptr, kV7FlowBytes},
    {"v8_AS", 8, "AS", nullptr, kV8FlowBytes},
    {"v8_DSTPREFIX", 8, "DSTPREFIX", nullptr, kV8FlowBytes},
    {"v8_FULLFLOW", 8, "FULLFLOW", nullptr, kV8FlowBytes},
    {"v8_PREPORTPROTOCOL", 8, "PREPORTPROTOCOL", nullptr, kV8FlowBytes},
    {"v9_one_template", 9, nullptr, tallyx::test::kFourFieldTemplate, 1472},
    {"v9_help_templates", 9, nullptr, tallyx::test::kHelpDataTemplates, 1456},
};

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double now() {
    return clockSeconds(CLOCK_MONOTONIC);
}
// Time this thread spent on a processor, in user space and in the kernel (where the sends do
// their work): unlike the wall clock, it does not grow while other processes have the processor.
double cpuNow() {
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// The limit of one system call per datagram: n datagrams of the given size, nothing else.
// Returns seconds of the clock given, or -1 when a send fails.
double plainSendLoop(int fd, const sockaddr_in& to, std::size_t bytes, std::uint32_t n,
                     double (*clock)() = now) {
    static std::uint8_t datagram[kMaxDatagramBytes] = {};
    const double start = clock();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (sendto(fd, datagram, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            return -1;
        }
    }
    return clock() - start;
}

// The bare batch sender: n datagrams of the given size handed over kBareBatch at a time, a batch
// taken in part finished by the next call. With exporters above 0, datagram k leaves from the
// address exporters[k mod count] (IP_PKTINFO). Returns seconds of the clock given, or -1.
double bareBatchLoop(int fd, const sockaddr_in& to, std::size_t bytes, std::uint32_t n,
                     double (*clock)() = now, const std::vector<in_addr>& exporters = {}) {
    static std::uint8_t datagram[kMaxDatagramBytes] = {};
    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::array<iovec, kBareBatch> pieces{};
    std::array<mmsghdr, kBareBatch> messages{};
    std::array<Control, kBareBatch> controls{};
    for (std::size_t i = 0; i < kBareBatch; ++i) {
        pieces[i] = {datagram, bytes};
        msghdr& h = messages[i].msg_hdr;
        h.msg_name = const_cast<sockaddr_in*>(&to);
        h.msg_namelen = sizeof to;
        h.msg_iov = &pieces[i];
        h.msg_iovlen = 1;
        if (!exporters.empty()) {
            h.msg_control = controls[i].bytes;
            h.msg_controllen = sizeof controls[i].bytes;
            auto* c = reinterpret_cast<cmsghdr*>(controls[i].bytes);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        }
    }
    const double start = clock();
    std::uint32_t sent = 0;
    std::size_t exporter = 0;
    while (sent < n) {
        const auto count = static_cast<unsigned>(std::min<std::uint32_t>(kBareBatch, n - sent));
        // The sources of this batch, from the exporter whose turn it is.
        for (unsigned i = 0; i < count && !exporters.empty(); ++i) {
            in_pktinfo info{};
            info.ipi_spec_dst = exporters[(exporter + i) % exporters.size()];
            std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(controls[i].bytes)), &info,
                        sizeof info);
        }
        const int taken = sendmmsg(fd, messages.data(), count, 0);
        if (taken < 0) {
            return -1;
        }
        sent += static_cast<std::uint32_t>(taken);
        exporter += static_cast<std::size_t>(taken);
    }
    return clock() - start;
}

// Runs the sender in a child process and gives its result, so that the bare senders stand to the
// receiver as the program does: another process, not another thread of the receiver's.
template <typename Sender>
double inChildProcess(Sender sender) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const double seconds = sender();
        const ssize_t written = write(fds[1], &seconds, sizeof seconds);
        _exit(written == sizeof seconds ? 0 : 1);
    }
    close(fds[1]);
    double seconds = -1;
    if (child < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds) {
        seconds = -1;
    }
    close(fds[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return seconds;
}

double elapsedLine(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Time elapsed: ([0-9]+)\.([0-9]{9}) sec)"))) {
        return -1;
    }
    return std::stod(m[1].str()) + std::stod(m[2].str()) / 1e9;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Datagrams per second of one sender over the whole benchmark, and its rate in each iteration.
class Rate {
  public:
    void add(double datagrams, double seconds) {
        datagrams_ += datagrams;
        seconds_ += seconds;
        perIteration_.push_back(datagrams / seconds);
    }
    double overall() const { return datagrams_ / seconds_; }
    // The median over the iterations of this rate over the other's in the same iteration.
    double ratioTo(const Rate& other) const {
        std::vector<double> r;
        for (std::size_t i = 0; i < perIteration_.size() && i < other.perIteration_.size(); ++i) {
            r.push_back(perIteration_[i] / other.perIteration_[i]);
        }
        return median(r);
    }

  private:
    double datagrams_ = 0;
    double seconds_ = 0;
    std::vector<double> perIteration_;
};

// The template file of a version 9 case, in a folder that lasts as long as the object.
class TemplateFile {
  public:
    explicit TemplateFile(const char* content) {
        if (content != nullptr) {
            tallyx::test::writeFile(path(), std::string(content));
        }
    }
    std::string path() const { return dir_.file("templates.txt"); }

  private:
    tallyx::test::TempDir dir_;
};

// The program's command line for the case: one burst as large as the run, with more after it.
std::vector<std::string> programArgv(const Case& c, std::uint16_t port, std::uint32_t datagrams,
                                     const TemplateFile& templates,
                                     const std::vector<std::string>& more = {}) {
    const std::string n = std::to_string(datagrams);
    std::vector<std::string> argv = {tallyx::test::binPath("pktsynth"),
                                     "-d",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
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
    if (c.templates != nullptr) {
        argv.insert(argv.end(), {"-t", templates.path()});
    }
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

void BM_ProgramRate(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    constexpr std::uint32_t kDatagrams = 100000;
    DrainingReceiver receiver;
    const tallyx::UniqueFd bare = tallyx::test::udpSender(kDefaultSendBuffer);
    const tallyx::UniqueFd plain = tallyx::test::udpSender(kDefaultSendBuffer);
    const sockaddr_in to = tallyx::test::socketAddress(receiver.port());
    const TemplateFile templates(c.templates);
    const std::vector<std::string> argv = programArgv(c, receiver.port(), kDatagrams, templates);
    Rate program;
    Rate batched;
    Rate loop;
    std::uint64_t programReceived = 0;
    std::size_t lastSize = 0;
    for (auto _ : state) {
        const tallyx::test::RunResult r = tallyx::test::run(argv);
        const double programSeconds = elapsedLine(r.out);
        const std::uint64_t fromProgram = receiver.settle(lastSize);
        if (r.status != 0 || programSeconds <= 0 || lastSize != c.bytes) {
            state.SkipWithError(("run failed or sent other sizes: " + r.err).c_str());
            return;
        }
        const double batchedSeconds =
            inChildProcess([&] { return bareBatchLoop(bare.get(), to, c.bytes, kDatagrams); });
        const std::uint64_t fromBatched = receiver.settle(lastSize);
        const double loopSeconds =
            inChildProcess([&] { return plainSendLoop(plain.get(), to, c.bytes, kDatagrams); });
        const std::uint64_t fromLoop = receiver.settle(lastSize);
        if (batchedSeconds <= 0 || loopSeconds <= 0) {
            state.SkipWithError("a bare send failed");
            return;
        }
        state.SetIterationTime(programSeconds);
        program.add(static_cast<double>(fromProgram), programSeconds);
        batched.add(static_cast<double>(fromBatched), batchedSeconds);
        loop.add(static_cast<double>(fromLoop), loopSeconds);
        programReceived += fromProgram;
    }
    state.counters["pktsynth_rps"] = program.overall();
    state.counters["sendmmsg_rps"] = batched.overall();
    state.counters["sendto_rps"] = loop.overall();
    state.counters["ratio"] = program.ratioTo(batched);
    state.counters["sendmmsg_over_sendto"] = batched.ratioTo(loop);
    state.counters["pktsynth_received_fraction"] =
        static_cast<double>(programReceived) /
        (static_cast<double>(state.iterations()) * kDatagrams);
    state.SetLabel(c.name);
}
BENCHMARK(BM_ProgramRate)->DenseRange(0, std::size(kCases) - 1)->Iterations(5)->UseManualTime();

// The program speaking as state.range(1) exporters (-E, each datagram from the next exporter's
// source address, 127.0.0.1 upward) against a bare batch sender that sets the source of each
// datagram the same way, and against the program as one exporter (no -E: no source named). Beside
// them, to see what naming a source costs the kernel: the program as one exporter that names its
// source (-E 1) and the bare sender without sources. All five in turn in every iteration, into
// the draining receiver.
void BM_ExporterRate(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const auto exporters = static_cast<std::uint32_t>(state.range(1));
    constexpr std::uint32_t kDatagrams = 100000;
    DrainingReceiver receiver;
    const tallyx::UniqueFd bare = tallyx::test::udpSender(kDefaultSendBuffer);
    const sockaddr_in to = tallyx::test::socketAddress(receiver.port());
    const TemplateFile templates(c.templates);
    const auto argv = [&](const std::vector<std::string>& more) {
        return programArgv(c, receiver.port(), kDatagrams, templates, more);
    };
    std::vector<in_addr> sources(exporters);
    for (std::uint32_t i = 0; i < exporters; ++i) {
        sources[i].s_addr = htonl(INADDR_LOOPBACK + i);
    }
    struct Sender {
        std::vector<std::string> argv;  // the program's, or empty for the bare sender
        const std::vector<in_addr>* sources = nullptr;
        Rate rate;
    };
    const std::vector<in_addr> none;
    Sender many{argv({"-E", std::to_string(exporters)}), nullptr, {}};
    Sender bareSourced{{}, &sources, {}};
    Sender one{argv({}), nullptr, {}};
    Sender namedOne{argv({"-E", "1"}), nullptr, {}};
    Sender bareOne{{}, &none, {}};
    std::size_t lastSize = 0;
    for (auto _ : state) {
        for (Sender* s : {&many, &bareSourced, &one, &namedOne, &bareOne}) {
            double seconds = -1;
            if (s->argv.empty()) {
                seconds = inChildProcess([&] {
                    return bareBatchLoop(bare.get(), to, c.bytes, kDatagrams, now, *s->sources);
                });
            } else {
                const tallyx::test::RunResult r = tallyx::test::run(s->argv);
                seconds = r.status == 0 ? elapsedLine(r.out) : -1;
            }
            const std::uint64_t received = receiver.settle(lastSize);
            if (seconds <= 0 || lastSize != c.bytes) {
                state.SkipWithError("a run failed or sent other sizes");
                return;
            }
            s->rate.add(static_cast<double>(received), seconds);
        }
        state.SetIterationTime(1);
    }
    state.counters["pktsynth_rps"] = many.rate.overall();
    state.counters["sendmmsg_sources_rps"] = bareSourced.rate.overall();
    state.counters["one_exporter_rps"] = one.rate.overall();
    state.counters["ratio"] = many.rate.ratioTo(bareSourced.rate);
    state.counters["ratio_to_one_exporter"] = many.rate.ratioTo(one.rate);
    state.counters["ratio_to_E1"] = many.rate.ratioTo(namedOne.rate);
    state.counters["bare_sources_over_bare"] = bareSourced.rate.ratioTo(bareOne.rate);
    state.SetLabel(std::string(c.name) + ", " + std::to_string(exporters) + " exporters");
}
// The program with every fault of its version, each hitting every 100th datagram (-X), against
// itself without -X, in turn in every iteration: datagrams built per second by each run's own
// elapsed time (with gap and dup, a few less or more go out than are built).
void BM_FaultRate(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    constexpr std::uint32_t kDatagrams = 100000;
    DrainingReceiver receiver;
    const TemplateFile templates(c.templates);
    const std::string faults = c.version == 9 ? "gap,dup,swap,cut,count,version,notemplate,"
                                                "retemplate,overlength,zerofield"
                                              : "gap,dup,swap,cut,count,version";
    const std::vector<std::string> withFaults =
        programArgv(c, receiver.port(), kDatagrams, templates, {"-X", faults});
    const std::vector<std::string> without = programArgv(c, receiver.port(), kDatagrams, templates);
    Rate faulty;
    Rate plain;
    std::size_t lastSize = 0;
    for (auto _ : state) {
        for (auto [argv, rate] : {std::pair{&withFaults, &faulty}, std::pair{&without, &plain}}) {
            const tallyx::test::RunResult r = tallyx::test::run(*argv);
            const double seconds = r.status == 0 ? elapsedLine(r.out) : -1;
            receiver.settle(lastSize);
            if (seconds <= 0) {
                state.SkipWithError(("a run failed: " + r.err).c_str());
                return;
            }
            rate->add(kDatagrams, seconds);
        }
        state.SetIterationTime(1);
    }
    state.counters["faults_dps"] = faulty.overall();
    state.counters["without_dps"] = plain.overall();
    state.counters["ratio"] = faulty.ratioTo(plain);
    state.SetLabel(c.name);
}
BENCHMARK(BM_FaultRate)->Arg(1)->Arg(8)->Iterations(5)->UseManualTime();

BENCHMARK(BM_ExporterRate)->Args({1, 10000})->Args({8, 10000})->Iterations(5)->UseManualTime();

// A source set up as a run sets it up before its first datagram.
std::unique_ptr<DatagramSource> startRun(const Case& c) {
    tallyx::pktsynth::Settings s;
    s.Version = c.version;
    s.aggType = c.scheme != nullptr ? getV8_aggtype(c.scheme) : 0;
    if (c.templates != nullptr) {
        const tallyx::pktsynth::TemplateRead read =
            tallyx::pktsynth::readTemplateText(c.templates, "bench.cfg");
        if (!read.outcome.done()) {
            std::abort();
        }
        s.templates = read.templates;
        s.v9TemplateSpecified = 1;
    }
    auto source = std::make_unique<DatagramSource>(s);
    std::FILE* devNull = std::fopen("/dev/null", "w");
    if (devNull == nullptr || !source->start(devNull).done()) {
        std::abort();
    }
    std::fclose(devNull);
    return source;
}

void BM_SendPakInProcess(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    constexpr std::uint32_t kDatagrams = 2048;
    // A receiver that never reads: the kernel drops what overflows it, and only the senders'
    // cost is measured.
    tallyx::test::UdpSocket receiver;
    const tallyx::UniqueFd program = tallyx::test::udpSender(kDefaultSendBuffer);
    const tallyx::UniqueFd bare = tallyx::test::udpSender(kDefaultSendBuffer);
    const sockaddr_in to = tallyx::test::socketAddress(receiver.port());
    const auto source = startRun(c);
    DatagramBatch batch(DatagramBatch::kMaxBatch);
    tallyx::pktsynth::Outlet outlet(program.get(), tallyx::test::loopback(receiver.port()),
                                    c.version, nullptr);
    Rate wall;
    Rate bareWall;
    Rate cpu;
    Rate bareCpu;
    std::size_t allocationsWhileSending = 0;
    for (auto _ : state) {
        allocations = 0;
        countingAllocations = true;
        const double start = now();
        const double cpuStart = cpuNow();
        std::uint32_t sent = 0;
        bool allSent = true;
        while (sent < kDatagrams && allSent) {
            allSent =
                batch.fill(*source, batch.capacity()).done() && outlet.deliver(batch, sent).done();
        }
        const double cpuSent = cpuNow() - cpuStart;
        const double wallSent = now() - start;
        countingAllocations = false;
        allocationsWhileSending += allocations;
        if (!allSent) {
            state.SkipWithError("a send failed");
            return;
        }
        const double bareSent = bareBatchLoop(bare.get(), to, c.bytes, kDatagrams);
        const double bareCpuSent = bareBatchLoop(bare.get(), to, c.bytes, kDatagrams, cpuNow);
        state.SetIterationTime(wallSent);
        wall.add(kDatagrams, wallSent);
        bareWall.add(kDatagrams, bareSent);
        cpu.add(kDatagrams, cpuSent);
        bareCpu.add(kDatagrams, bareCpuSent);
    }
    const double datagrams = static_cast<double>(state.iterations()) * kDatagrams;
    state.counters["pktsynth_dps"] = wall.overall();
    state.counters["sendmmsg_dps"] = bareWall.overall();
    state.counters["ratio"] = wall.ratioTo(bareWall);
    state.counters["cpu_ratio"] = cpu.ratioTo(bareCpu);
    state.counters["allocs_per_datagram"] =
        static_cast<double>(allocationsWhileSending) / datagrams;
    state.SetLabel(c.name);
    if (allocationsWhileSending != 0) {
        state.SkipWithError("the senders allocated memory");
    }
}
BENCHMARK(BM_SendPakInProcess)->DenseRange(0, std::size(kCases) - 1)->UseManualTime();

// The building alone, into one buffer.
void BM_BuildPak(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const auto source = startRun(c);
    std::array<std::uint8_t, kMaxDatagramBytes> buffer{};
    for (auto _ : state) {
        std::size_t length = 0;
        benchmark::DoNotOptimize(source->buildOne(buffer, length).done());
        benchmark::ClobberMemory();
    }
    state.SetLabel(c.name);
}
BENCHMARK(BM_BuildPak)->DenseRange(0, std::size(kCases) - 1);

}  // namespace
