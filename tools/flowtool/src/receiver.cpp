// The receiving tools' socket and the batched receive.
#include "tallyx/receiver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tallyx::flowtool {

// Every slot of the ring: a whole-datagram buffer, the sender's address (of either family), and
// room for what the kernel says about the datagram (its arrival time, its local address in the
// form of the socket's family).
struct Receiver::Ring {
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec)) +
                                                 CMSG_SPACE(sizeof(in6_pktinfo)) +
                                                 CMSG_SPACE(sizeof(in_pktinfo));
    struct alignas(cmsghdr) Control {
        unsigned char bytes[kControlBytes];
    };

    // Not zeroed: only the bytes a datagram brought are ever read.
    std::unique_ptr<std::uint8_t[]> bytes =
        std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kReceiveBufferSize);
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<iovec, kReceiveBatch> pieces{};
    std::array<sockaddr_in6, kReceiveBatch> senders{};
    std::array<Control, kReceiveBatch> controls{};
};

void Receiver::RingFree::operator()(Ring* r) const {
    delete r;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The whole milliseconds left until the deadline, at most `most`; 0 once it has passed.
int millisecondsLeft(SteadyClock::time_point deadline, int most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, most));
}

// Whether a datagram sent to a socket of this process carries the time it arrived rather than the
// time it was read: stamped before the read began. False when loopback cannot tell by the
// deadline.
bool stampsOnArrival(int probe, const sockaddr_in& to, SteadyClock::time_point deadline) {
    const std::uint8_t one = 0;
    timespec beforeRead{};
    timespec stamp{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    std::uint8_t byte = 0;
    iovec piece{&byte, 1};
    msghdr m{};
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::sendto(probe, &one, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) {
        return false;
    }
    pollfd p{probe, POLLIN, 0};
    if (::poll(&p, 1, millisecondsLeft(deadline, 100)) != 1) {
        return false;
    }
    ::clock_gettime(CLOCK_REALTIME, &beforeRead);
    if (::recvmsg(probe, &m, 0) != 1) {
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        }
    }
    return stamp.tv_sec < beforeRead.tv_sec ||
           (stamp.tv_sec == beforeRead.tv_sec && stamp.tv_nsec < beforeRead.tv_nsec);
}

// The kernel turns arrival stamps on a moment after the first socket asks for them (deferred
// work); until then it stamps a datagram when it is read, later than datagrams that arrive after
// it. A tool that reports arrival times waits here, on a loopback socket of its own, until
// datagrams are stamped on arrival, for a second at most (a host without loopback goes on).
void awaitArrivalStamps() {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
    const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    const int on = 1;
    if (!probe || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
        ::setsockopt(probe.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return;
    }
    while (!stampsOnArrival(probe.get(), to, deadline) && SteadyClock::now() < deadline) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::optional<Receiver> Receiver::open(const char* program, const ReceiverSetup& setup) {
    UniqueFd fd = openUdpSocket(program, {.port = setup.port,
                                          .bufferOption = SO_RCVBUF,
                                          .bufferSize = setup.socketBuffer,
                                          .bindFailed = setup.bindFailed,
                                          .dualStack = true});
    if (!fd) {
        return std::nullopt;
    }
    int family = AF_INET;
    socklen_t familySize = sizeof family;
    const int on = 1;
    // A dual-stack socket reports the local address of IPv4 datagrams too, as ::ffff:a.b.c.d.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &family, &familySize) != 0 ||
        (setup.arrivalTimes &&
         ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) ||
        (setup.localAddresses &&
         (family == AF_INET6
              ? ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
              : ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)) != 0)) {
        std::fprintf(stderr, kSetsockoptFailed, program, std::strerror(errno));
        return std::nullopt;
    }
    if (setup.arrivalTimes) {
        awaitArrivalStamps();
    }
    return Receiver(program, std::move(fd), setup);
}

Receiver::Receiver(const char* program, UniqueFd fd, const ReceiverSetup& setup)
    : program_(program),
      fd_(std::move(fd)),
      arrivalTimes_(setup.arrivalTimes),
      localAddresses_(setup.localAddresses),
      ring_(new Ring) {
    Ring& r = *ring_;
    const bool control = arrivalTimes_ || localAddresses_;
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        r.pieces[i] = {r.bytes.get() + i * kReceiveBufferSize, kReceiveBufferSize};
        msghdr& h = r.messages[i].msg_hdr;
        h.msg_name = &r.senders[i];
        h.msg_iov = &r.pieces[i];
        h.msg_iovlen = 1;
        h.msg_control = control ? r.controls[i].bytes : nullptr;
    }
}

