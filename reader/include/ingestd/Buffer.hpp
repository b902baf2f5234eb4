// A fixed-size byte buffer with a position and a limit, owned by one packet entry.
#pragma once

#include <cstdint>
#include <memory>

namespace tallyx::ingestd {

class Buffer {
  public:
    // Storage of `capacity` zero bytes; limit at the capacity, position 0. Ends the process with
    // "can't allocate buffer: out of memory, exiting" when no storage is obtained.
    explicit Buffer(int capacity);

    // The storage from the current position on.
    std::uint8_t* array() { return data_.get() + position_; }
    const std::uint8_t* array() const { return data_.get() + position_; }

    int limit() const { return limit_; }
    void limit(int l) { limit_ = l; }
    int position() const { return position_; }
    void position(int p) { position_ = p; }
    int capacity() const { return capacity_; }
    int remaining() const { return limit_ - position_; }

    // Limit back to the capacity and position to 0; the contents stay.
    void clear() {
        limit_ = capacity_;
        position_ = 0;
    }

    // Copies at the position and moves past the bytes; a put beyond the limit ends the process
    // with "insufficient buffer capacity, exiting".
    void put(const void* source, unsigned length);
    // The value in network order, with the bound of put.
    void putInt(std::uint32_t value);
    void putLong(std::uint64_t value);

  private:
    std::int32_t limit_;
    std::int32_t position_;
    std::int32_t capacity_;
    std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace tallyx::ingestd
