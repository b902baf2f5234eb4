// The collector's end of the link: exact reads with deadlines, whole writes.
#include "hubsim/link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tallyx/bytes.hpp"
#include "tallyx/signals.hpp"

namespace tallyx::hubsim {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds and clamps at 0. A deadline already past gives poll a zero
// timeout, which returns at once, rather than a negative one, which would wait without end. A
// deadline 1.7 ms away gives 1.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Each retry after EINTR recomputes the time left from the same deadline, so signals cannot
// stretch the wait. Any ready event, including a hang-up or an error, counts as readable; the
// following recv then reports it.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, msLeft(deadline));
        if (n > 0) {
            return true;
        }
        // A timeout and any poll error other than EINTR both give false, so callers cannot tell
        // them apart.
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

CollectorLink::CollectorLink(std::uint16_t port)
    : listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!listenFd_) {
        throw std::runtime_error(std::string("socket() failed, ") + std::strerror(errno));
    }
    // Requests go through writeAll, which has no way to keep a write to a daemon that has gone
    // from raising SIGPIPE.
    installSignalHandler({SIGPIPE}, SIG_IGN);
    const int on = 1;
    ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t length = sizeof a;
    if (::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_.get(), 1) != 0 ||
        ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // The error text is taken before building the message, since the string operations that
        // follow could change errno.
        const std::string error = std::strerror(errno);
        throw std::runtime_error("can't listen on 127.0.0.1 port " + std::to_string(port) + ", " +
                                 error);
    }
    // Read back through getsockname, so a requested port of 0 yields the port the system actually
    // chose.
    port_ = ntohs(a.sin_port);
}

bool CollectorLink::accept(std::chrono::milliseconds timeout) {
    if (!waitReadable(listenFd_.get(), Clock::now() + timeout)) {
        return false;
    }
    // Called only after the listening socket polls readable. A failed accept leaves linkFd_ empty
    // and returns false.
    linkFd_.reset(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(linkFd_);
}

bool CollectorLink::wantPacket() {
    return writeAll(linkFd_.get(), &kWantsPacket, 1);
}

bool CollectorLink::updatePorts(std::span<const std::int32_t> ports) {
    // One type byte, then a count field and one field per port. For three ports that is 1 +
    // kPortUpdateFieldSize * 4 bytes.
    std::vector<std::uint8_t> request(1 + kPortUpdateFieldSize * (1 + ports.size()));
    ByteWriter w(request);
    w.u8(kPortUpdate);
    w.u32(static_cast<std::uint32_t>(ports.size()));
    for (const std::int32_t port : ports) {
        w.u32(static_cast<std::uint32_t>(port));
    }
    return writeAll(linkFd_.get(), request.data(), request.size());
}

bool CollectorLink::sendRaw(std::span<const std::uint8_t> bytes) {
    return writeAll(linkFd_.get(), bytes.data(), bytes.size());
}

// All waits share one deadline, so the whole read is bounded rather than each recv. A recv of 0
// (orderly close) or any error other than EINTR ends as closed. A length of 0 returns packet at
// once.
ReadEnd CollectorLink::readExact(std::uint8_t* dest, std::size_t length,
                                 Clock::time_point deadline) {
    while (length > 0) {
        if (!waitReadable(linkFd_.get(), deadline)) {
            return ReadEnd::timedOut;
        }
        const ssize_t n = ::recv(linkFd_.get(), dest, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ReadEnd::closed;
        }
        dest += n;
        length -= static_cast<std::size_t>(n);
    }
    return ReadEnd::packet;
}

ReadEnd CollectorLink::readPacket(Packet& out, std::chrono::milliseconds timeout,
                                  std::int32_t largestPayload) {
    const auto deadline = Clock::now() + timeout;
    out.headerBytes.resize(kLinkHeaderSize);
    ReadEnd end = readExact(out.headerBytes.data(), out.headerBytes.size(), deadline);
    if (end != ReadEnd::packet) {
        return end;
    }
    out.header = *decodeLinkHeader(out.headerBytes);
    // The length is checked before the resize, so a bad header cannot make the payload buffer grow
    // past largestPayload.
    if (out.header.payloadLength < 0 || out.header.payloadLength > largestPayload) {
        return ReadEnd::badHeader;
    }
    out.payload.resize(static_cast<std::size_t>(out.header.payloadLength));
    // The payload gets only what is left of the deadline already used by the header.
    return readExact(out.payload.data(), out.payload.size(), deadline);
}

bool CollectorLink::readable(std::chrono::milliseconds timeout) {
    return waitReadable(linkFd_.get(), Clock::now() + timeout);
}

bool CollectorLink::waitForClose(std::chrono::milliseconds timeout) {
    if (!waitReadable(linkFd_.get(), Clock::now() + timeout)) {
        return false;
    }
    std::uint8_t byte;
    // MSG_PEEK leaves a pending byte unread. Only a recv of 0, meaning the peer closed, gives
    // true; data or an error gives false.
    return ::recv(linkFd_.get(), &byte, 1, MSG_PEEK) == 0;
}

void CollectorLink::closeLink() {
    linkFd_.reset();
}

}  // namespace tallyx::hubsim
