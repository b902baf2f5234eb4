// Batches of datagrams for the kernel.
#include "flowplay/outbox.hpp"

#include <algorithm>
#include <cstring>

namespace tallyx::flowplay {

// The batch is at most one burst, so a burst can be handed over whole. For example, 10 gives 10, 0
// or a negative burst gives kMaxBatch, and a burst above kMaxBatch is capped.
std::size_t Outbox::batchFor(int burst) {
    return burst > 0 ? std::min(kMaxBatch, static_cast<std::size_t>(burst)) : kMaxBatch;
}

// The sender gets the member copy of the destination, not the argument. The copy buffer holds
// `batch_` slots of kMaxDatagram bytes, left uninitialised.
Outbox::Outbox(int fd, const SocketAddress& destination, std::size_t batch)
    : destination_(destination),
      sender_(fd, destination_.get(), destination_.length),
      batch_(std::clamp<std::size_t>(batch, 1, kMaxBatch)),
      copies_(std::make_unique_for_overwrite<std::uint8_t[]>(batch_ * kMaxDatagram)) {}

// Copies are packed end to end, and a datagram longer than kMaxDatagram is cut to that size, so
// the buffer fits as long as the batch is flushed once it is full. memcpy is skipped for an empty
// datagram.
void Outbox::copy(std::span<const std::uint8_t> datagram, const IpAddress* source) {
    const std::size_t n = std::min(datagram.size(), kMaxDatagram);
    std::uint8_t* at = copies_.get() + copied_;
    if (n != 0) {
        std::memcpy(at, datagram.data(), n);
    }
    copied_ += n;
    if (source != nullptr) {
        sources_[count_] = *source;
        sourced_ = true;
    }
    batched_[count_++] = {at, n};
}

// On failure, r.sent indexes the first refused datagram. With 8 batched and 5 taken, sent_ grows
// by 5 and batched_[5] is kept, with its source. The counts reset either way, so refused_ points
// into bytes that the next copy overwrites.
bool Outbox::flush() {
    const std::span<const IpAddress> sources =
        sourced_ ? std::span<const IpAddress>(sources_).first(count_)
                 : std::span<const IpAddress>();
    const BatchSender::Result r = sender_.send(std::span(batched_).first(count_), sources);
    sent_ += r.sent;
    const bool whole = r.error == 0;
    if (!whole) {
        error_ = r.error;
        refused_ = batched_[r.sent];
        refusedSource_ = sourced_ ? std::optional(sources_[r.sent]) : std::nullopt;
    }
    count_ = 0;
    copied_ = 0;
    return whole;
}

}  // namespace tallyx::flowplay
