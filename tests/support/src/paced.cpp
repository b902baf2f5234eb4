// The paced loopback sender.
#include "tallyx/test/paced.hpp"

#include <chrono>
#include <thread>

#include "tallyx/test/net.hpp"

namespace tallyx::test {

// The single-datagram form wraps the vector in a callback that returns the same bytes for every
// index, so both forms share one pacing loop.
double sendPaced(std::uint16_t port, const std::vector<std::uint8_t>& datagram, long total,
                 double rate) {
    return sendPaced(
        port, [&](long) { return std::span<const std::uint8_t>(datagram); }, total, rate);
}

double sendPaced(std::uint16_t port,
                 const std::function<std::span<const std::uint8_t>(long)>& datagramAt, long total,
                 double rate) {
    using Clock = std::chrono::steady_clock;
    UdpSocket sender;
    const auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
        // Each send time is fixed from the start, not from the previous send, so one late datagram
        // does not push back the rest: at rate 1000, datagram 250 is due 0.25 s after start.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / rate));
        // Sleep while well ahead (the receiver needs the CPU more), spin the last stretch.
        if (due - Clock::now() > std::chrono::microseconds(300)) {
            // Waking 200 µs early leaves the short spin below to hit the due time closely.
            std::this_thread::sleep_until(due - std::chrono::microseconds(200));
        }
        while (Clock::now() < due) {
        }
        sender.sendTo(port, datagramAt(i));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Returns the rate actually reached, total over elapsed seconds, which falls below the
    // requested rate when sends lag.
    return static_cast<double>(total) / secs;
}

}  // namespace tallyx::test
