// The draining receiver of the sender benchmarks.
#include "tallyx/test/draining_receiver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "tallyx/test/net.hpp"

namespace tallyx::test {

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Binds to port 0 so the kernel picks a free port, then reads that port back with getsockname. The
// drain thread starts last, after the socket and port are ready.
DrainingReceiver::DrainingReceiver() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = socketAddress(0);
    socklen_t length = sizeof a;
    if (fd_.get() < 0 || bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("receiver socket");
    }
    port_ = ntohs(a.sin_port);
    // Past the system's ceiling where allowed, as a collector running as root would.
    const int bytes = 8 << 20;
    // SO_RCVBUFFORCE needs privilege. Without it, SO_RCVBUF is tried instead, which the system
    // caps, and the result of that call is ignored.
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    thread_ = std::thread([this] { drain(); });
}

// drain() checks stop_ at least every 20 ms poll timeout, so join returns soon after.
DrainingReceiver::~DrainingReceiver() {
    stop_ = true;
    thread_.join();
}

// Waits until the received count stops changing over one quiet interval. It returns how many
// datagrams arrived since the previous settle(), because counted_ is advanced only here, and
// reports the size of the latest datagram through lastSize.
std::uint64_t DrainingReceiver::settle(std::size_t& lastSize, std::chrono::milliseconds quiet) {
    std::uint64_t seen = received_.load();
    for (;;) {
        std::this_thread::sleep_for(quiet);
        const std::uint64_t later = received_.load();
        if (later == seen) {
            break;
        }
        seen = later;
    }
    const std::uint64_t got = seen - counted_;
    counted_ = seen;
    lastSize = lastSize_.load();
    return got;
}

double DrainingReceiver::rate() const {
    const std::uint64_t n = received_.load();
    const std::int64_t span = last_.load() - first_.load();
    // n datagrams span n − 1 intervals between the first and the last batch; 1001 datagrams over
    // 0.5 s give 2000 per second. The result is 0 with fewer than two datagrams, or when they all
    // came in one batch and span is 0.
    return n > 1 && span > 0 ? static_cast<double>(n - 1) * 1e9 / static_cast<double>(span) : 0;
}

double DrainingReceiver::cpuSeconds() const {
    return static_cast<double>(cpuNanoseconds_.load()) / 1e9;
}

void DrainingReceiver::drain() {
    // 64 slots of 64 KiB each; each message points at its own slot through one iovec, so one
    // recvmmsg can take up to 64 datagrams.
    constexpr std::size_t kBatch = 64;
    constexpr std::size_t kSlot = 65536;  // any UDP datagram whole
    std::vector<std::uint8_t> buffers(kBatch * kSlot);
    std::array<iovec, kBatch> pieces{};
    std::array<mmsghdr, kBatch> messages{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        pieces[i] = {buffers.data() + i * kSlot, kSlot};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 20 ms timeout keeps the loop coming back to check stop_ while no traffic arrives.
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        // MSG_DONTWAIT returns at once with whatever is queued, up to kBatch. A negative result is
        // skipped, and the loop polls again.
        const int n = recvmmsg(fd_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            const std::int64_t now = steadyNanoseconds();
            // Times are taken per batch, not per datagram, and first_ is set only for the batch
            // that brings the first datagram.
            if (received_.load() == 0) {
                first_ = now;
            }
            last_ = now;
            lastSize_ = messages[static_cast<std::size_t>(n) - 1].msg_len;
            timespec cpu{};
            // The thread's cumulative CPU time, sampled at each batch, so cpuSeconds() reflects
            // the drain work up to the last batch received.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuNanoseconds_ = std::int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec;
            received_ += static_cast<std::uint64_t>(n);
        }
    }
}

}  // namespace tallyx::test
