// Addresses of both families: parsing, text, socket addresses, consecutive runs and keys.
#include "tallyx/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace tallyx {
namespace {

std::string text(const IpAddress& a) {
    return addressText(a).data();
}

TEST(IpAddress, ParsesAndPrintsBothFamiliesAndRefusesAnythingElse) {
    struct Case {
        const char* input;
        bool valid;
        Family family;
        const char* printed;
    };
    // Upper-case and fully written IPv6 addresses print in lower-case compressed form, and a
    // mapped address keeps its dotted tail. Host names and zone suffixes are refused.
    const Case cases[] = {
        {"192.0.2.7", true, Family::ipv4, "192.0.2.7"},
        {"0.0.0.0", true, Family::ipv4, "0.0.0.0"},
        {"2001:db8::7", true, Family::ipv6, "2001:db8::7"},
        {"2001:DB8:0:0:0:0:0:7", true, Family::ipv6, "2001:db8::7"},
        {"::1", true, Family::ipv6, "::1"},
        {"::ffff:10.1.2.3", true, Family::ipv6, "::ffff:10.1.2.3"},
        {"", false, Family::ipv4, ""},
        {"192.0.2", false, Family::ipv4, ""},
        {"192.0.2.256", false, Family::ipv4, ""},
        {"host.example", false, Family::ipv4, ""},
        {"2001:db8::7%lo", false, Family::ipv4, ""},
    };
    for (const Case& c : cases) {
        const auto a = IpAddress::parse(c.input);
        ASSERT_EQ(a.has_value(), c.valid) << c.input;
        if (c.valid) {
            EXPECT_EQ(a->family, c.family) << c.input;
            EXPECT_EQ(text(*a), c.printed) << c.input;
        }
    }
    // A null pointer is refused rather than parsed.
    EXPECT_FALSE(IpAddress::parse(nullptr).has_value());
}

TEST(IpAddress, ReadsSocketAddressesWithMappedIpv4AsIpv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &in.sin_addr);
    const auto v4 = IpAddress::of(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(text(*v4), "10.1.2.3");

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6.sin6_addr);
    const auto mapped = IpAddress::of(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, *v4);  // a dual-stack socket's IPv4 peer is the same exporter

    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    const auto v6 = IpAddress::of(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(text(*v6), "2001:db8::1");

    // Too short for its family, or another family.
    EXPECT_FALSE(IpAddress::of(reinterpret_cast<const sockaddr*>(&in6), sizeof in).has_value());
    sockaddr local{};
    local.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives no address.
    EXPECT_FALSE(IpAddress::of(&local, sizeof local).has_value());
}

TEST(IpAddress, MakesSocketAddressesOfItsOwnFamilyOrMapped) {
    const IpAddress v4 = *IpAddress::parse("192.0.2.7");
    const SocketAddress s4 = SocketAddress::of(v4, 9991);
    EXPECT_EQ(s4.storage.ss_family, AF_INET);
    EXPECT_EQ(s4.length, sizeof(sockaddr_in));
    EXPECT_EQ(s4.port(), 9991);
    EXPECT_EQ(IpAddress::of(s4.get(), s4.length), v4);

    // The mapped socket address is IPv6 but reads back as the same IPv4 address, keeping port
    // 2055.
    const SocketAddress m = SocketAddress::mapped(v4, 2055);
    EXPECT_EQ(m.storage.ss_family, AF_INET6);
    EXPECT_EQ(m.length, sizeof(sockaddr_in6));
    EXPECT_EQ(m.port(), 2055);
    EXPECT_EQ(IpAddress::of(m.get(), m.length), v4);

    const IpAddress v6 = *IpAddress::parse("2001:db8::7");
    const SocketAddress s6 = SocketAddress::of(v6, 1);
    EXPECT_EQ(s6.storage.ss_family, AF_INET6);
    EXPECT_EQ(IpAddress::of(s6.get(), s6.length), v6);
}

TEST(IpAddress, StepsThroughConsecutiveAddressesUpToTheFamilysLast) {
    struct Case {
        const char* from;
        std::uint64_t count;
        const char* to;  // nullptr: past the family's last address
    };
    const Case cases[] = {
        {"10.0.0.1", 0, "10.0.0.1"},
        {"10.0.0.1", 1, "10.0.0.2"},
        {"10.0.0.255", 1, "10.0.1.0"},
        {"10.0.0.1", 99999, "10.1.134.160"},
        {"255.255.255.254", 1, "255.255.255.255"},
        {"255.255.255.254", 2, nullptr},
        {"0.0.0.0", 0x100000000ull, nullptr},
        {"2001:db8::ffff", 1, "2001:db8::1:0"},
        {"2001:db8::", 0xffffffffffffffffull, "2001:db8::ffff:ffff:ffff:ffff"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, nullptr},
    };
    for (const Case& c : cases) {
        const auto a = IpAddress::parse(c.from)->plus(c.count);
        if (c.to == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.from << " + " << c.count;
        } else {
            ASSERT_TRUE(a.has_value()) << c.from << " + " << c.count;
            EXPECT_EQ(text(*a), c.to) << c.from << " + " << c.count;
        }
    }
}

TEST(IpAddress, KeysTellFamiliesApartAndHashConsecutiveAddressesApart) {
    // 10.0.0.1 and the IPv6 address whose first bytes are the same are different exporters.
    const IpAddress v4 = *IpAddress::parse("10.0.0.1");
    // The first four bytes of this IPv6 address are 0a 00 00 01, the same bytes as 10.0.0.1.
    const IpAddress v6 = *IpAddress::parse("a00:1::");
    EXPECT_NE(v4, v6);
    std::unordered_set<IpAddress, IpAddressHash> set{v4, v6};
    // i = 0 inserts v4 again, which is a duplicate, so the set ends at 10000 addresses plus v6.
    for (std::uint64_t i = 0; i < 10000; ++i) {
        set.insert(*v4.plus(i));
    }
    EXPECT_EQ(set.size(), 10001u);
    IpAddressHash hash;
    std::unordered_set<std::size_t> hashes;
    // All 10000 consecutive addresses must hash to different values, not merely compare unequal.
    for (std::uint64_t i = 0; i < 10000; ++i) {
        hashes.insert(hash(*v4.plus(i)));
    }
    EXPECT_EQ(hashes.size(), 10000u);
}

}  // namespace
}  // namespace tallyx
