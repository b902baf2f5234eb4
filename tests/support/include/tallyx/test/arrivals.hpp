// A loopback receiver that keeps the kernel's arrival time of every datagram, for pacing checks.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "tallyx/test/net.hpp"

namespace tallyx::test {

class TimedReceiver {
  public:
    TimedReceiver() {
        const int on = 1;
        setsockopt(socket_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        socket_.setReceiveBuffer(4 * 1024 * 1024);
    }
    std::uint16_t port() const { return socket_.port(); }

    struct Arrival {
        std::vector<std::uint8_t> bytes;
        double seconds = 0;  // when the kernel took it in, on the real-time clock
    };
    // The next datagram, or nullopt after the timeout.
    std::optional<Arrival> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{socket_.fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        Arrival a{std::vector<std::uint8_t>(65536), 0};
        iovec iov{a.bytes.data(), a.bytes.size()};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket_.fd(), &msg, 0);
        if (n < 0) {
            return std::nullopt;
        }
        a.bytes.resize(static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                a.seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            }
        }
        return a;
    }
    // Everything that arrives until a short quiet spell.
    std::vector<std::vector<std::uint8_t>> all() {
        std::vector<std::vector<std::uint8_t>> got;
        while (auto a = next(std::chrono::milliseconds(200))) {
            got.push_back(std::move(a->bytes));
        }
        return got;
    }

  private:
    UdpSocket socket_;
};

// Now on the clock of the arrival times.
inline double realNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tallyx::test
