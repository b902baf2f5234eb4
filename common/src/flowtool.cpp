// Option conversion, signal exit, receive socket and zero-extended datagram view of the flow tools.
#include "tallyx/flowtool.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tallyx/signals.hpp"

namespace tallyx::flowtool {
namespace {

// Runs at any point of the loop, even inside stdio: only write() and _exit().
extern "C" void onSignal(int sig) {
    // Builds the message in a stack buffer, without stdio. 32 bytes holds the 16-character text,
    // up to 10 digits and the newline. The exit status is the signal number.
    char line[32] = "Received signal ";
    std::size_t n = sizeof "Received signal " - 1;
    n += decimalDigits(static_cast<unsigned>(sig), line + n);
    line[n++] = '\n';
    writeAll(STDERR_FILENO, line, n);
    writeAll(STDERR_FILENO, "exiting\n", sizeof "exiting\n" - 1);
    _exit(sig);
}

}  // namespace

// Non-numeric text converts to 0 and is refused. The int is cut to its low 16 bits, so "65537"
// gives port 1.
bool portOption(const char* text, std::uint16_t& port) {
    port = static_cast<std::uint16_t>(toInt(text));
    return port != 0;
}

bool nonZeroOption(const char* text, int& value) {
    value = toInt(text);
    return value != 0;
}

void installSignalExit() {
    // No second signal runs the handler again halfway through the first.
    installSignalHandler(kToolSignals, onSignal, {.blockAll = true});
}

// Prints the closing line and returns the exit status, for main to return.
int fatalEnd() {
    std::fputs("exiting\n", stderr);
    return 1;
}

void reportInvalidFlowCount(std::FILE* err, const char* program) {
    std::fprintf(err, "%s: Invalid flow count\n", program);
}

// Opens an IPv4 UDP socket bound to the port on every interface. bindFailed is a printf format
// taking the program name and then the error text. Each failure prints its cause and returns an
// empty descriptor.
UniqueFd openReceiver(const char* program, std::uint16_t port, int socketBuffer,
                      const char* bindFailed) {
    // SOCK_CLOEXEC keeps the socket out of any program this process executes.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::fprintf(stderr, "%s: socket() failed, %s\n", program, std::strerror(errno));
        return {};
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, bindFailed, program, std::strerror(errno));
        return {};
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer) != 0) {
        std::fprintf(stderr, "%s: setsockopt() failed, %s\n", program, std::strerror(errno));
        return {};
    }
    return fd;
}

// With flushWhenIdle set, it tries a non-blocking receive first. When nothing is waiting, it
// flushes that stream so its output reaches the reader before the process blocks, then waits in a
// blocking receive. EINTR restarts the loop; any other error is printed and gives -1.
ssize_t receive(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from, const char* program,
                std::FILE* flushWhenIdle) {
    for (;;) {
        socklen_t len = sizeof from;
        if (flushWhenIdle != nullptr) {
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                return n;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::fflush(flushWhenIdle);
            } else if (errno != EINTR) {
                break;
            }
            // recvfrom may have shrunk len, so it is reset before the second call.
            len = sizeof from;
        }
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            break;
        }
    }
    std::fprintf(stderr, "%s: recvfrom() failed, %s\n", program, std::strerror(errno));
    return -1;
}

AddressText addressText(const sockaddr_in& from) {
    AddressText text{};
    ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
    return text;
}

// Copies at most the header buffer's size from the start of the datagram. The header is decoded
// only for a version that versionInfo knows, and it is cut to that version's header size.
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

// Record i starts at header size + i × record size; with a header of 24 and records of 48, record
// 2 starts at 120. A record wholly inside the datagram is returned in place. A cut one is copied
// into zeroed scratch, so bytes past the end read as 0, and the next cut record overwrites it.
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
