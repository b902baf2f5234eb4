// The flow tools' option conversions, signal exit, UDP socket set-up, receive and datagram view.
#include "tallyx/flowtool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tallyx::flowtool {
namespace {

// Runs at any point of the loop, even inside stdio: only write() and _exit().
extern "C" void onSignal(int sig) {
    char line[32] = "Received signal ";
    std::size_t n = sizeof "Received signal " - 1;
    n += decimalDigits(static_cast<unsigned>(sig), line + n);
    line[n++] = '\n';
    writeAll(STDERR_FILENO, line, n);
    writeAll(STDERR_FILENO, kExiting, sizeof kExiting - 1);
    _exit(sig);
}

}  // namespace

bool portOption(const char* text, std::uint16_t& port) {
    port = static_cast<std::uint16_t>(toInt(text));
    return port != 0;
}

bool nonZeroOption(const char* text, int& value) {
    value = toInt(text);
    return value != 0;
}

void restartOptions() {
    opterr = 0;
    optind = 0;  // glibc: start over
}

void installSignalExit() {
    // No second signal runs the handler again halfway through the first.
    installSignalHandler(kToolSignals, onSignal, {.blockAll = true});
}

int fatalEnd() {
    std::fputs(kExiting, stderr);
    return 1;
}

void reportInvalidFlowCount(std::FILE* err, const char* program) {
    std::fprintf(err, kInvalidFlowCount, program);
}

UniqueFd openUdpSocket(const char* program, const SocketSetup& setup) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::fprintf(stderr, kSocketFailed, program, std::strerror(errno));
        return {};
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(setup.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, setup.bindFailed, program, std::strerror(errno));
        return {};
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, setup.bufferOption, &setup.bufferSize,
                     sizeof setup.bufferSize) != 0) {
        std::fprintf(stderr, kSetsockoptFailed, program, std::strerror(errno));
        return {};
    }
    return fd;
}

// Every slot of the ring: a whole-datagram buffer, the sender's address, and room for what the
// kernel says about the datagram (its arrival time, its local address).
struct Receiver::Ring {
    static constexpr std::size_t kControlBytes =
        CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));
    struct alignas(cmsghdr) Control {
        unsigned char bytes[kControlBytes];
    };

    // Not zeroed: only the bytes a datagram brought are ever read.
    std::unique_ptr<std::uint8_t[]> bytes =
        std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kReceiveBufferSize);
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<iovec, kReceiveBatch> pieces{};
    std::array<sockaddr_in, kReceiveBatch> senders{};
    std::array<Control, kReceiveBatch> controls{};
};

void Receiver::RingFree::operator()(Ring* r) const {
    delete r;
}

namespace {

// Whether a datagram sent to a socket of this process carries the time it arrived rather than the
// time it was read: stamped before the read began. False when loopback cannot tell.
bool stampsOnArrival(int probe, const sockaddr_in& to) {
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
    if (::poll(&p, 1, 100) != 1) {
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
// datagrams are stamped on arrival (at most about a second; a host without loopback goes on).
void awaitArrivalStamps() {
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
    for (int attempt = 0; attempt < 1000 && !stampsOnArrival(probe.get(), to); ++attempt) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::optional<Receiver> Receiver::open(const char* program, const ReceiverSetup& setup) {
    UniqueFd fd = openUdpSocket(program, {.port = setup.port,
                                          .bufferOption = SO_RCVBUF,
                                          .bufferSize = setup.socketBuffer,
                                          .bindFailed = setup.bindFailed});
    if (!fd) {
        return std::nullopt;
    }
    const int on = 1;
    if ((setup.arrivalTimes &&
         ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) ||
        (setup.localAddresses &&
         ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)) {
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
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

std::span<const std::uint8_t> Receiver::datagram() const {
    const std::size_t i = next_ - 1;
    return {ring_->bytes.get() + i * kReceiveBufferSize, ring_->messages[i].msg_len};
}

const sockaddr_in& Receiver::sender() const {
    return ring_->senders[next_ - 1];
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
    const msghdr& h = ring_->messages[next_++].msg_hdr;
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
            local_ = info.ipi_addr;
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

Receiver::Outcome Receiver::next(const ReceiveWait& wait) {
    if (next_ < filled_) {
        take();
        return Outcome::datagram;
    }
    // Without an idle step, one call waits for a datagram and takes the others ready with it.
    const bool idleStep = wait.flushWhenIdle != nullptr || wait.wakeFd >= 0;
    for (;;) {
        if (fill(idleStep ? MSG_DONTWAIT : MSG_WAITFORONE)) {
            take();
            return Outcome::datagram;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!idleStep || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
        if (wait.flushWhenIdle != nullptr) {
            std::fflush(wait.flushWhenIdle);
        }
        if (wait.wakeFd >= 0) {
            if (waitForEither(wait.wakeFd)) {
                return Outcome::woken;
            }
        } else if (fill(MSG_WAITFORONE)) {
            take();
            return Outcome::datagram;
        } else if (errno != EINTR) {
            break;
        }
    }
    // The message names the call the tools have always reported, whichever call it is now.
    std::fprintf(stderr, kRecvfromFailed, program_, std::strerror(errno));
    return Outcome::failed;
}

AddressText addressText(const sockaddr_in& from) {
    AddressText text{};
    ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
    return text;
}

Received::Received(std::span<const std::uint8_t> datagram) : bytes_(datagram) {
    static_assert(classic::kV8Header.size <= sizeof header_, "the longest header fits");
    const std::size_t n = std::min(datagram.size(), header_.size());
    if (n > 0) {
        std::memcpy(header_.data(), datagram.data(), n);
    }
    version_ = be16(header_.data());
    if (const classic::VersionInfo* info = classic::versionInfo(version_)) {
        decoded_ =
            classic::decode(std::span<const std::uint8_t>(header_.data(), info->headerSize()));
    }
}

const std::uint8_t* Received::record(std::size_t i) {
    static_assert(classic::kV7Record.size <= 64, "the longest record fits the scratch space");
    const std::size_t size = decoded_.record->size;
    const std::size_t at = decoded_.header->size + i * size;
    if (at + size <= bytes_.size()) {
        return bytes_.data() + at;
    }
    scratch_.fill(0);
    if (at < bytes_.size()) {
        std::memcpy(scratch_.data(), bytes_.data() + at, bytes_.size() - at);
    }
    return scratch_.data();
}

}  // namespace tallyx::flowtool
