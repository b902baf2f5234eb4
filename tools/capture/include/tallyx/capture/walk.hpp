// The walk from one captured frame to the UDP datagram it carries (link, IP and UDP headers), and
// the test that tells an export datagram from any other payload.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tallyx/ip_address.hpp"

namespace tallyx::capture {

// Addresses of either family, as every program keys and prints them.
using tallyx::Family;
using Address = tallyx::IpAddress;
using AddressText = tallyx::IpAddressText;
using tallyx::addressText;

// One UDP datagram found in a frame.
struct Datagram {
    Address source;
    Address destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // The UDP payload as its length field says, inside the captured bytes the walk was given.
    std::span<const std::uint8_t> payload;
};

// What one captured packet is. Every verdict but `datagram` is a reason to skip the packet.
enum class Verdict : std::uint8_t {
    datagram,   // a whole UDP datagram whose payload is an export datagram
    snapCut,    // the packet was longer than the capture kept, and the datagram lacks bytes
    fragment,   // an IPv4 fragment (more-fragments flag or an offset), or IPv6 with a fragment
                // header
    notUdp,     // no IPv4 or IPv6 in the frame, another protocol, or an IPv6 extension header the
                // walk does not pass (anything but hop-by-hop, routing and destination options)
    notExport,  // a whole UDP datagram whose payload is not an export datagram
    linkType,   // a link type the walk does not know
    badHeader,  // headers that contradict each other or the length of the packet
};
inline constexpr std::size_t kVerdicts = 7;

// A short name of the verdict, for counts and messages ("fragment", "not UDP", ...).
std::string_view verdictName(Verdict v);

// Whether a payload is an export datagram that the tools can take whole: version 1, 5, 7 or 8 with
// its header, a count within the limit of its version (of its scheme for version 8; a scheme
// outside 1 to 14 has no limit and does not count) and every record that the count announces;
// version 9 with its 20-byte header. Bytes after the last record are allowed, as the tools ignore
// them.
bool isExportDatagram(std::span<const std::uint8_t> payload);

// Walks one frame of a capture of this link type (libpcap's DLT_ value, as pcap_datalink gives
// it) from the link header to the UDP payload. Known link types: Ethernet with any number of
// 802.1Q and 802.1ad tags, Linux cooked captures (SLL and SLL2, with tags after them too), raw IP
// (DLT_RAW or its file value 101, DLT_IPV4, DLT_IPV6). IPv4 options are passed; IPv6 passes
// hop-by-hop, routing and destination options headers. Checksums are not checked: captures taken
// on the sending host carry the ones the network card had yet to fill in.
//
// `captured` holds what the capture kept of a packet of `originalLength` bytes. A datagram that
// needs bytes past the captured ones is a snap-length cut when the packet had them, and a bad
// header when the packet itself was shorter. `out` is filled for `datagram` and `notExport`, its
// payload pointing into `captured`.
Verdict walk(int linkType, std::span<const std::uint8_t> captured, std::uint32_t originalLength,
             Datagram& out);

}  // namespace tallyx::capture
