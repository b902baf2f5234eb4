// The receiving tools on their dual-stack socket against the IPv4 socket they use on a host
// without IPv6, in one run: flowprint -a, flowrate and flowrec each take the same paced stream of
// full version 5 datagrams over IPv4, once on each socket, trials of the two taking turns. Both
// run under the same system-call filter (without-ipv6, refusing IPv6 sockets or nothing), so that
// they pay its cost alike.
//
// The figure is the tool's processor time per datagram (the scheduler's count in
// /proc/<pid>/schedstat, from the ready socket until it has emptied it): what the receive path
// costs, whatever else the machine does. dual_share is the IPv4 socket's cost over the
// dual-stack socket's, the share of the IPv4 rate that the dual-stack socket keeps (median of the
// trials' ratios). dropped counts the datagrams the kernel dropped for a full receive buffer over
// all trials (in a network namespace of the benchmark's own when allowed); a trial's time is
// divided by the datagrams its tool took.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/paced.hpp"
#include "tallyx/test/process.hpp"

#ifndef TALLYX_WITHOUT_IPV6
#error "TALLYX_WITHOUT_IPV6 must name the program that refuses IPv6 sockets"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tallyx::test;

enum Tool { kFlowprintAck = 0, kFlowrate = 1, kFlowrec = 2 };
constexpr long kDatagrams = 100000;
constexpr double kRate = 50000;
constexpr int kPairs = 9;

// Nanoseconds the process has run on a processor, or -1.
long long cpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    in >> ns;
    return ns;
}

bool fileHas(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// Waits (bounded) until the socket on the port has been empty for a while.
void waitDrained(std::uint16_t port) {
    waitReceiveQueueEmpty(port, 300ms, 30s);
}

struct Trial {
    double nsPerDatagram = 0;
    long long dropped = 0;
};

// One trial: the tool on one socket takes kDatagrams at kRate.
Trial trial(Tool tool, bool dualStack, const std::vector<std::uint8_t>& datagram) {
    const TempDir dir;
    const std::uint16_t port = freeUdpPort();
    std::vector<std::string> argv = {TALLYX_WITHOUT_IPV6};
    if (dualStack) {
        argv.push_back("--refuse-nothing");
    }
    const char* names[] = {"flowprint", "flowrate", "flowrec"};
    argv.insert(argv.end(), {binPath(names[tool]), "-p", std::to_string(port), "-s", "4194304"});
    std::string ready = "Listening on";
    if (tool == kFlowprintAck) {
        argv.push_back("-a");
    } else if (tool == kFlowrate) {
        // One more than it gets: it waits on, and its time can be read.
        argv.insert(argv.end(), {"-c", std::to_string(kDatagrams + 1)});
        ready = "started: ";
    } else {
        argv.insert(argv.end(), {"-c", "-1", "-d", dir.path()});
    }
    const std::string out = dir.file("out.txt");
    const BackgroundProgram program(argv, out);
    const auto readyBy = Clock::now() + 10s;
    while (program.started() && !fileHas(out, ready) && Clock::now() < readyBy) {
        std::this_thread::sleep_for(5ms);
    }
    const long long dropsBefore = udpRcvbufErrors();
    const long long before = cpuNs(program.pid());
    sendPaced(port, datagram, kDatagrams, kRate);
    waitDrained(port);
    const long long after = cpuNs(program.pid());
    Trial t;
    t.dropped = udpRcvbufErrors() - dropsBefore;
    const long long kept = kDatagrams - t.dropped;
    t.nsPerDatagram =
        kept > 0 ? static_cast<double>(after - before) / static_cast<double>(kept) : 0;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DualStackAgainstIpv4(benchmark::State& state) {
    const auto tool = static_cast<Tool>(state.range(0));
    const bool isolated = privateNetwork();
    const std::vector<std::uint8_t> datagram =
        ClassicBuilder(5, 30).each(tallyx::classic::Field::dPkts, 1, 0).bytes();
    std::vector<double> ipv4, dual, shares;
    long long dropped = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            // Which socket goes first alternates, so that a change of load hits both alike.
            const bool dualFirst = pair % 2 == 1;
            const Trial first = trial(tool, dualFirst, datagram);
            const Trial second = trial(tool, !dualFirst, datagram);
            const Trial& v4 = dualFirst ? second : first;
            const Trial& v6 = dualFirst ? first : second;
            ipv4.push_back(v4.nsPerDatagram);
            dual.push_back(v6.nsPerDatagram);
            shares.push_back(v6.nsPerDatagram > 0 ? v4.nsPerDatagram / v6.nsPerDatagram : 0);
            dropped += v4.dropped + v6.dropped;
        }
    }
    state.counters["ipv4_ns_per_dgram"] = median(ipv4);
    state.counters["dual_ns_per_dgram"] = median(dual);
    state.counters["dual_share"] = median(shares);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["own_netns"] = isolated ? 1 : 0;
}
BENCHMARK(BM_DualStackAgainstIpv4)
    ->ArgName("tool")
    ->DenseRange(kFlowprintAck, kFlowrec)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