std::uint16_t Receiver::port() const {
    SocketAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(fd_.get(), local.get(), &local.length) != 0) {
        return 0;
    }
    return local.port();
}

std::span<const std::uint8_t> Receiver::datagram() const {
    const std::size_t i = next_ - 1;
    return {ring_->bytes.get() + i * kReceiveBufferSize, ring_->messages[i].msg_len};
}

Receiver::Outcome Receiver::next(const ReceiveWait& wait) {
    if (next_ < filled_) {
        take();
        return Outcome::datagram;
    }
    if (wait.wakeFd >= 0) {
        return receiveOrWake(wait.wakeFd, wait.flushWhenIdle);
    }
    if (wait.flushWhenIdle != nullptr) {
        return receiveFlushingWhenIdle(wait.flushWhenIdle);
    }
    return receiveWaiting();
}

Receiver::Outcome Receiver::receiveWaiting() {
    // One call waits for a datagram and takes the others ready with it.
    while (!fill(MSG_WAITFORONE)) {
        if (errno != EINTR) {
            return failed();
        }
    }
    take();
    return Outcome::datagram;
}

Receiver::Outcome Receiver::receiveFlushingWhenIdle(std::FILE* out) {
    if (const std::optional<Outcome> ready = receiveReady()) {
        return *ready;
    }
    std::fflush(out);
    return receiveWaiting();
}

Receiver::Outcome Receiver::receiveOrWake(int wakeFd, std::FILE* out) {
    for (;;) {
        if (const std::optional<Outcome> ready = receiveReady()) {
            return *ready;
        }
        if (out != nullptr) {
            std::fflush(out);
        }
        if (waitForEither(wakeFd)) {
            return Outcome::woken;
        }
    }
}

std::optional<Receiver::Outcome> Receiver::receiveReady() {
    while (!fill(MSG_DONTWAIT)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            return failed();
        }
    }
    take();
    return Outcome::datagram;
}

Receiver::Outcome Receiver::failed() const {
    std::fprintf(stderr, kRecvfromFailed, program_, std::strerror(errno));
    return Outcome::failed;
}

bool Receiver::fill(int flags) {
    Ring& r = *ring_;
    // The kernel overwrites both lengths with what it filled in.
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        msghdr& h = r.messages[i].msg_hdr;
        h.msg_namelen = sizeof r.senders[i];
        h.msg_controllen = h.msg_control != nullptr ? sizeof r.controls[i].bytes : 0;
    }
    // No time-out: recvmmsg checks its time-out only after each datagram, never while it waits.
    const int n = ::recvmmsg(fd_.get(), r.messages.data(), kReceiveBatch, flags, nullptr);
    if (n <= 0) {
        if (n == 0) {
            errno = EAGAIN;
        }
        return false;
    }
    filled_ = static_cast<std::size_t>(n);
    next_ = 0;
    if (arrivalTimes_) {
        ::clock_gettime(CLOCK_REALTIME, &received_);
    }
    return true;
}

void Receiver::take() {
    const std::size_t i = next_++;
    const msghdr& h = ring_->messages[i].msg_hdr;
    // Either family's socket address begins with the family and the port, at the same places.
    const sockaddr_in6& from = ring_->senders[i];
    sender_.address = IpAddress::of(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen)
                          .value_or(IpAddress{});
    sender_.port = ntohs(from.sin6_port);
    if (h.msg_control == nullptr) {
        return;
    }
    arrival_ = received_;
    local_ = {};
    // CMSG_NXTHDR takes a pointer to non-const in glibc's declaration.
    msghdr& m = const_cast<msghdr&>(h);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&arrival_, CMSG_DATA(c), sizeof arrival_);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            local_ = IpAddress::v4(info.ipi_addr);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = info.ipi6_addr;
            // An IPv4 datagram's local address is IPv4, as its sender's is.
            local_ = IpAddress::of(reinterpret_cast<const sockaddr*>(&to), sizeof to)
                         .value_or(IpAddress{});
        }
    }
}

bool Receiver::waitForEither(int wakeFd) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    // An interrupted wait may be the signal itself: the caller looks.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) {
        char drain[16];
        while (::read(wakeFd, drain, sizeof drain) > 0) {
        }
        return true;
    }
    return false;
}

}  // namespace tallyx::flowtool
