// An address of either IP family: the key of an exporter in every program, its text, and the
// socket address made from it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tallyx {

enum class Family : std::uint8_t { ipv4, ipv6 };

// An address in network byte order; an IPv4 address fills the first 4 bytes and leaves the rest
// zero, so that equal addresses compare (and hash) equal.
struct IpAddress {
    Family family = Family::ipv4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::span<const std::uint8_t, 4> b);
    static IpAddress v4(in_addr a);
    static IpAddress v6(std::span<const std::uint8_t, 16> b);
    static IpAddress v6(const in6_addr& a);
    // The address of a socket address of either family. An IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d, how a dual-stack socket names an IPv4 peer) is the IPv4 address; nullopt
    // for any other family or a length too short for its family.
    static std::optional<IpAddress> of(const sockaddr* address, socklen_t length);
    // Dotted-quad IPv4 or any IPv6 text form (inet_pton); nullopt for anything else.
    static std::optional<IpAddress> parse(const char* text);

    bool isV4() const { return family == Family::ipv4; }
    int addressFamily() const { return isV4() ? AF_INET : AF_INET6; }
    in_addr toV4() const;   // the IPv4 address; only for an IPv4 address
    in6_addr toV6() const;  // an IPv4 address as ::ffff:a.b.c.d
    // The address count steps further on in its family (a run of consecutive addresses), or
    // nullopt when that passes the family's last address.
    std::optional<IpAddress> plus(std::uint64_t count) const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& a) const noexcept;
};

// An address as the tools print it ("192.0.2.7", "2001:db8::7"), NUL-terminated; no allocation.
using IpAddressText = std::array<char, INET6_ADDRSTRLEN>;
IpAddressText addressText(const IpAddress& a);

// A socket address of either family, to hand to the socket calls.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // address and port (host order) as a socket address of the address's own family.
    static SocketAddress of(const IpAddress& address, std::uint16_t port);
    // The same address as IPv6 (IPv4 mapped), for a dual-stack IPv6 socket.
    static SocketAddress mapped(const IpAddress& address, std::uint16_t port);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    std::uint16_t port() const;  // host order
};

}  // namespace tallyx
