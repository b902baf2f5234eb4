// The collector's end of the link to ingestd: a TCP listener on 127.0.0.1, requests out, packets
// (36-byte header and payload) in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tallyx/collector_link.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::hubsim {

struct Packet {
    LinkHeader header;
    std::vector<std::uint8_t> headerBytes;
    std::vector<std::uint8_t> payload;
};

// Why no packet came.
enum class ReadEnd { packet, timedOut, closed, badHeader };

class CollectorLink {
  public:
    // Listens on 127.0.0.1 at the port (0: any free one); throws std::runtime_error on failure.
    // The process ignores SIGPIPE from then on: a daemon that has gone makes a request fail
    // instead of ending the collector.
    explicit CollectorLink(std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    int listenFd() const { return listenFd_.get(); }
    int linkFd() const { return linkFd_.get(); }

    // Accepts the daemon's connection; false on timeout.
    bool accept(std::chrono::milliseconds timeout);

    // Requests (false when the link is gone).
    bool wantPacket();
    bool updatePorts(std::span<const std::int32_t> ports);
    // Any bytes, for hostile collectors in tests.
    bool sendRaw(std::span<const std::uint8_t> bytes);

    // The next whole packet; a header whose length is negative or above `largestPayload` is a bad
    // header.
    ReadEnd readPacket(Packet& out, std::chrono::milliseconds timeout,
                       std::int32_t largestPayload = 1 << 24);
    // True when the daemon closed the link within the timeout (nothing else arrived meanwhile).
    bool waitForClose(std::chrono::milliseconds timeout);
    // True when at least one byte is waiting to be read right now or within the timeout.
    bool readable(std::chrono::milliseconds timeout);

    // Closes the link (the daemon ends with status 0).
    void closeLink();

  private:
    // Exactly `length` bytes before the deadline; closed or timed out otherwise.
    ReadEnd readExact(std::uint8_t* dest, std::size_t length,
                      std::chrono::steady_clock::time_point deadline);

    tallyx::UniqueFd listenFd_;
    tallyx::UniqueFd linkFd_;
    std::uint16_t port_ = 0;
};

}  // namespace tallyx::hubsim
