// A received export datagram of any version as the receiving tools read it: its header fields,
// the count check of its version (or version 8 scheme), and its records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"

namespace tallyx {

// A count that asks for more records than arrived reads zeros where the datagram stopped, never
// bytes of an earlier datagram, and nothing outside the received bytes is touched.
class Received {
  public:
    explicit Received(std::span<const std::uint8_t> datagram);
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    // The datagram as received.
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::uint16_t version() const { return version_; }
    // The header count of every version (for version 9, the flowsets).
    std::uint16_t count() const { return be16(header_.data() + 2); }
    // The export time, at offset 8 in every version.
    std::uint32_t exportSecs() const { return be32(header_.data() + 8); }
    // Versions 1, 5, 7 and 8 only: the header as decoded, its fields and the count check. For
    // version 8 of a scheme outside 1 to 14 there is no record layout and no limit.
    bool isClassic() const { return decoded_.info != nullptr; }
    const classic::Scheme* scheme() const { return decoded_.scheme; }
    const classic::Layout* recordLayout() const { return decoded_.record; }
    bool countAboveLimit() const {
        return decoded_.status == classic::DecodeStatus::countAboveLimit;
    }
    std::uint32_t header(classic::Field f) const { return decoded_.headerField(f); }
    // Record i (below count()); valid until the next call.
    const std::uint8_t* record(std::size_t i);

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint16_t version_ = 0;
    std::array<std::uint8_t, 28> header_{};
    classic::Datagram decoded_;
    std::array<std::uint8_t, 64> scratch_{};
};

}  // namespace tallyx
