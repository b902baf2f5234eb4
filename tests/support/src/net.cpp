// Loopback sockets and temporary folders for tests.
#include "tallyx/test/net.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tallyx/ip_address.hpp"
#include "tallyx/test/process.hpp"

namespace tallyx::test {

// IPv4 only. The port goes into network byte order, and an address inet_pton rejects throws.
sockaddr_in socketAddress(std::uint16_t port, const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        throw std::runtime_error("bad address " + address);
    }
    return a;
}

SocketAddress loopback(std::uint16_t port) {
    return SocketAddress::of(*IpAddress::parse("127.0.0.1"), port);
}

namespace {

std::uint16_t boundPort(int fd) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (getsockname(fd, a.get(), &a.length) != 0) {
        throw std::runtime_error("getsockname failed");
    }
    return a.port();
}

// Binds to port 0 so the kernel picks a port, reads it back, then closes the socket. The port is
// returned with nothing bound to it.
std::uint16_t freePort(int type) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    const sockaddr_in a = socketAddress(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    const std::uint16_t port = boundPort(fd);
    close(fd);
    return port;
}

}  // namespace

namespace {

IpAddress parsed(const std::string& address) {
    const std::optional<IpAddress> a = IpAddress::parse(address.c_str());
    if (!a) {
        throw std::runtime_error("bad address " + address);
    }
    return *a;
}

}  // namespace

// The socket family follows the address, so IPv4 and IPv6 both work. Port 0 lets the kernel pick a
// port, and port_ records the one actually bound. The fd is closed by hand on failure because the
// destructor does not run when the constructor throws.
UdpSocket::UdpSocket(const std::string& address, std::uint16_t port) {
    const IpAddress local = parsed(address);
    fd_ = socket(local.addressFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    const SocketAddress a = SocketAddress::of(local, port);
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    if (bind(fd_, a.get(), a.length) != 0 || getsockname(fd_, bound.get(), &bound.length) != 0) {
        close(fd_);
        throw std::runtime_error("bind to " + address + " failed");
    }
    port_ = bound.port();
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void UdpSocket::setReceiveBuffer(int bytes) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void UdpSocket::sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram,
                       const std::string& address) {
    const SocketAddress a = SocketAddress::of(parsed(address), port);
    // A short send counts as failure, just like an error.
    if (sendto(fd_, datagram.data(), datagram.size(), 0, a.get(), a.length) !=
        static_cast<ssize_t>(datagram.size())) {
        throw std::runtime_error("sendto failed");
    }
}

// Returns nullopt on timeout or on a receive error. The 64 KiB buffer holds any UDP datagram and
// is then shrunk to its length.
std::optional<std::vector<std::uint8_t>> UdpSocket::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::uint16_t freeUdpPort() {
    return freePort(SOCK_DGRAM);
}
std::uint16_t freeTcpPort() {
    return freePort(SOCK_STREAM);
}

UniqueFd udpSender(int sendBuffer) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A sendBuffer of 0 or less leaves the system's default send buffer.
    if (!fd || (sendBuffer > 0 &&
                setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)) {
        throw std::runtime_error("no UDP sender socket");
    }
    return fd;
}

bool privateNetwork() {
    // The static initialiser runs once per process, so the namespace is unshared at most once and
    // the result is cached. A new network namespace starts with its loopback down, so the code
    // brings lo up. IFF_UP is set only after reading the flags succeeded.
    static const bool done = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            return false;
        }
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                        (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        if (s >= 0) {
            close(s);
        }
        return up;
    }();
    return done;
}

bool privateNetworkWith(const std::vector<std::string>& addresses, std::string& why) {
    if (!privateNetwork()) {
        why = "no network namespace of its own (needs root)";
        return false;
    }
    std::string ip;  // for IPv4 addresses
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            ip = path;
            break;
        }
    }
    if (ip.empty()) {
        why = "no ip program (iproute2) to add addresses with";
        return false;
    }
    for (const std::string& a : addresses) {
        // An address containing ':' is treated as IPv6 and added by ioctl. IPv4 addresses go
        // through ip.
        if (a.find(':') != std::string::npos) {
            if (!addLoopbackAddress(a)) {
                why = "could not add " + a;
                return false;
            }
            continue;
        }
        // "replace" does not fail when the address is already on lo.
        const RunResult r = run({ip, "addr", "replace", a + "/32", "dev", "lo"});
        if (r.status != 0) {
            why = "ip could not add " + a + ": " + r.err;
            return false;
        }
    }
    return true;
}

bool addLoopbackAddress(const IpAddress& address) {
    if (address.family != Family::ipv6) {
        return false;
    }
    // The kernel's in6_ifreq, which the C library does not declare.
    struct {
        in6_addr address;
        std::uint32_t prefixLength;
        int interfaceIndex;
    } request{address.toV6(), 128, static_cast<int>(if_nametoindex("lo"))};
    const UniqueFd s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s || request.interfaceIndex == 0 ||
        (ioctl(s.get(), SIOCSIFADDR, &request) != 0 && errno != EEXIST)) {
        return false;
    }
    // The address is tentative until the kernel's deferred work has taken it up (loopback skips
    // the duplicate check, but not that step): ready once a socket can be bound to it.
    const SocketAddress at = SocketAddress::of(address, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const UniqueFd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe && bind(probe.get(), at.get(), at.length) == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        usleep(1000);
    }
}

bool addLoopbackAddress(const std::string& ipv6) {
    const std::optional<IpAddress> address = IpAddress::parse(ipv6.c_str());
    return address && addLoopbackAddress(*address);
}

long udpReceiveQueue(std::uint16_t port) {
    char portHex[8];
    // /proc/net/udp writes the local port as four upper-case hex digits after a colon; port 2055
    // matches ":0807".
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line is the column heading.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues;
            f >> slot >> local >> remote >> state >> queues;
            if (local.size() >= 5 && local.compare(local.size() - 5, 5, portHex) == 0) {
                // The queues field is "tx:rx" in hex, and the part after the colon is the receive
                // queue. The result is −1 when neither table has a socket on the port.
                return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
    }
    return -1;
}

bool waitReceiveQueueEmpty(std::uint16_t port, std::chrono::milliseconds quiet,
                           std::chrono::seconds giveUp) {
    const auto start = std::chrono::steady_clock::now();
    auto emptySince = start;
    for (auto now = start; now - start < giveUp; now = std::chrono::steady_clock::now()) {
        // A result of −1 (no socket) counts as empty. Each non-empty reading restarts the quiet
        // interval, and the function returns false if the queue never stays empty for quiet within
        // giveUp.
        if (udpReceiveQueue(port) > 0) {
            emptySince = now;
        } else if (now - emptySince >= quiet) {
            return true;
        }
        usleep(2000);
    }
    return false;
}

long long udpRcvbufErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        // In /proc/net/snmp a "Udp:" line of names is followed by a line of values, and the two
        // are matched column by column. The result is −1 if the counter is absent.
        if (names.rfind("Udp:", 0) == 0 && std::getline(in, values)) {
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value) {
                if (name == "RcvbufErrors") {
                    return std::stoll(value);
                }
            }
        }
    }
    return -1;
}

void stayOnThisCpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // Pins the calling thread to the CPU it is running on now; errors are ignored.
    sched_setaffinity(0, sizeof one, &one);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallyx-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so tmpl then holds the created path.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing; a removal failure is ignored.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Truncates any existing file; write errors are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace tallyx::test
