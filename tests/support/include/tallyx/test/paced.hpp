// A paced sender for the loopback benchmarks: one absolute deadline per datagram.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tallyx::test {

// Sends `total` copies of the datagram to 127.0.0.1:port, copy i at start + i / rate, from a
// socket of its own; returns the rate actually reached (datagrams per second).
double sendPaced(std::uint16_t port, const std::vector<std::uint8_t>& datagram, long total,
                 double rate);
// The same with datagram i made by datagramAt(i), valid until the next call.
double sendPaced(std::uint16_t port,
                 const std::function<std::span<const std::uint8_t>(long)>& datagramAt, long total,
                 double rate);

}  // namespace tallyx::test
