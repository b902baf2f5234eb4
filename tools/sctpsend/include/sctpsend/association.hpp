// One SCTP association to a listening port on this host: the exporter's end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tallyx/ip_address.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::sctpsend {

class Association {
  public:
    // Connects a one-to-one style socket of the address's family (IPv4 or IPv6) with `streams`
    // outbound streams that sends each message at once (no bundling delay), from the local
    // address `source` alone when one is given (the system's choice otherwise); throws
    // std::runtime_error naming the failed call and the system's error text.
    Association(const std::string& address, std::uint16_t port, std::uint16_t streams,
                const std::optional<IpAddress>& source = std::nullopt);

    // One message on the stream; the system's error number, or 0 once it is sent.
    int send(std::span<const std::uint8_t> message, std::uint16_t stream);
    int fd() const { return fd_.get(); }

  private:
    tallyx::UniqueFd fd_;
};

// True when this kernel can make SCTP sockets.
bool kernelHasSctp();

}  // namespace tallyx::sctpsend
