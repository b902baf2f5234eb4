// End to end on loopback: the highest steady rate of full version 5 datagrams that flowrate and
// `flowprint -a` take without losing a single one, with the default and with a large -s.
//
// A plain paced sender sends N datagrams at a target rate (one absolute deadline per datagram).
// Loss is measured two ways: by counts against what was sent (flowrate must end by itself after
// -c N; flowprint -a must write N acknowledgment lines), and by the kernel's UDP receive-buffer
// error counter (RcvbufErrors in /proc/net/snmp). When allowed, the benchmark runs in a network
// namespace of its own, so that the counter sees only its own traffic.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/paced.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tallyx::classic::Field;
using tallyx::test::privateNetwork;
using tallyx::test::udpRcvbufErrors;

long countLines(const std::string& path) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

// Waits until the file stops growing for a while (bounded) and returns its lines.
long settledLines(const std::string& path, long expected) {
    long last = -1;
    auto still = Clock::now();
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < giveUp) {
        const long n = countLines(path);
        if (n == expected + 2) {  // the listening line comes after an empty line
            return n - 2;
        }
        if (n != last) {
            last = n;
            still = Clock::now();
        } else if (Clock::now() - still > std::chrono::seconds(2)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last - 2;
}

struct Trial {
    double reached = 0;  // datagrams per second the sender reached
    long received = 0;   // flowprint: lines; flowrate: total when it ended by itself, else 0
    long long kernelDrops = 0;
};

enum Tool { kFlowrate = 0, kFlowprintAck = 1 };

Trial runTrial(Tool tool, int socketBuffer, double rate, long total,
               const std::vector<std::uint8_t>& datagram, const tallyx::test::TempDir& dir) {
    using tallyx::test::sendPaced;
    Trial t;
    const long long dropsBefore = udpRcvbufErrors();
    if (tool == kFlowrate) {
        tallyx::test::Receiver r;
        try {
            r = tallyx::test::startReceiver(
                "flowrate", {"-c", std::to_string(total), "-s", std::to_string(socketBuffer)},
                "started: ");
        } catch (const std::exception&) {
            return t;  // a tool that never got ready counts as a loss
        }
        tallyx::test::Child& c = *r.child;
        t.reached = sendPaced(r.port, datagram, total, rate);
        // It ends by itself only when every datagram came in.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!c.exited() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        t.received = c.exited() ? total : 0;
    } else {
        const std::uint16_t port = tallyx::test::freeUdpPort();
        const std::string out = dir.file("acks.txt");
        const tallyx::test::BackgroundProgram p(
            {tallyx::test::binPath("flowprint"), "-a", "-p", std::to_string(port), "-s",
             std::to_string(socketBuffer)},
            out);  // flowprint -a, its lines in a file
        const auto readyBy = Clock::now() + std::chrono::seconds(10);
        while (p.started() && countLines(out) < 2 && Clock::now() < readyBy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        t.reached = sendPaced(port, datagram, total, rate);
        t.received = settledLines(out, total);
    }
    t.kernelDrops = udpRcvbufErrors() - dropsBefore;
    return t;
}

// Doubles the target rate until a trial loses anything (or the sender cannot keep up), then
// halves the gap a few times. Rates reported are those the sender reached.
void BM_LossFreeRate(benchmark::State& state) {
    const auto tool = static_cast<Tool>(state.range(0));
    const int socketBuffer = static_cast<int>(state.range(1));
    const bool isolated = privateNetwork();
    tallyx::test::TempDir dir;
    const std::vector<std::uint8_t> datagram =
        tallyx::test::ClassicBuilder(5, 30).each(Field::dPkts, 1, 0).bytes();
    double good = 0, bad = 0, goodReached = 0, badReached = 0;
    long long dropsAtBad = 0;
    bool senderLimited = false;
    for (auto _ : state) {
        auto lossFree = [&](double rate) {
            // about a second of traffic, within bounds
            const long total = std::clamp(static_cast<long>(rate), 2000L, 150000L);
            const Trial t = runTrial(tool, socketBuffer, rate, total, datagram, dir);
            const bool ok = t.received == total && t.kernelDrops == 0;
            if (ok) {
                good = rate;
                goodReached = std::max(goodReached, t.reached);
                senderLimited = t.reached < 0.8 * rate;
            } else if (bad == 0 || rate < bad) {
                bad = rate;
                badReached = t.reached;
                dropsAtBad = t.kernelDrops;
            }
            return ok;
        };
        for (double rate = 2500; rate <= 1.28e6 && lossFree(rate) && !senderLimited; rate *= 2) {
        }
        for (int i = 0; i < 4 && bad > 0 && good > 0 && !senderLimited; ++i) {
            lossFree((good + bad) / 2);
        }
    }
    state.counters["loss_free_rate"] = goodReached;
    state.counters["first_loss_rate"] = badReached;
    state.counters["kernel_drops_there"] = static_cast<double>(dropsAtBad);
    state.counters["sender_limited"] = senderLimited ? 1 : 0;
    state.counters["own_netns"] = isolated ? 1 : 0;
}
BENCHMARK(BM_LossFreeRate)
    ->ArgNames({"tool", "sockbuf"})
    ->ArgsProduct({{kFlowrate, kFlowprintAck}, {90000, 4194304}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
