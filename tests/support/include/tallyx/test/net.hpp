// Loopback UDP sockets and temporary folders for end-to-end tests.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tallyx/ip_address.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::test {

// The IPv4 socket address of a port on the address (127.0.0.1 by default).
sockaddr_in socketAddress(std::uint16_t port, const std::string& address = "127.0.0.1");
// The same as a socket address of either family.
SocketAddress loopback(std::uint16_t port);

// A UDP socket bound to a local address of either family (port 0 by default: the kernel picks).
class UdpSocket {
  public:
    explicit UdpSocket(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    void setReceiveBuffer(int bytes);
    // Sends one datagram to 127.0.0.1:port (or to the given address, of the socket's family).
    void sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram,
                const std::string& address = "127.0.0.1");
    // Receives one datagram, or nullopt after the timeout.
    std::optional<std::vector<std::uint8_t>> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A free UDP port on 127.0.0.1 at the moment of the call (bound, read back, released).
std::uint16_t freeUdpPort();
// A free TCP port on 127.0.0.1 at the moment of the call.
std::uint16_t freeTcpPort();

// An unbound UDP socket, as pktsynth opens it (the system picks its port when it first sends),
// with the send buffer set when sendBuffer is above 0; throws when the system refuses either.
UniqueFd udpSender(int sendBuffer = 0);

// Moves this process into a network namespace of its own with only its loopback interface up,
// once; false when the user may not make one (then it stays in the machine's). Counts of the
// kernel's, such as RcvbufErrors, then belong to this process's traffic alone.
bool privateNetwork();
// Adds an IPv6 address (prefix length 128) to the loopback interface, so that sockets may bind to
// it and send from it, and waits until it can be used; for the private network above or the test
// VM (every address of 127.0.0.0/8 is local on loopback already). True when it is there already;
// false for an IPv4 address or text that is no IPv6 address, or when the system refuses.
bool addLoopbackAddress(const IpAddress& address);
bool addLoopbackAddress(const std::string& ipv6);
// The bytes waiting in the receive queue of the UDP socket bound to the port, IPv4 or IPv6
// (/proc/net/udp and udp6 of this process's network namespace), or -1 when there is none.
long udpReceiveQueue(std::uint16_t port);
// Waits until the receive queue of the UDP socket bound to the port has stayed empty for `quiet`
// (0: until it is empty once), `giveUp` at the longest; false when it gave up.
bool waitReceiveQueueEmpty(std::uint16_t port, std::chrono::milliseconds quiet,
                           std::chrono::seconds giveUp);
// privateNetwork() with these addresses (IPv4 or IPv6) added to its loopback interface. False, with
// the reason in why, when that cannot be made (it takes root and the ip program of iproute2).
bool privateNetworkWith(const std::vector<std::string>& addresses, std::string& why);
// RcvbufErrors of the UDP line in /proc/net/snmp (of this process's network namespace), or -1.
long long udpRcvbufErrors();
// Keeps this thread on the processor it runs on: datagrams sent from one processor reach a socket
// in the order they were sent, whichever socket they leave from.
void stayOnThisCpu();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::vector<std::uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);
void writeFile(const std::string& path, const std::string& text);

}  // namespace tallyx::test
