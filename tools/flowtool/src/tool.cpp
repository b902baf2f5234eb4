// The flow tools' option conversions, signal exit, fatal end and UDP socket set-up.
#include "tallyx/flowtool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace tallyx::flowtool
