// The engine's byte stream: in place up to one packet, on the heap beyond.
#include "pktsynth/v9/byte_stream.hpp"

#include <cstring>

#include "tallyx/bytes.hpp"

std::uint8_t* ByteStream::extend(std::size_t n) {
    const std::size_t need = size_ + n;
    if (!spilled_ && need <= kInPlace) {
        std::uint8_t* at = inPlace_ + size_;
        size_ = need;
        return at;
    }
    if (!spilled_) {
        heap_.assign(inPlace_, inPlace_ + size_);
        spilled_ = true;
    }
    heap_.resize(need);
    size_ = need;
    return heap_.data() + need - n;
}

void ByteStream::put16(std::uint16_t v) {
    tallyx::putBe16(extend(2), v);
}

void ByteStream::put32(std::uint32_t v) {
    tallyx::putBe32(extend(4), v);
}

void ByteStream::putN(std::size_t n, std::uint64_t v) {
    tallyx::putBeN(extend(n), n, v);
}

void ByteStream::zeros(std::size_t n) {
    std::memset(extend(n), 0, n);
}

void ByteStream::append(std::span<const std::uint8_t> b) {
    if (!b.empty()) {
        std::memcpy(extend(b.size()), b.data(), b.size());
    }
}
