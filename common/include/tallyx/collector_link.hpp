// The link between ingestd and the collector over local TCP: the one-byte requests that the
// collector sends, and the 36-byte header in front of every packet that the daemon sends back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tallyx/ip_address.hpp"

namespace tallyx {

// Request codes, collector to daemon. A port update is followed by a count and that many port
// numbers, each a field of kPortUpdateFieldSize bytes, signed, big-endian.
inline constexpr std::uint8_t kWantsPacket = 0;
inline constexpr std::uint8_t kPortUpdate = 1;
inline constexpr std::size_t kPortUpdateFieldSize = 4;

// The fields of the packet header, daemon to collector, in the order of the table below.
enum class LinkField : std::uint8_t {
    address,
    localPort,
    streamId,
    timestamp,
    payloadLength,
};

struct LinkFieldSpec {
    LinkField field;
    std::uint8_t offset;
    std::uint8_t size;
};

inline constexpr std::size_t kLinkHeaderSize = 36;

// clang-format off
inline constexpr LinkFieldSpec kLinkHeader[] = {
    {LinkField::address, 0, 16},         // the exporter's IPv6 address; IPv4 as ::ffff:a.b.c.d
    {LinkField::localPort, 16, 4},       // signed: the listening port that took the message
    {LinkField::streamId, 20, 4},        // signed: the SCTP stream number, high bytes 0
    {LinkField::timestamp, 24, 8},       // unsigned: arrival in milliseconds since 1970 UTC
    {LinkField::payloadLength, 32, 4},   // signed: the message bytes that follow the header
};
// clang-format on

constexpr LinkFieldSpec linkField(LinkField f) {
    return kLinkHeader[static_cast<std::size_t>(f)];
}

// The table is indexed by field and its fields tile the header without gaps.
static_assert([] {
    std::size_t next = 0;
    for (std::size_t i = 0; i < std::size(kLinkHeader); ++i) {
        if (static_cast<std::size_t>(kLinkHeader[i].field) != i || kLinkHeader[i].offset != next) {
            return false;
        }
        next += kLinkHeader[i].size;
    }
    return next == kLinkHeaderSize;
}());

// Ten bytes 0x00 and two 0xFF: with the 4 bytes of an IPv4 exporter's address, the IPv4-mapped
// IPv6 address ::ffff:a.b.c.d in the address field.
inline constexpr std::array<std::uint8_t, 12> kIpv4MappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                   0, 0, 0, 0, 0xFF, 0xFF};
static_assert(kIpv4MappedPrefix.size() + 4 == linkField(LinkField::address).size);

// What the header says about the packet it starts.
struct LinkHeader {
    IpAddress address;  // an IPv4-mapped address field is the IPv4 address
    std::int32_t localPort = 0;
    std::int32_t streamId = 0;
    std::uint64_t timestampMillis = 0;
    std::int32_t payloadLength = 0;
};

// Writes the whole header, the prefix included.
void encodeLinkHeader(std::span<std::uint8_t, kLinkHeaderSize> out, const LinkHeader& header);

// The header in the first 36 bytes, which may be any bytes; nothing when fewer are given.
std::optional<LinkHeader> decodeLinkHeader(std::span<const std::uint8_t> bytes);

}  // namespace tallyx
