// End to end on loopback, the batched receive of the three receiving tools against a bare
// recvmmsg receiver with the same socket buffer, in the same run:
//
// - BM_KeptOfFullSpeedBurst: pktsynth sends one burst as large as the run at full speed; each
//   receiver keeps what it can. Counted from what the tool says it took (flowrec's summary,
//   flowprint -a's lines, the bare receiver's count) and, for flowrate, which prints no count
//   unless it got all, from the kernel's receive-buffer errors (RcvbufErrors in /proc/net/snmp).
// - BM_LossAtFixedRate: a paced sender at 100000 datagrams/s for one second, -s 4194304: what
//   each receiver lost, against what was sent and against RcvbufErrors.
//
// When allowed, the benchmark runs in a network namespace of its own, so that the counter sees
// only its own traffic (own_netns 1); without it, the flowrate figures of the burst are not valid.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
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
using namespace std::chrono_literals;
using namespace tallyx::test;

constexpr int kLargeBuffer = 4194304;

// Waits (bounded) until the tool has taken everything from its socket for a while.
void waitDrained(std::uint16_t port) {
    waitReceiveQueueEmpty(port, 300ms, 20s);
}

long countLines(const std::string& path) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

// A bare receiver: recvmmsg into 32 buffers of the largest UDP datagram, counting.
class BareReceiver {
  public:
    explicit BareReceiver(int socketBuffer) : socket_("127.0.0.1") {
        socket_.setReceiveBuffer(socketBuffer);
        buffers_ = std::make_unique<std::uint8_t[]>(kBatch * kSize);
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov_[i] = {buffers_.get() + i * kSize, kSize};
            messages_[i].msg_hdr.msg_iov = &iov_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{socket_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    continue;
                }
                const int n =
                    ::recvmmsg(socket_.fd(), messages_.data(), kBatch, MSG_WAITFORONE, nullptr);
                if (n > 0) {
                    count_ += n;
                }
            }
        });
    }
    ~BareReceiver() { stopped(); }
    std::uint16_t port() const { return socket_.port(); }
    long stopped() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return count_;
    }

  private:
    static constexpr std::size_t kBatch = 32, kSize = 65535;
    UdpSocket socket_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<iovec, kBatch> iov_{};
    std::array<mmsghdr, kBatch> messages_{};
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread thread_;
};

enum Tool { kBare = 0, kFlowrec = 1, kFlowprintAck = 2, kFlowrate = 3 };

struct Outcome {
    long kept = 0;
    long long kernelDrops = 0;
};

// One trial: the tool (or the bare receiver) takes `total` full version 5 datagrams from `send`.
template <class Send>
Outcome trial(Tool tool, int socketBuffer, long total, const Send& send) {
    const long long dropsBefore = udpRcvbufErrors();
    Outcome o;
    const TempDir dir;
    const std::string buffer = std::to_string(socketBuffer);
    if (tool == kBare) {
        BareReceiver bare(socketBuffer);
        send(bare.port());
        waitDrained(bare.port());
        o.kept = bare.stopped();
    } else if (tool == kFlowrec) {
        Receiver r =
            startReceiver("flowrec", {"-c", "-1", "-s", buffer, "-d", dir.path()}, "Listening on");
        send(r.port);
        waitDrained(r.port);
        r.child->signal(SIGINT);
        const RunResult res = r.child->wait();
        std::smatch m;
        if (std::regex_search(res.err, m, std::regex("([0-9]+) flows has been recorded"))) {
            o.kept = std::stol(m[1]);
        }
    } else if (tool == kFlowprintAck) {
        // Its lines go to a file: a pipe that nobody reads while sending would block it.
        const std::string out = dir.file("acks.txt");
        const std::uint16_t port = freeUdpPort();
        const tallyx::test::BackgroundProgram printer(
            {tallyx::test::binPath("flowprint"), "-a", "-p", std::to_string(port), "-s",
             std::to_string(socketBuffer)},
            out);  // flowprint -a, its lines in a file
        const auto readyBy = Clock::now() + 10s;
        while (printer.started() && countLines(out) < 2 && Clock::now() < readyBy) {
            std::this_thread::sleep_for(10ms);
        }
        send(port);
        waitDrained(port);
        o.kept = countLines(out) - 2;  // the listening line comes after an empty line
    } else {
        Receiver r =
            startReceiver("flowrate", {"-c", std::to_string(total), "-s", buffer}, "started: ");
        send(r.port);
        waitDrained(r.port);
        r.child->signal(SIGTERM);
        r.child->wait();
        o.kept = total - (udpRcvbufErrors() - dropsBefore);
    }
    o.kernelDrops = udpRcvbufErrors() - dropsBefore;
    return o;
}

// pktsynth sends `total` version 5 datagrams of 30 records in one burst, at full speed, from a
// large send buffer.
void BM_KeptOfFullSpeedBurst(benchmark::State& state) {
    const auto tool = static_cast<Tool>(state.range(0));
    const int socketBuffer = static_cast<int>(state.range(1));
    const long total = state.range(2);
    const bool isolated = privateNetwork();
    Outcome o;
    for (auto _ : state) {
        o = trial(tool, socketBuffer, total, [&](std::uint16_t port) {
            run({binPath("pktsynth"), "-d", "127.0.0.1", "-p", std::to_string(port), "-v", "5",
                 "-f", std::to_string(total), "-b", std::to_string(total), "-i", "1", "-s",
                 std::to_string(kLargeBuffer)});
        });
    }
    state.counters["kept"] = static_cast<double>(o.kept);
    state.counters["kept_share"] = static_cast<double>(o.kept) / static_cast<double>(total);
    state.counters["kernel_drops"] = static_cast<double>(o.kernelDrops);
    state.counters["own_netns"] = isolated ? 1 : 0;
}
BENCHMARK(BM_KeptOfFullSpeedBurst)
    ->ArgNames({"tool", "sockbuf", "datagrams"})
    ->ArgsProduct({{kBare, kFlowrec, kFlowprintAck, kFlowrate}, {90000, kLargeBuffer}, {200000}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

// One second at 100000 full version 5 datagrams per second, paced.
void BM_LossAtFixedRate(benchmark::State& state) {
    const auto tool = static_cast<Tool>(state.range(0));
    constexpr long kTotal = 100000;
    const bool isolated = privateNetwork();
    Outcome o;
    double reached = 0;
    const std::vector<std::uint8_t> datagram =
        ClassicBuilder(5, 30).each(tallyx::classic::Field::dPkts, 1, 0).bytes();
    for (auto _ : state) {
        o = trial(tool, kLargeBuffer, kTotal,
                  [&](std::uint16_t port) { reached = sendPaced(port, datagram, kTotal, 100000); });
    }
    state.counters["lost"] = static_cast<double>(kTotal - o.kept);
    state.counters["kernel_drops"] = static_cast<double>(o.kernelDrops);
    state.counters["rate_reached"] = reached;
    state.counters["own_netns"] = isolated ? 1 : 0;
}
BENCHMARK(BM_LossAtFixedRate)
    ->ArgName("tool")
    ->DenseRange(kBare, kFlowrate)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace
