// SCTP listening sockets and message reception; notifications are recognised and dropped.
#include "ingestd/sctp.hpp"

#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace tallyx::ingestd {

int SctpListenerOps::createSocket() {
    // IPv6 and IPv4 exporters on the same port (IPv4 peers come as ::ffff:a.b.c.d); a host
    // without IPv6, or a sandbox that refuses it, gets the IPv4 socket and its error text.
    const int fd = ::socket(AF_INET6, SOCK_SEQPACKET | SOCK_CLOEXEC, IPPROTO_SCTP);
    if (fd >= 0) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            return fd;
        }
        ::close(fd);
    }
    return ::socket(AF_INET, SOCK_SEQPACKET | SOCK_CLOEXEC, IPPROTO_SCTP);
}

int SctpListenerOps::setReceiveBuffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int SctpListenerOps::subscribeEvents(int fd) {
    sctp_event_subscribe events{};
    events.sctp_data_io_event = 1;
    events.sctp_association_event = 1;
    events.sctp_shutdown_event = 1;
    return ::setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events);
}

int SctpListenerOps::bindPort(int fd, std::uint16_t port) {
    int family = AF_INET;
    socklen_t length = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) {
        return -1;
    }
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void SctpListenerOps::listen(int fd) {
    (void)::listen(fd, 5);
}

void SctpListenerOps::close(int fd) {
    ::close(fd);
}

namespace {

// +1 for a notification that an association came up, -1 for one that says it ended, 0 for any
// other (or one cut before its state).
int associationChange(const std::uint8_t* notification, int length) {
    sctp_assoc_change change{};
    if (length <
        static_cast<int>(offsetof(sctp_assoc_change, sac_state) + sizeof change.sac_state)) {
        return 0;
    }
    std::memcpy(&change.sac_type, notification + offsetof(sctp_assoc_change, sac_type),
                sizeof change.sac_type);
    std::memcpy(&change.sac_state, notification + offsetof(sctp_assoc_change, sac_state),
                sizeof change.sac_state);
    if (change.sac_type != SCTP_ASSOC_CHANGE) {
        return 0;
    }
    switch (change.sac_state) {
        case SCTP_COMM_UP:
            return 1;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
            return -1;
        default:
            return 0;  // a restart keeps the association; one that never started never counted
    }
}

Received receive(int fd, std::uint8_t* dest, int size) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    sctp_sndrcvinfo info{};
    int flags = 0;
    Received r;
    r.count = sctp_recvmsg(fd, dest, static_cast<std::size_t>(size),
                           reinterpret_cast<sockaddr*>(&from), &fromLength, &info, &flags);
    r.notification = (flags & MSG_NOTIFICATION) != 0;
    if (r.notification) {
        r.associationChange = associationChange(dest, r.count);
    }
    r.endOfRecord = r.count < 0 || (flags & MSG_EOR) != 0;
    r.streamId = info.sinfo_stream;
    if (r.count >= 0) {
        r.peer = IpAddress::of(reinterpret_cast<const sockaddr*>(&from), fromLength)
                     .value_or(IpAddress{});
    }
    return r;
}

}  // namespace

Received SctpMessageSource::receiveFull(int fd, std::uint8_t* dest, int size) {
    Received r = receive(fd, dest, size);
    if (r.notification) {
        log_.debug("ignoring Notification Messages");
        r.count = 0;
    }
    if (log_.debugOn()) {
        log_.debug("read %d bytes from %s", r.count, addressText(r.peer).data());
    }
    return r;
}

Received SctpMessageSource::receivePlain(int fd, std::uint8_t* dest, int size) {
    return receive(fd, dest, size);
}

}  // namespace tallyx::ingestd
