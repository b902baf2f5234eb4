// Buffer storage and bounded puts.
#include "ingestd/Buffer.hpp"

#include <cstring>
#include <new>

#include "ingestd/log.hpp"
#include "tallyx/bytes.hpp"

namespace tallyx::ingestd {

// A negative capacity skips the allocation, so `data_` stays empty and the process ends;
// `PacketMsg` passes -1 when its maximum packet size plus header room exceeds INT32_MAX. The `()`
// zero-fills the new storage. The limit starts at the full capacity and the position at 0.
Buffer::Buffer(int capacity) : limit_(capacity), position_(0), capacity_(capacity) {
    if (capacity >= 0) {
        data_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]());
    }
    if (!data_) {
        fatalExit("can't allocate buffer: out of memory, exiting");
    }
}

void Buffer::put(const void* source, unsigned length) {
    // Both sides are compared as unsigned, and a put that would pass the limit ends the process
    // instead of writing beyond it. For example, at position 10 with limit 12, a 4-byte put gives
    // 14 > 12 and ends the process.
    if (static_cast<unsigned>(position_) + length > static_cast<unsigned>(limit_)) {
        fatalExit("insufficient buffer capacity, exiting");
    }
    std::memcpy(data_.get() + position_, source, length);
    position_ += static_cast<std::int32_t>(length);
}

// Four bytes in big-endian order, through the same bounds check as `put`.
void Buffer::putInt(std::uint32_t value) {
    std::uint8_t bytes[4];
    putBe32(bytes, value);
    put(bytes, sizeof bytes);
}

void Buffer::putLong(std::uint64_t value) {
    std::uint8_t bytes[8];
    putBe64(bytes, value);
    put(bytes, sizeof bytes);
}

}  // namespace tallyx::ingestd
