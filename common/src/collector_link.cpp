// The packet header of the collector link, written and read through its layout table.
#include "tallyx/collector_link.hpp"

#include <algorithm>

#include "tallyx/bytes.hpp"

namespace tallyx {
namespace {

// Looks up the field's offset and width in the layout table and writes value big-endian across
// exactly that width, so every field's position comes from the table alone.
void put(std::uint8_t* header, LinkField f, std::uint64_t value) {
    const LinkFieldSpec s = linkField(f);
    putBeN(header + s.offset, s.size, value);
}

// Reads a field as a big-endian number of the width the table gives it, at the offset it gives.
std::uint64_t get(const std::uint8_t* header, LinkField f) {
    const LinkFieldSpec s = linkField(f);
    return beN(header + s.offset, s.size);
}

// Points at a field's first byte, for the address field, which is copied as raw bytes rather than
// read as a number.
std::uint8_t* at(std::uint8_t* header, LinkField f) {
    return header + linkField(f).offset;
}

const std::uint8_t* at(const std::uint8_t* header, LinkField f) {
    return header + linkField(f).offset;
}

}  // namespace

// Every address goes out in 16-byte IPv6 form, an IPv4 address in its mapped form through toV6.
// The signed fields are cast to 32 bits unsigned, so a negative value keeps its two's-complement
// bit pattern.
void encodeLinkHeader(std::span<std::uint8_t, kLinkHeaderSize> out, const LinkHeader& header) {
    std::uint8_t* h = out.data();
    const in6_addr address = header.address.toV6();
    std::copy_n(address.s6_addr, linkField(LinkField::address).size, at(h, LinkField::address));
    put(h, LinkField::localPort, static_cast<std::uint32_t>(header.localPort));
    put(h, LinkField::streamId, static_cast<std::uint32_t>(header.streamId));
    put(h, LinkField::timestamp, header.timestampMillis);
    put(h, LinkField::payloadLength, static_cast<std::uint32_t>(header.payloadLength));
}

std::optional<LinkHeader> decodeLinkHeader(std::span<const std::uint8_t> bytes) {
    // Input shorter than a whole header gives no header; longer input is accepted and the bytes
    // past the header are not read.
    if (bytes.size() < kLinkHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t* h = bytes.data();
    LinkHeader r;
    const std::span<const std::uint8_t, 16> address(at(h, LinkField::address), 16);
    // A mapped address comes back as IPv4, so an IPv4 address written by encodeLinkHeader decodes
    // to the same family it had.
    if (std::ranges::equal(kIpv4MappedPrefix, address.first<kIpv4MappedPrefix.size()>())) {
        r.address = IpAddress::v4(address.last<4>());
    } else {
        r.address = IpAddress::v6(address);
    }
    // The cast back to 32 bits signed restores a negative value that encodeLinkHeader wrote as its
    // unsigned bit pattern.
    r.localPort = static_cast<std::int32_t>(get(h, LinkField::localPort));
    r.streamId = static_cast<std::int32_t>(get(h, LinkField::streamId));
    r.timestampMillis = get(h, LinkField::timestamp);
    r.payloadLength = static_cast<std::int32_t>(get(h, LinkField::payloadLength));
    return r;
}

}  // namespace tallyx
