// The byte stream that templates, records, flowsets and packets write their network-order
// encodings into: room for a whole packet in place, the heap only beyond that.
#pragma once

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/v9.hpp"

class ByteStream {
  public:
    // Everything up to the largest packet stays inside the object, so that building a packet
    // touches the heap not at all.
    static constexpr std::size_t kInPlace = tallyx::v9::kMaxPacket;

    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* data() const { return spilled_ ? heap_.data() : inPlace_; }
    std::uint8_t* data() { return spilled_ ? heap_.data() : inPlace_; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

    void put16(std::uint16_t v) { tallyx::putBe16(extend(2), v); }
    void put32(std::uint32_t v) { tallyx::putBe32(extend(4), v); }
    // The low n bytes of v (n from 0 to 8), most significant first.
    void putN(std::size_t n, std::uint64_t v) {
        if (!spilled_ && size_ + 8 <= kInPlace) {
            // One 8-byte store of which the first n bytes count; the rest is written over later.
            const std::uint64_t shifted = n == 0 ? 0 : v << (64 - 8 * n);
            const std::uint64_t be = htobe64(shifted);
            std::memcpy(inPlace_ + size_, &be, 8);
            size_ += n;
            return;
        }
        tallyx::putBeN(extend(n), n, v);
    }
    void zeros(std::size_t n) { std::memset(extend(n), 0, n); }
    void append(std::span<const std::uint8_t> b) {
        if (!b.empty()) {
            std::memcpy(extend(b.size()), b.data(), b.size());
        }
    }
    // n more bytes at the end, left for the caller to fill; returns where they start.
    std::uint8_t* extend(std::size_t n) {
        if (!spilled_ && size_ + n <= kInPlace) {
            std::uint8_t* at = inPlace_ + size_;
            size_ += n;
            return at;
        }
        return extendOnHeap(n);
    }
    // Forgets everything after the first n bytes.
    void truncate(std::size_t n) {
        if (n < size_) {
            size_ = n;
        }
    }
    void clear() { size_ = 0; }

  private:
    std::uint8_t* extendOnHeap(std::size_t n);

    std::uint8_t inPlace_[kInPlace];
    std::vector<std::uint8_t> heap_;
    std::size_t size_ = 0;
    bool spilled_ = false;
};
