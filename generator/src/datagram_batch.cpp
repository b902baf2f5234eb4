// The batch of datagrams built ahead.
#include "pktsynth/datagram_batch.hpp"

namespace tallyx::pktsynth {

DatagramBatch::DatagramBatch(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxBatch)),
      // Zero-filled: the builders of versions 1 to 8 leave the pad and reserved fields as they
      // find them.
      buffers_(std::make_unique<std::uint8_t[]>(capacity_ * kMaxDatagramBytes)) {}

Outcome DatagramBatch::fill(DatagramSource& source, std::size_t count) {
    count = std::min(count, capacity_);
    built_ = 0;
    namesSources_ = source.namesSources();
    while (built_ < count) {
        if (namesSources_) {
            sources_[built_] = source.nextSource();
        }
        std::uint8_t* const buffer = buffers_.get() + built_ * kMaxDatagramBytes;
        std::size_t length = 0;
        if (Outcome o = source.buildOne(
                std::span<std::uint8_t, kMaxDatagramBytes>(buffer, kMaxDatagramBytes), length);
            !o.done()) {
            return o;
        }
        datagrams_[built_] = std::span<const std::uint8_t>(buffer, length);
        ++built_;
    }
    return {};
}

}  // namespace tallyx::pktsynth
