// Datagrams to one receiver handed to the kernel in batches (sendmmsg), in order, with an exact
// count of what left when a send fails.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tallyx {

class BatchSender {
  public:
    // The most datagrams handed over in one call.
    static constexpr std::size_t kMaxBatch = 64;

    // Every later send goes to this address on this socket.
    BatchSender(int fd, const sockaddr* destination, socklen_t destinationLength);

    struct Result {
        std::size_t sent = 0;  // datagrams taken by the kernel, from the first one on
        int error = 0;         // 0, or the errno of the send that failed on datagram `sent`
    };

    // Sends the datagrams in order, at most kMaxBatch at a time. A batch the kernel takes only in
    // part is finished with further calls; an interrupted call is repeated. Stops at the first
    // datagram that fails.
    Result send(std::span<const std::span<const std::uint8_t>> datagrams);

  private:
    int fd_;
    const sockaddr* destination_;
    socklen_t destinationLength_;
    std::array<mmsghdr, kMaxBatch> messages_{};
    std::array<iovec, kMaxBatch> pieces_{};
};

}  // namespace tallyx
