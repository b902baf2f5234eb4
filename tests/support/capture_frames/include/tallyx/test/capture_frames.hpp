// Frames and capture files for the capture tests and benchmark, built byte by byte apart from the
// code under test: UDP, IPv4 and IPv6 packets behind every link header the walk knows, pcap files
// written by libpcap's own dump functions and pcapng files as literal blocks.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tallyx/capture/walk.hpp"

namespace tallyx::capture {

// Verdicts by name in test failures.
inline void PrintTo(Verdict v, std::ostream* os) {
    *os << verdictName(v);
}

}  // namespace tallyx::capture

namespace tallyx::capture::test {

using Bytes = std::vector<std::uint8_t>;

// The Ethernet types of IPv4 and IPv6.
inline constexpr std::uint16_t kIpv4 = 0x0800;
inline constexpr std::uint16_t kIpv6 = 0x86dd;
// When captures start: 2025-12-16 10:00:00 UTC and some nanoseconds, in nanoseconds.
inline constexpr std::int64_t kStart = 1'765'879'200'000'000'000 + 123'456'789;

inline void appendBe16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void appendLe16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendLe32(Bytes& b, std::uint32_t v) {
    appendLe16(b, static_cast<std::uint16_t>(v));
    appendLe16(b, static_cast<std::uint16_t>(v >> 16));
}
inline Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A UDP header (checksum 0: none computed) and the payload; the length field is the real one
// unless given.
inline Bytes udp(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload,
                 int lengthField = -1) {
    Bytes b;
    appendBe16(b, sourcePort);
    appendBe16(b, destinationPort);
    appendBe16(b, static_cast<std::uint16_t>(lengthField >= 0 ? lengthField : 8 + payload.size()));
    appendBe16(b, 0);
    return join(b, payload);
}

// An IPv4 header in front of a payload; every field can be set wrong for the hostile cases.
struct Ipv4Packet {
    std::array<std::uint8_t, 4> source{192, 0, 2, 1};
    std::array<std::uint8_t, 4> destination{198, 51, 100, 9};
    std::uint8_t protocol = 17;
    std::uint16_t flagsAndOffset = 0x4000;  // don't fragment
    Bytes options;                          // a multiple of 4 bytes
    int version = 4;
    int headerWords = -1;  // from the options unless given
    int totalLength = -1;  // the real one unless given

