// The byte stream that templates and flowsets write their network-order encodings into. Only the
// template flowsets use it, once when the run starts; packets are written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyx/bytes.hpp"

namespace tallyx::pktsynth {

class ByteStream {
  public:
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    void put16(std::uint16_t v) { putBe16(extend(2), v); }
    // n more bytes at the end, left for the caller to fill; returns where they start.
    std::uint8_t* extend(std::size_t n) {
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tallyx::pktsynth
