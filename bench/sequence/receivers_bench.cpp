// End to end on loopback: what -L costs flowprint -a, flowrate and flowrec, in processor time per
// datagram, beside a bare recvmmsg receiver (the test support's draining receiver), all in the
// same benchmark run: version 5 datagrams of 30 records with advancing sequence numbers (the
// stream a tool with -L accounts), paced at a given rate from a thread of this process.
//
// Counters: rate_bare, rate_plain and rate_L in datagrams per processor-second of the receiver;
// L_over_plain (the share of its rate a tool keeps with -L) and plain_over_bare, L_over_bare.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/draining_receiver.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/paced.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using namespace tallyx::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSocketBuffer = 4194304;

enum Tool { kFlowprintAck = 0, kFlowrate = 1, kFlowrec = 2 };

// Processor seconds of the children this process has reaped so far.
double childrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Waits (bounded) until the receiver has taken everything from its socket for a while.
void waitDrained(std::uint16_t port) {
    waitReceiveQueueEmpty(port, 300ms, 20s);
}

long linesStartingWith(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

struct Trial {
    long datagrams = 0;  // the receiver took
    double cpu = 0;      // processor seconds it used

    double rate() const { return cpu > 0 ? static_cast<double>(datagrams) / cpu : 0; }
};

// The datagrams of one exporter's stream, made one at a time in one buffer.
class Stream {
  public:
    Stream() : datagram_(ClassicBuilder(5, 30).each(tallyx::classic::Field::dPkts, 1, 0)) {}
    std::span<const std::uint8_t> at(long i) {
        tallyx::putBe32(datagram_.data() + 16, static_cast<std::uint32_t>(i) * 30);
        return datagram_;
    }

  private:
    std::vector<std::uint8_t> datagram_;
};

Trial bare(long total, double rate) {
    DrainingReceiver r;
    Stream stream;
    sendPaced(
        r.port(), [&](long i) { return stream.at(i); }, total, rate);
    std::size_t last = 0;
    r.settle(last, 300ms);
    return {static_cast<long>(r.received()), r.cpuSeconds()};
}

Trial tool(Tool which, bool sequence, long total, double rate) {
    const TempDir dir;
    Stream stream;
    const auto send = [&](std::uint16_t port) {
        sendPaced(
            port, [&](long i) { return stream.at(i); }, total, rate);
    };
    std::vector<std::string> args{"-s", std::to_string(kSocketBuffer)};
    if (sequence) {
        args.push_back("-L");
    }
    Trial t;
    const double before = childrenCpu();
    if (which == kFlowprintAck) {
        // Its lines go to a file: a pipe that nobody reads while sending would block it.
        const std::string out = dir.file("acks.txt");
        const std::uint16_t port = freeUdpPort();
        std::vector<std::string> argv{binPath("flowprint"), "-a", "-p", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        {
            const BackgroundProgram printer(argv, out);
            const auto readyBy = Clock::now() + 10s;
            while (linesStartingWith(out, "Listening on") == 0 && Clock::now() < readyBy) {
                std::this_thread::sleep_for(10ms);
            }
            send(port);
            waitDrained(port);
        }  // ended by SIGTERM, and reaped
        t.datagrams = linesStartingWith(out, "Received a version");
    } else if (which == kFlowrate) {
        // It prints no count unless it got all: the kernel's drops tell what it missed (valid in
        // a network namespace of this process's own).
        args.insert(args.end(), {"-c", std::to_string(total)});
        const long long dropsBefore = udpRcvbufErrors();
        Receiver r = startReceiver("flowrate", args, "started: ");
        send(r.port);
        waitDrained(r.port);
        r.child->signal(SIGTERM);  // when datagrams were lost it is still counting
        r.child->wait();
        t.datagrams = total - static_cast<long>(udpRcvbufErrors() - dropsBefore);
    } else {
        args.insert(args.end(), {"-c", "-1", "-d", dir.path()});
        Receiver r = startReceiver("flowrec", args, "Listening on");
        send(r.port);
        waitDrained(r.port);
        r.child->signal(SIGINT);
        const RunResult res = r.child->wait();
        std::smatch m;
        if (std::regex_search(res.err, m, std::regex("([0-9]+) flows has been recorded"))) {
            t.datagrams = std::stol(m[1]);
        }
    }
    t.cpu = childrenCpu() - before;
    return t;
}

void BM_SequenceCost(benchmark::State& state) {
    const auto which = static_cast<Tool>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const long total = static_cast<long>(rate) * 2;
    const bool isolated = privateNetwork();
    Trial b, plain, withL;
    for (auto _ : state) {
        b = bare(total, rate);
        plain = tool(which, false, total, rate);
        withL = tool(which, true, total, rate);
    }
    state.counters["rate_bare"] = b.rate();
    state.counters["rate_plain"] = plain.rate();
    state.counters["rate_L"] = withL.rate();
    state.counters["kept_plain"] =
        static_cast<double>(plain.datagrams) / static_cast<double>(total);
    state.counters["kept_L"] = static_cast<double>(withL.datagrams) / static_cast<double>(total);
    state.counters["L_over_plain"] = plain.rate() > 0 ? withL.rate() / plain.rate() : 0;
    state.counters["plain_over_bare"] = b.rate() > 0 ? plain.rate() / b.rate() : 0;
    state.counters["L_over_bare"] = b.rate() > 0 ? withL.rate() / b.rate() : 0;
    state.counters["own_netns"] = isolated ? 1 : 0;
}
BENCHMARK(BM_SequenceCost)
    ->ArgNames({"tool", "rate"})
    ->ArgsProduct({{kFlowprintAck, kFlowrate, kFlowrec}, {50000, 150000}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace
