// A received datagram read with zeros after its last byte.
#include "tallyx/received.hpp"

#include <algorithm>
#include <cstring>

namespace tallyx {

// Copies no more than the header buffer holds, then reads the version from its first two bytes.
// The header is decoded only for a known version, and over that version's header size alone.
Received::Received(std::span<const std::uint8_t> datagram) : bytes_(datagram) {
    static_assert(classic::kV8Header.size <= sizeof header_, "the longest header fits");
    const std::size_t n = std::min(datagram.size(), header_.size());
    if (n > 0) {
        std::memcpy(header_.data(), datagram.data(), n);
    }
    version_ = be16(header_.data());
    if (const classic::VersionInfo* info = classic::versionInfo(version_)) {
        decoded_ =
            classic::decode(std::span<const std::uint8_t>(header_.data(), info->headerSize()));
    }
}

// Offsets grow by record size after the header. A record that runs past the datagram's end is
// copied into zeroed scratch, so its missing bytes read as 0. That copy lasts until the next cut
// record is read.
const std::uint8_t* Received::record(std::size_t i) {
    static_assert(classic::kV7Record.size <= sizeof scratch_,
                  "the longest record fits the scratch space");
    const std::size_t size = decoded_.record->size;
    const std::size_t at = decoded_.header->size + i * size;
    if (at + size <= bytes_.size()) {
        return bytes_.data() + at;
    }
    scratch_.fill(0);
    if (at < bytes_.size()) {
        std::memcpy(scratch_.data(), bytes_.data() + at, bytes_.size() - at);
    }
    return scratch_.data();
}

}  // namespace tallyx
