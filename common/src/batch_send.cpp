// Datagrams handed to the kernel in batches.
#include "tallyx/batch_send.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tallyx {

// Fills in every one of the kMaxBatch message headers once. Each names the same destination and
// its own iovec slot of one piece, so send() only fills in the pieces and source data for each
// batch. The destination is kept as a pointer, so it must outlive the sender.
BatchSender::BatchSender(int fd, const sockaddr* destination, socklen_t destinationLength,
                         SendMany sendMany)
    : fd_(fd),
      destination_(destination),
      destinationLength_(destinationLength),
      sendMany_(sendMany) {
    for (std::size_t i = 0; i < kMaxBatch; ++i) {
        msghdr& h = messages_[i].msg_hdr;
        // sendmmsg takes a non-const name; it only reads it.
        h.msg_name = const_cast<sockaddr*>(destination_);
        h.msg_namelen = destinationLength_;
        h.msg_iov = &pieces_[i];
        h.msg_iovlen = 1;
    }
}

// Null clears slot i's control data, so the kernel chooses the source. Otherwise it writes one
// packet-info message into slot i's own control buffer.
void BatchSender::setSource(std::size_t i, const IpAddress* source) {
    msghdr& h = messages_[i].msg_hdr;
    if (source == nullptr) {
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        return;
    }
    h.msg_control = controls_[i].bytes.data();
    // The message type follows the destination's family, not the source's; toV6 turns an IPv4
    // source into ::ffff:a.b.c.d for an IPv6 destination.
    if (destination_->sa_family == AF_INET) {
        h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source->toV4();
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = source->toV6();
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
}

// Sends every datagram in order in batches of at most kMaxBatch. An empty sources means no source
// is set; otherwise sources needs one entry per datagram, matched by index. The result's sent
// counts the datagrams the kernel took; with an error it stops at the first one not taken. For
// example, with 5 datagrams and a first call that takes 3, the next batch starts at datagram 3.
BatchSender::Result BatchSender::send(std::span<const std::span<const std::uint8_t>> datagrams,
                                      std::span<const IpAddress> sources) {
    Result result;
    while (result.sent < datagrams.size()) {
        const std::size_t n = std::min(kMaxBatch, datagrams.size() - result.sent);
        // Slot i carries a different datagram in each batch, so its piece and source are set again
        // every time.
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<const std::uint8_t> d = datagrams[result.sent + i];
            pieces_[i].iov_base = const_cast<std::uint8_t*>(d.data());
            pieces_[i].iov_len = d.size();
            setSource(i, sources.empty() ? nullptr : &sources[result.sent + i]);
        }
        const int taken = sendMany_(fd_, messages_.data(), static_cast<unsigned>(n), 0);
        if (taken < 0) {
            // An interrupted call took nothing; the loop rebuilds the same batch from the
            // unchanged sent count.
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
