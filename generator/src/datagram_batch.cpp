// The batch of datagrams built ahead, and the order they go out in.
#include "pktsynth/datagram_batch.hpp"

#include <cstring>

namespace tallyx::pktsynth {

DatagramBatch::DatagramBatch(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxBatch)),
      // Zero-filled: the builders of versions 1 to 8 leave the pad and reserved fields as they
      // find them.
      buffers_(std::make_unique<std::uint8_t[]>(capacity_ * kMaxDatagramBytes)) {}

void DatagramBatch::lineUp(std::span<const std::uint8_t> datagram, const IpAddress& from,
                           bool twice) {
    for (int copies = twice ? 2 : 1; copies > 0; --copies) {
        datagrams_[out_] = datagram;
        sources_[out_] = from;
        ++out_;
    }
}

Outcome DatagramBatch::fill(DatagramSource& source, std::size_t count, Faults* faults) {
    count = std::min(count, capacity_);
    built_ = 0;
    out_ = 0;
    namesSources_ = source.namesSources();
    Outcome stop;
    while (built_ < count) {
        const std::span<std::uint8_t, kMaxDatagramBytes> buffer(
            buffers_.get() + built_ * kMaxDatagramBytes, kMaxDatagramBytes);
        const IpAddress from = namesSources_ ? source.nextSource() : IpAddress{};
        std::size_t length = 0;
        stop = source.buildOne(buffer, length);
        if (!stop.done()) {
            break;
        }
        ++built_;
        if (faults == nullptr) {
            lineUp(buffer.first(length), from, false);
            continue;
        }
        const Faults::Order order = faults->apply(buffer, length, source, held_.has_value());
        if (order.holdBack) {
            held_ = Held{buffer.first(length), from, order.twice, true};
            continue;
        }
        if (order.send) {
            lineUp(buffer.first(length), from, order.twice);
        }
        if (held_) {
            lineUp(held_->bytes, held_->from, held_->twice);
            held_.reset();
        }
    }
    // A datagram still held waits for the next fill, which builds into the buffers again.
    if (held_ && held_->inBatch) {
        std::uint8_t* const keep = heldBytes_[heldTurn_].data();
        heldTurn_ ^= 1;
        std::memcpy(keep, held_->bytes.data(), held_->bytes.size());
        held_->bytes = std::span<std::uint8_t>(keep, held_->bytes.size());
        held_->inBatch = false;
    }
    return stop;
}

}  // namespace tallyx::pktsynth
