// Datagrams to one receiver handed to the kernel in batches (sendmmsg), in order, with an exact
// count of what left when a send fails; each from a source address of its own if asked.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tallyx/ip_address.hpp"

namespace tallyx {

class BatchSender {
  public:
    // The most datagrams handed over in one call.
    static constexpr std::size_t kMaxBatch = 64;

    // The call that hands a batch to the kernel, in the shape of sendmmsg; tests put a stand-in
    // in its place to see partial batches and failures at a datagram of their choice.
    using SendMany = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);

    // Every later send goes to this address on this socket.
    BatchSender(int fd, const sockaddr* destination, socklen_t destinationLength,
                SendMany sendMany = ::sendmmsg);

    struct Result {
        std::size_t sent = 0;  // datagrams taken by the kernel, from the first one on
        int error = 0;         // 0, or the errno of the send that failed on datagram `sent`
    };

    // Sends the datagrams in order, at most kMaxBatch at a time. A batch the kernel takes only in
    // part is finished with further calls; an interrupted call is repeated. Stops at the first
    // datagram that fails. With sources (one per datagram), each datagram leaves from its own
    // source address (IP_PKTINFO, or IPV6_PKTINFO with IPv4 as ::ffff:a.b.c.d on an IPv6
    // socket); a source the host cannot send from fails that datagram with the kernel's error.
    Result send(std::span<const std::span<const std::uint8_t>> datagrams,
                std::span<const IpAddress> sources = {});

  private:
    int fd_;
    const sockaddr* destination_;
    socklen_t destinationLength_;
    SendMany sendMany_;
    std::array<mmsghdr, kMaxBatch> messages_{};
    std::array<iovec, kMaxBatch> pieces_{};
    // Room for one source address per datagram, the largest form of the two families.
    struct alignas(cmsghdr) Control {
        std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> bytes;
    };
    std::array<Control, kMaxBatch> controls_{};
    // Sets (or, without a source, clears) the control data of message i.
    void setSource(std::size_t i, const IpAddress* source);
};

}  // namespace tallyx
