// Buffer storage and bounded puts.
#include "ingestd/Buffer.hpp"

#include <cstring>
#include <new>

#include "ingestd/log.hpp"

namespace ingestd {

Buffer::Buffer(int capacity) : limit_(capacity), position_(0), capacity_(capacity) {
    if (capacity >= 0) {
        data_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]());
    }
    if (!data_) {
        fatalExit("can't allocate buffer: out of memory, exiting");
    }
}

void Buffer::put(const void* source, unsigned length) {
    if (static_cast<unsigned>(position_) + length > static_cast<unsigned>(limit_)) {
        fatalExit("insufficient buffer capacity, exiting");
    }
    std::memcpy(data_.get() + position_, source, length);
    position_ += static_cast<std::int32_t>(length);
}

}  // namespace ingestd
