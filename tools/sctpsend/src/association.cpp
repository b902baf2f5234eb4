// SCTP associations from the exporter's side.
#include "sctpsend/association.hpp"

#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tallyx::sctpsend {
namespace {

std::runtime_error failure(const char* call) {
    return std::runtime_error(std::string(call) + " failed, " + std::strerror(errno));
}

}  // namespace

Association::Association(const std::string& address, std::uint16_t port, std::uint16_t streams,
                         const std::optional<IpAddress>& source) {
    // A bad address is named once the socket is set up, as an IPv4 one.
    const std::optional<IpAddress> to = IpAddress::parse(address.c_str());
    fd_.reset(
        ::socket(to ? to->addressFamily() : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_SCTP));
    if (!fd_) {
        throw failure("socket()");
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = streams;
    init.sinit_max_instreams = streams;
    if (::setsockopt(fd_.get(), IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) != 0) {
        throw failure("setsockopt(SCTP_INITMSG)");
    }
    // Each message leaves when it is sent, as an exporter's datagram would, instead of waiting
    // (up to the peer's delayed acknowledgement) to be bundled with the next ones.
    const int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) != 0) {
        throw failure("setsockopt(SCTP_NODELAY)");
    }
    if (!to) {
        throw std::runtime_error("bad address " + address);
    }
    if (source && source->family != to->family) {
        throw std::runtime_error("source address " + std::string(addressText(*source).data()) +
                                 " is not of the family of " + address);
    }
    if (source) {
        // The association then has this one address: the exporter the peer sees.
        const SocketAddress from = SocketAddress::of(*source, 0);
        if (::bind(fd_.get(), from.get(), from.length) != 0) {
            throw failure(("bind() to " + std::string(addressText(*source).data())).c_str());
        }
    }
    const SocketAddress peer = SocketAddress::of(*to, port);
    if (::connect(fd_.get(), peer.get(), peer.length) != 0) {
        throw failure("connect()");
    }
}

int Association::send(std::span<const std::uint8_t> message, std::uint16_t stream) {
    for (;;) {
        const int n =
            sctp_sendmsg(fd_.get(), message.data(), message.size(), nullptr, 0, 0, 0, stream, 0, 0);
        if (n >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

bool kernelHasSctp() {
    const tallyx::UniqueFd fd(::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP));
    return static_cast<bool>(fd);
}

}  // namespace tallyx::sctpsend
