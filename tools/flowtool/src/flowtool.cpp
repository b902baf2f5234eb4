// The flow tools' option conversions, signal exit, UDP socket set-up, receive and datagram view.
#include "tallyx/flowtool.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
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

std::optional<Receiver> Receiver::open(const char* program, std::uint16_t port, int socketBuffer,
                                       const char* bindFailed) {
    UniqueFd fd = openUdpSocket(program, {.port = port,
                                          .bufferOption = SO_RCVBUF,
                                          .bufferSize = socketBuffer,
                                          .bindFailed = bindFailed});
    if (!fd) {
        return std::nullopt;
    }
    return Receiver(program, std::move(fd));
}

Receiver::Receiver(const char* program, UniqueFd fd)
    : program_(program), fd_(std::move(fd)), buffer_(kReceiveBufferSize) {}

std::uint16_t Receiver::port() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool Receiver::receive(int flags) {
    socklen_t len = sizeof sender_;
    const ssize_t n = ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), flags,
                                 reinterpret_cast<sockaddr*>(&sender_), &len);
    if (n < 0) {
        return false;
    }
    length_ = static_cast<std::size_t>(n);
    return true;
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
    // Without an idle step, one blocking call per datagram.
    const bool idleStep = wait.flushWhenIdle != nullptr || wait.wakeFd >= 0;
    for (;;) {
        if (receive(idleStep ? MSG_DONTWAIT : 0)) {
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
        } else if (receive(0)) {
            return Outcome::datagram;
        } else if (errno != EINTR) {
            break;
        }
    }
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
