// SCTP associations from the exporter's side.
#include "sctpsend/association.hpp"

#include <arpa/inet.h>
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

Association::Association(const std::string& address, std::uint16_t port, std::uint16_t streams)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_SCTP)) {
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        throw std::runtime_error("bad address " + address);
    }
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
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