    Bytes operator()(const Bytes& payload) const {
        const std::size_t header = 20 + options.size();
        Bytes b;
        b.push_back(static_cast<std::uint8_t>(
            (version << 4) | (headerWords >= 0 ? headerWords : static_cast<int>(header / 4))));
        b.push_back(0);
        appendBe16(b, static_cast<std::uint16_t>(totalLength >= 0 ? totalLength
                                                                  : header + payload.size()));
        appendBe16(b, 0x1234);
        appendBe16(b, flagsAndOffset);
        b.push_back(64);
        b.push_back(protocol);
        appendBe16(b, 0);
        b.insert(b.end(), source.begin(), source.end());
        b.insert(b.end(), destination.begin(), destination.end());
        return join(join(b, options), payload);
    }
};

// An IPv6 header in front of extension headers (already chained by the caller) and a payload.
struct Ipv6Packet {
    std::array<std::uint8_t, 16> source{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::array<std::uint8_t, 16> destination{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,    0,
                                             0,    0,    0,    0,    0, 0, 0x0a, 0x0b};
    std::uint8_t next = 17;
    int payloadLength = -1;  // the real one unless given

    Bytes operator()(const Bytes& payload) const {
        Bytes b{0x60, 0, 0, 0};
        appendBe16(b,
                   static_cast<std::uint16_t>(payloadLength >= 0 ? payloadLength : payload.size()));
        b.push_back(next);
        b.push_back(64);
        b.insert(b.end(), source.begin(), source.end());
        b.insert(b.end(), destination.begin(), destination.end());
        return join(b, payload);
    }
};

// An IPv6 extension header of 8 bytes times (1 + lengthUnits) naming the next header.
inline Bytes extension(std::uint8_t next, std::uint8_t lengthUnits = 0) {
    Bytes b(8u * (1u + lengthUnits), 0);
    b[0] = next;
    b[1] = lengthUnits;
    return b;
}

// An Ethernet frame; tags are {tag protocol, tag control} pairs placed before the type.
inline Bytes ethernet(std::uint16_t type, const Bytes& payload,
                      const std::vector<std::pair<std::uint16_t, std::uint16_t>>& tags = {}) {
    Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
    for (const auto& [tpid, tci] : tags) {
        appendBe16(b, tpid);
        appendBe16(b, tci);
    }
    appendBe16(b, type);
    return join(b, payload);
}

// Linux cooked capture headers, version 1 (16 bytes) and 2 (20 bytes).
inline Bytes sll(std::uint16_t protocol, const Bytes& payload) {
    Bytes b;
    appendBe16(b, 0);  // packet type: to us
    appendBe16(b, 1);  // ARPHRD_ETHER
    appendBe16(b, 6);
    for (std::uint8_t x : {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa, 0x00, 0x00}) {
        b.push_back(x);
    }
    appendBe16(b, protocol);
    return join(b, payload);
}
inline Bytes sll2(std::uint16_t protocol, const Bytes& payload) {
    Bytes b;
    appendBe16(b, protocol);
    appendBe16(b, 0);
    for (std::uint8_t x : {0, 0, 0, 2}) {  // interface index
        b.push_back(x);
    }
    appendBe16(b, 1);  // ARPHRD_ETHER
    b.push_back(0);    // packet type
    b.push_back(6);
    for (std::uint8_t x : {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa, 0x00, 0x00}) {
        b.push_back(x);
    }
    return join(b, payload);
}

// One packet of a capture file: what was kept, when, and how long the packet was (its kept length
// when 0).
struct CapturedFrame {
    Bytes bytes;
    std::int64_t timeNs = 0;
    std::uint32_t originalLength = 0;
};

// A pcap file written by libpcap's dump functions, in the precision asked for.
inline void writePcap(const std::string& path, int linkType,
                      const std::vector<CapturedFrame>& frames,
                      unsigned precision = PCAP_TSTAMP_PRECISION_NANO, int snapLength = 65535) {
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, snapLength, precision);
    pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_open(dead, path.c_str()) : nullptr;
    if (dumper == nullptr) {
        if (dead != nullptr) {
            pcap_close(dead);
        }
        throw std::runtime_error("cannot write " + path);
    }
    const std::int64_t perSecond =
        precision == PCAP_TSTAMP_PRECISION_NANO ? 1'000'000'000 : 1'000'000;
    const std::int64_t unit = 1'000'000'000 / perSecond;
    for (const CapturedFrame& f : frames) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(f.timeNs / 1'000'000'000);
        h.ts.tv_usec = static_cast<suseconds_t>(f.timeNs % 1'000'000'000 / unit);
        h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
        h.len = f.originalLength != 0 ? f.originalLength : h.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// A pcapng file of one section and one interface, little-endian, with the interface's time
// resolution given as the power of ten below a second (6: microseconds, the format's default,
// written without the option; 9: nanoseconds).
inline Bytes pcapng(std::uint16_t linkType, const std::vector<CapturedFrame>& frames,
                    int resolution = 9) {
    Bytes b;
    appendLe32(b, 0x0a0d0d0a);  // section header block
    appendLe32(b, 28);
    appendLe32(b, 0x1a2b3c4d);
    appendLe16(b, 1);
    appendLe16(b, 0);
    appendLe32(b, 0xffffffff);  // section length unknown
    appendLe32(b, 0xffffffff);
    appendLe32(b, 28);

    const bool resolutionOption = resolution != 6;
    const std::uint32_t idbLength = resolutionOption ? 32 : 24;
    appendLe32(b, 1);  // interface description block
    appendLe32(b, idbLength);
    appendLe16(b, linkType);
    appendLe16(b, 0);
    appendLe32(b, 65535);
    if (resolutionOption) {
        appendLe16(b, 9);  // if_tsresol
        appendLe16(b, 1);
        b.insert(b.end(), {static_cast<std::uint8_t>(resolution), 0, 0, 0});
    }
    appendLe32(b, 0);  // end of options
    appendLe32(b, idbLength);

    std::int64_t unit = 1;
    for (int i = resolution; i < 9; ++i) {
        unit *= 10;
    }
    for (const CapturedFrame& f : frames) {
        const std::size_t padded = (f.bytes.size() + 3) / 4 * 4;
        const auto length = static_cast<std::uint32_t>(32 + padded);
        const auto ticks = static_cast<std::uint64_t>(f.timeNs / unit);
        appendLe32(b, 6);  // enhanced packet block
        appendLe32(b, length);
        appendLe32(b, 0);  // interface 0
        appendLe32(b, static_cast<std::uint32_t>(ticks >> 32));
        appendLe32(b, static_cast<std::uint32_t>(ticks));
        appendLe32(b, static_cast<std::uint32_t>(f.bytes.size()));
        appendLe32(b, f.originalLength != 0 ? f.originalLength
                                            : static_cast<std::uint32_t>(f.bytes.size()));
        b.insert(b.end(), f.bytes.begin(), f.bytes.end());
        b.resize(b.size() + padded - f.bytes.size(), 0);
        appendLe32(b, length);
    }
    return b;
}

// The RFC 1071 sum, added up in 64 bits and folded once at the end; a header or datagram whose
// checksum is right sums to 0xffff.
inline std::uint16_t foldedSum(const Bytes& bytes) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        sum += i % 2 == 0 ? std::uint64_t{bytes[i]} << 8 : bytes[i];
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The IPv4 pseudo-header of a UDP datagram followed by the datagram, as it is summed.
inline Bytes udpSummed(const std::uint8_t* ip, const std::uint8_t* udp, std::size_t udpLength) {
    Bytes b(ip + 12, ip + 20);
    b.push_back(0);
    b.push_back(17);
    b.push_back(static_cast<std::uint8_t>(udpLength >> 8));
    b.push_back(static_cast<std::uint8_t>(udpLength));
    b.insert(b.end(), udp, udp + udpLength);
    return b;
}

// The IPv6 pseudo-header of a UDP datagram followed by the datagram, as it is summed.
inline Bytes udp6Summed(const std::uint8_t* ip, const std::uint8_t* udp, std::size_t udpLength) {
    Bytes b(ip + 8, ip + 40);
    b.insert(b.end(), {0, 0, static_cast<std::uint8_t>(udpLength >> 8),
                       static_cast<std::uint8_t>(udpLength), 0, 0, 0, 17});
    b.insert(b.end(), udp, udp + udpLength);
    return b;
}

}  // namespace tallyx::capture::test
