// The header walk over link, IP and UDP headers, bounded by the captured bytes.
#include "tallyx/capture/walk.hpp"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <optional>

#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::capture {
namespace {

// The file value of raw IP: pcap_datalink gives DLT_RAW for it, but a caller holding the file's
// own value gets the same walk. 101 is never a DLT_ value of another link type.
constexpr int kLinktypeRaw = 101;

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86dd;
// 802.1Q, 802.1ad, and the tag value stacked VLANs used before 802.1ad.
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;
constexpr std::uint16_t kEtherOldQinQ = 0x9100;
constexpr std::size_t kVlanTag = 4;

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSllProtocol = 14;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kSll2Protocol = 0;

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kDestinationOptions = 60;
// The flags and offset field of IPv4 without the don't-fragment bit: more-fragments and offset.
constexpr std::uint16_t kIpv4FragmentBits = 0x3fff;

// The captured bytes of one packet and the length the packet had.
class Frame {
  public:
    Frame(std::span<const std::uint8_t> captured, std::uint32_t originalLength)
        : bytes_(captured), wire_(std::max<std::size_t>(originalLength, captured.size())) {}

    // Why the first `end` bytes are not all in the capture, or nothing when they are.
    std::optional<Verdict> lacks(std::size_t end) const {
        if (end <= bytes_.size()) {
            return std::nullopt;
        }
        return end <= wire_ ? Verdict::snapCut : Verdict::badHeader;
    }
    std::size_t wire() const { return wire_; }
    const std::uint8_t* at(std::size_t offset) const { return bytes_.data() + offset; }
    std::span<const std::uint8_t> span(std::size_t offset, std::size_t n) const {
        return bytes_.subspan(offset, n);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t wire_;  // a capture that kept more than the packet had is taken at its word
};

Verdict walkUdp(const Frame& f, std::size_t udp, std::size_t ipEnd, Datagram& out) {
    if (udp + kUdpHeader > ipEnd) {
        return Verdict::badHeader;
    }
    if (const auto why = f.lacks(udp + kUdpHeader)) {
        return *why;
    }
    const std::size_t length = be16(f.at(udp + 4));
    if (length < kUdpHeader || udp + length > ipEnd) {
        return Verdict::badHeader;
    }
    if (const auto why = f.lacks(udp + length)) {
        return *why;
    }
    out.sourcePort = be16(f.at(udp));
    out.destinationPort = be16(f.at(udp + 2));
    out.payload = f.span(udp + kUdpHeader, length - kUdpHeader);
    return isExportDatagram(out.payload) ? Verdict::datagram : Verdict::notExport;
}

Verdict walkIpv4(const Frame& f, std::size_t ip, Datagram& out) {
    if (const auto why = f.lacks(ip + kIpv4Header)) {
        return *why;
    }
    const std::uint8_t* h = f.at(ip);
    const std::size_t headerLength = (h[0] & 0x0fu) * 4u;
    const std::size_t total = be16(h + 2);
    if ((h[0] >> 4) != 4 || headerLength < kIpv4Header || total < headerLength ||
        ip + total > f.wire()) {
        return Verdict::badHeader;
    }
    if (h[9] != kUdp) {
        return Verdict::notUdp;
    }
    if ((be16(h + 6) & kIpv4FragmentBits) != 0) {
        return Verdict::fragment;
    }
    out.source = Address::v4(std::span<const std::uint8_t, 4>(h + 12, 4));
    out.destination = Address::v4(std::span<const std::uint8_t, 4>(h + 16, 4));
    return walkUdp(f, ip + headerLength, ip + total, out);
}

Verdict walkIpv6(const Frame& f, std::size_t ip, Datagram& out) {
    if (const auto why = f.lacks(ip + kIpv6Header)) {
        return *why;
    }
    const std::uint8_t* h = f.at(ip);
    const std::size_t payloadLength = be16(h + 4);
    const std::size_t ipEnd = ip + kIpv6Header + payloadLength;
    // A payload length of 0 announces a jumbogram, which no export datagram needs.
    if ((h[0] >> 4) != 6 || payloadLength == 0 || ipEnd > f.wire()) {
        return Verdict::badHeader;
    }
    out.source = Address::v6(std::span<const std::uint8_t, 16>(h + 8, 16));
    out.destination = Address::v6(std::span<const std::uint8_t, 16>(h + 24, 16));
    std::uint8_t next = h[6];
    std::size_t at = ip + kIpv6Header;
    // Every extension header passed is at least 8 bytes and ends inside the packet, so the walk
    // ends.
    for (;;) {
        switch (next) {
            case kUdp:
                return walkUdp(f, at, ipEnd, out);
            case kFragmentHeader:
                return Verdict::fragment;
            case kHopByHop:
            case kRouting:
            case kDestinationOptions: {
                if (at + 8 > ipEnd) {
                    return Verdict::badHeader;
                }
                if (const auto why = f.lacks(at + 2)) {
                    return *why;
                }
                next = f.at(at)[0];
                at += (f.at(at)[1] + 1u) * 8u;
                if (at > ipEnd) {
                    return Verdict::badHeader;
                }
                break;
            }
            default:
                return Verdict::notUdp;
        }
    }
}

Verdict walkIp(const Frame& f, std::size_t ip, Datagram& out) {
    if (const auto why = f.lacks(ip + 1)) {
        return *why;
    }
    switch (f.at(ip)[0] >> 4) {
        case 4:
            return walkIpv4(f, ip, out);
        case 6:
            return walkIpv6(f, ip, out);
        default:
            return Verdict::notUdp;
    }
}

// From an Ethernet type field at `at` - 2 on: VLAN tags, then IPv4 or IPv6.
Verdict walkEtherType(const Frame& f, std::uint16_t type, std::size_t at, Datagram& out) {
    while (type == kEtherVlan || type == kEtherQinQ || type == kEtherOldQinQ) {
        if (const auto why = f.lacks(at + kVlanTag)) {
            return *why;
        }
        type = be16(f.at(at + 2));
        at += kVlanTag;
    }
    switch (type) {
        case kEtherIpv4:
            return walkIpv4(f, at, out);
        case kEtherIpv6:
            return walkIpv6(f, at, out);
        default:
            return Verdict::notUdp;
    }
}

// A link header of `length` bytes whose protocol field, an Ethernet type, lies at `protocol`.
Verdict walkLinkHeader(const Frame& f, std::size_t length, std::size_t protocol, Datagram& out) {
    if (const auto why = f.lacks(length)) {
        return *why;
    }
    return walkEtherType(f, be16(f.at(protocol)), length, out);
}

}  // namespace

std::string_view verdictName(Verdict v) {
    switch (v) {
        case Verdict::datagram:
            return "datagram";
        case Verdict::snapCut:
            return "cut by the snap length";
        case Verdict::fragment:
            return "IP fragment";
        case Verdict::notUdp:
            return "not UDP";
        case Verdict::notExport:
            return "not an export datagram";
        case Verdict::linkType:
            return "unknown link type";
        case Verdict::badHeader:
            return "bad header";
    }
    return "?";
}

bool isExportDatagram(std::span<const std::uint8_t> payload) {
    const auto version = classic::peekVersion(payload);
    if (!version) {
        return false;
    }
    if (*version == v9::kVersion) {
        v9::PacketHeader h;
        return v9::readHeader(payload, h);
    }
    const classic::Datagram d = classic::decode(payload);
    return d.status == classic::DecodeStatus::ok && !d.truncated();
}

Verdict walk(int linkType, std::span<const std::uint8_t> captured, std::uint32_t originalLength,
             Datagram& out) {
    out = Datagram{};
    const Frame f(captured, originalLength);
    switch (linkType) {
        case DLT_EN10MB:
            return walkLinkHeader(f, kEthernetHeader, kEthernetHeader - 2, out);
        case DLT_LINUX_SLL:
            return walkLinkHeader(f, kSllHeader, kSllProtocol, out);
        case DLT_LINUX_SLL2:
            return walkLinkHeader(f, kSll2Header, kSll2Protocol, out);
        case DLT_RAW:
        case kLinktypeRaw:
            return walkIp(f, 0, out);
        case DLT_IPV4:
            return walkIpv4(f, 0, out);
        case DLT_IPV6:
            return walkIpv6(f, 0, out);
        default:
            return Verdict::linkType;
    }
}

}  // namespace tallyx::capture
