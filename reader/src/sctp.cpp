// SCTP listening sockets and message reception; notifications are recognised and dropped.
#include "ingestd/sctp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallyx::ingestd {

int SctpListenerOps::createSocket() {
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

Received receive(int fd, std::uint8_t* dest, int size) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    sctp_sndrcvinfo info{};
    int flags = 0;
    Received r;
    r.count = sctp_recvmsg(fd, dest, static_cast<std::size_t>(size),
                           reinterpret_cast<sockaddr*>(&from), &fromLength, &info, &flags);
    r.notification = (flags & MSG_NOTIFICATION) != 0;
    r.endOfRecord = r.count < 0 || (flags & MSG_EOR) != 0;
    r.streamId = info.sinfo_stream;
    r.peer = from.sin_addr;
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
        char peer[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &r.peer, peer, sizeof peer);
        log_.debug("read %d bytes from %s", r.count, peer);
    }
    return r;
}

Received SctpMessageSource::receivePlain(int fd, std::uint8_t* dest, int size) {
    return receive(fd, dest, size);
}

}  // namespace tallyx::ingestd
