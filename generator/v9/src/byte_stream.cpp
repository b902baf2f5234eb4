// The engine's byte stream beyond one packet: everything moves to the heap and stays there.
#include "pktsynth/v9/byte_stream.hpp"

namespace tallyx::pktsynth {

std::uint8_t* ByteStream::extendOnHeap(std::size_t n) {
    if (!spilled_) {
        heap_.assign(data(), data() + size_);
        spilled_ = true;
    }
    heap_.resize(size_ + n);
    size_ += n;
    return heap_.data() + size_ - n;
}

}  // namespace tallyx::pktsynth
