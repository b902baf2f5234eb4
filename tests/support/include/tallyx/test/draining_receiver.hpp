// A receiver that is never the bottleneck, for measuring senders: a socket on 127.0.0.1 with an
// 8 MB receive buffer, drained by a thread of its own with recvmmsg.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "tallyx/unique_fd.hpp"

namespace tallyx::test {

class DrainingReceiver {
  public:
    DrainingReceiver();
    ~DrainingReceiver();
    DrainingReceiver(const DrainingReceiver&) = delete;
    DrainingReceiver& operator=(const DrainingReceiver&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits until nothing has arrived for the quiet spell; gives what arrived since the last call
    // and the size of the last datagram.
    std::uint64_t settle(std::size_t& lastSize,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    // Everything received so far, and datagrams per second from the first arrival to the last
    // (0 before two have arrived). Call after settle.
    std::uint64_t received() const { return received_.load(); }
    double rate() const;
    // The processor time its thread had used when the last datagram came (call after settle).
    double cpuSeconds() const;

  private:
    void drain();

    UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::size_t> lastSize_{0};
    // Steady-clock nanoseconds of the first and the last batch that came.
    std::atomic<std::int64_t> first_{0};
    std::atomic<std::int64_t> last_{0};
    std::atomic<std::int64_t> cpuNanoseconds_{0};
    std::uint64_t counted_ = 0;
    std::thread thread_;
};

}  // namespace tallyx::test
