// Addresses of either IP family.
#include "tallyx/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tallyx {

namespace {

// The ::ffff:0:0/96 prefix that marks an IPv4 address carried in IPv6 form.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> b) {
    IpAddress a;
    a.family = Family::ipv4;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

// s_addr is already in network order, so a byte copy leaves bytes in wire order.
IpAddress IpAddress::v4(in_addr address) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &address.s_addr, b.size());
    return v4(b);
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> b) {
    IpAddress a;
    a.family = Family::ipv6;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6(const in6_addr& address) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), address.s6_addr, b.size());
    return v6(b);
}

// The length must cover the whole structure for its family, or there is no address. The structure
// is copied out rather than cast, so alignment does not matter. A mapped IPv6 peer is reported as
// IPv4, so peers on a dual-stack socket compare equal to plain IPv4 ones.
std::optional<IpAddress> IpAddress::of(const sockaddr* address, socklen_t length) {
    if (address == nullptr) {
        return std::nullopt;
    }
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        return v4(in.sin_addr);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        const std::uint8_t* b = in6.sin6_addr.s6_addr;
        if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b)) {
            return v4(std::span<const std::uint8_t, 4>(b + kMappedPrefix.size(), 4));
        }
        return v6(in6.sin6_addr);
    }
    return std::nullopt;
}

// IPv4 is tried first. Text of a mapped IPv6 address stays IPv6 here, unlike in of().
std::optional<IpAddress> IpAddress::parse(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        return v4(a4);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        return v6(a6);
    }
    return std::nullopt;
}

// Takes the first four bytes whatever the family, so it gives a meaningful result for an IPv4
// address only.
in_addr IpAddress::toV4() const {
    in_addr a;
    std::memcpy(&a.s_addr, bytes.data(), 4);
    return a;
}

in6_addr IpAddress::toV6() const {
    in6_addr a{};
    if (isV4()) {
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.s6_addr);
        std::copy_n(bytes.begin(), 4, a.s6_addr + kMappedPrefix.size());
    } else {
        std::copy(bytes.begin(), bytes.end(), a.s6_addr);
    }
    return a;
}

std::optional<IpAddress> IpAddress::plus(std::uint64_t count) const {
    IpAddress out = *this;
    // Adds count to the address as one big-endian number, carrying from the last byte up.
    const std::size_t size = isV4() ? 4 : 16;
    std::uint64_t carry = count;
    for (std::size_t i = size; i-- > 0 && carry != 0;) {
        const std::uint64_t sum = out.bytes[i] + (carry & 0xff);
        out.bytes[i] = static_cast<std::uint8_t>(sum);
        carry = (carry >> 8) + (sum >> 8);
    }
    if (carry != 0) {
        return std::nullopt;
    }
    return out;
}

// Mixing the family in first keeps an IPv4 address from hashing like an IPv6 one that has the same
// bytes.
std::size_t IpAddressHash::operator()(const IpAddress& a) const noexcept {
    // FNV-1a over the family and the bytes: cheap, and spreads consecutive addresses well.
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    mix(static_cast<std::uint8_t>(a.family));
    for (std::uint8_t b : a.bytes) {
        mix(b);
    }
    return static_cast<std::size_t>(h);
}

IpAddressText addressText(const IpAddress& a) {
    IpAddressText text{};
    inet_ntop(a.addressFamily(), a.bytes.data(), text.data(), text.size());
    return text;
}

// An IPv4 address gives a plain sockaddr_in. Any other address goes through mapped.
SocketAddress SocketAddress::of(const IpAddress& address, std::uint16_t port) {
    if (!address.isV4()) {
        return mapped(address, port);
    }
    SocketAddress s;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr = address.toV4();
    std::memcpy(&s.storage, &in, sizeof in);
    s.length = sizeof in;
    return s;
}

// Always builds a sockaddr_in6, with an IPv4 address in its mapped form, as an IPv6 socket needs.
SocketAddress SocketAddress::mapped(const IpAddress& address, std::uint16_t port) {
    SocketAddress s;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = address.toV6();
    std::memcpy(&s.storage, &in6, sizeof in6);
    s.length = sizeof in6;
    return s;
}

// Any family other than AF_INET is read as IPv6.
std::uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &storage, sizeof in);
        return ntohs(in.sin_port);
    }
    sockaddr_in6 in6;
    std::memcpy(&in6, &storage, sizeof in6);
    return ntohs(in6.sin6_port);
}

}  // namespace tallyx
