// The byte stream that templates, records, flowsets and packets write their network-order
// encodings into: room for a whole packet in place, the heap only beyond that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {

class ByteStream {
  public:
    // Everything up to the largest packet stays inside the object, so that building a packet
    // touches the heap not at all.
    static constexpr std::size_t kInPlace = v9::kMaxPacket;

    ByteStream() { std::memset(storage_, 0, kSlack); }
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return spilled_ ? heap_.data() : storage_ + kSlack; }
    std::uint8_t* data() { return spilled_ ? heap_.data() : storage_ + kSlack; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

    void put16(std::uint16_t v) { putBe16(extend(2), v); }
    // The low n bytes of v (n from 0 to 8), most significant first.
    void putN(std::size_t n, std::uint64_t v) { putBeN(extend(n), n, v); }
    void zeros(std::size_t n) { std::memset(extend(n), 0, n); }
    // The bytes of another stream, and its refusal if it has one.
    void append(const ByteStream& other) {
        if (other.size_ != 0) {
            std::memcpy(extend(other.size_), other.data(), other.size_);
        }
        if (other.refusedFieldLength_ != 0) {
            refuseFieldLength(other.refusedFieldLength_);
        }
    }

    // A field value wider than 8 bytes cannot be written: nothing goes into the stream for it,
    // and the stream keeps the first such length so that whoever sends its bytes can refuse them.
    void refuseFieldLength(std::uint16_t length) {
        if (refusedFieldLength_ == 0) {
            refusedFieldLength_ = length;
        }
    }
    // The first length refused, or 0.
    std::uint16_t refusedFieldLength() const { return refusedFieldLength_; }

    // For each field in order, the low field.length bytes of v, most significant first: a record
    // whose fields all carry v. False, with nothing appended, when a length is above 8 or the
    // record does not fit in place; the caller then goes field by field.
    template <typename Field>
    bool putLowBytesOfEach(std::span<const Field> fields, std::uint64_t v) {
        std::size_t total = 0;
        std::uint16_t longest = 0;
        for (const Field& f : fields) {
            total += f.length;
            longest = std::max(longest, f.length);
        }
        if (longest > 8 || spilled_ || total > kInPlace - size_) {
            return false;
        }
        // Each field gets the 8 bytes of v that end where the field ends. Going from the last
        // field to the first, the leading bytes of every store are written over by the fields
        // before it; what the first field's store puts in front of the record is put back as it
        // was (for the first record of all, that is the slack in front of the stream).
        std::uint8_t* const start = storage_ + kSlack + size_;
        std::uint8_t before[kSlack];
        std::memcpy(before, start - kSlack, kSlack);
        std::uint8_t* end = start + total;
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            putBe64(end - 8, v);
            end -= f->length;
        }
        std::memcpy(start - kSlack, before, kSlack);
        size_ += total;
        return true;
    }

    // n more bytes at the end, left for the caller to fill; returns where they start.
    std::uint8_t* extend(std::size_t n) {
        if (!spilled_ && n <= kInPlace - size_) {
            std::uint8_t* at = storage_ + kSlack + size_;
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

  private:
    // Bytes in front of the stream that putLowBytesOfEach writes and puts back.
    static constexpr std::size_t kSlack = 8;

    std::uint8_t* extendOnHeap(std::size_t n);

    std::uint8_t storage_[kSlack + kInPlace];
    std::vector<std::uint8_t> heap_;
    std::size_t size_ = 0;
    bool spilled_ = false;
    std::uint16_t refusedFieldLength_ = 0;
};

}  // namespace tallyx::pktsynth
