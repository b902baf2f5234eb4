// Datagrams handed to the kernel in batches.
#include "tallyx/batch_send.hpp"

#include <algorithm>
#include <cerrno>

namespace tallyx {

BatchSender::BatchSender(int fd, const sockaddr* destination, socklen_t destinationLength)
    : fd_(fd), destination_(destination), destinationLength_(destinationLength) {
    for (std::size_t i = 0; i < kMaxBatch; ++i) {
        msghdr& h = messages_[i].msg_hdr;
        // sendmmsg takes a non-const name; it only reads it.
        h.msg_name = const_cast<sockaddr*>(destination_);
        h.msg_namelen = destinationLength_;
        h.msg_iov = &pieces_[i];
        h.msg_iovlen = 1;
    }
}

BatchSender::Result BatchSender::send(std::span<const std::span<const std::uint8_t>> datagrams) {
    Result result;
    while (result.sent < datagrams.size()) {
        const std::size_t n = std::min(kMaxBatch, datagrams.size() - result.sent);
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<const std::uint8_t> d = datagrams[result.sent + i];
            pieces_[i].iov_base = const_cast<std::uint8_t*>(d.data());
            pieces_[i].iov_len = d.size();
        }
        const int taken = ::sendmmsg(fd_, messages_.data(), static_cast<unsigned>(n), 0);
        if (taken < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = errno;
            return result;
        }
        // A partial batch: the rest goes in the next call, which also reports an error that
        // stopped this one at the datagram it concerns.
        result.sent += static_cast<std::size_t>(taken);
    }
    return result;
}

}  // namespace tallyx
