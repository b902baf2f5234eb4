// The flow tools' option conversions, signal exit, fatal end and UDP socket set-up.
#include "tallyx/flowtool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tallyx/ip_address.hpp"
#include "tallyx/numbers.hpp"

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
    UniqueFd fd;
    if (setup.dualStack) {
        fd.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    // Where the host has no IPv6 at all, IPv4 as always.
    const bool ipv6 = static_cast<bool>(fd);
    if (!ipv6 && (!setup.dualStack || errno == EAFNOSUPPORT)) {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    if (!fd) {
        std::fprintf(stderr, kSocketFailed, program, std::strerror(errno));
        return {};
    }
    const int off = 0;
    if (ipv6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        std::fprintf(stderr, kSetsockoptFailed, program, std::strerror(errno));
        return {};
    }
    // The unspecified address of the socket's family: every local address.
    const SocketAddress local =
        SocketAddress::of(ipv6 ? IpAddress::v6(in6addr_any) : IpAddress{}, setup.port);
    if (::bind(fd.get(), local.get(), local.length) != 0) {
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

}  // namespace tallyx::flowtool
