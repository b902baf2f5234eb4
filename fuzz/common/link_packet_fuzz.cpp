// Any bytes as a packet on the collector link, as the collector (and hubsim) reads it: the header
// decodes from its 36 bytes alone and encodes back to the same bytes, and a payload counts as a
// whole generated one exactly when it is the one its first four bytes number.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/collector_link.hpp"
#include "tallyx/generated_payload.hpp"

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallyx;
    // A copy of exactly the input's size, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> packet(data, data + size);
    const auto header = decodeLinkHeader(packet);
    require(header.has_value() == (size >= kLinkHeaderSize));
    if (!header) {
        return 0;
    }
    // Every header decodes to fields that encode back to its bytes: an address field with the
    // IPv4-mapped prefix is an IPv4 exporter, any other is an IPv6 one.
    std::array<std::uint8_t, kLinkHeaderSize> again{};
    encodeLinkHeader(again, *header);
    require(std::equal(again.begin(), again.end(), packet.begin()));
    require((header->address.family == Family::ipv4) ==
            std::equal(kIpv4MappedPrefix.begin(), kIpv4MappedPrefix.end(), packet.begin()));

    const std::span<const std::uint8_t> payload = std::span(packet).subspan(kLinkHeaderSize);
    if (payload.size() < 4) {
        require(isWholeGeneratedPayload(payload));
        return 0;
    }
    std::vector<std::uint8_t> generated(payload.size());
    fillGeneratedPayload(generated, be32(payload.data()));
    require(isWholeGeneratedPayload(payload) ==
            std::equal(generated.begin(), generated.end(), payload.begin()));
    return 0;
}
