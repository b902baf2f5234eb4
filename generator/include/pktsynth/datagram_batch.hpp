// The buffers a run builds its datagrams into before handing them to the kernel together: a fixed
// set, made once when the run starts, each large enough for a datagram of any version.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tallyx/batch_send.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {

// The largest datagram of any version: a version 9 packet.
inline constexpr std::size_t kMaxDatagramBytes = v9::kMaxPacket;

class DatagramBatch {
  public:
    static constexpr std::size_t kMaxBatch = BatchSender::kMaxBatch;

    // Datagrams per batch for bursts of this size: the burst, up to kMaxBatch. A batch never
    // crosses the end of a burst, so a larger one would never fill.
    static std::size_t sizeFor(std::uint32_t burst) {
        return std::clamp<std::size_t>(burst, 1, kMaxBatch);
    }

    // capacity buffers (1 to kMaxBatch), zero-filled: the builders of versions 1 to 8 leave the
    // pad and reserved fields as they find them. Each buffer must then serve one version only
    // (and for version 8 one scheme), as a run does.
    explicit DatagramBatch(std::size_t capacity)
        : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxBatch)),
          buffers_(std::make_unique<std::uint8_t[]>(capacity_ * kMaxDatagramBytes)) {}
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Buffer i, to build a datagram in.
    std::span<std::uint8_t, kMaxDatagramBytes> buffer(std::size_t i) {
        return std::span<std::uint8_t, kMaxDatagramBytes>(buffers_.get() + i * kMaxDatagramBytes,
                                                          kMaxDatagramBytes);
    }
    // Datagram i is the first length bytes of buffer i.
    void setLength(std::size_t i, std::size_t length) {
        datagrams_[i] =
            std::span<const std::uint8_t>(buffers_.get() + i * kMaxDatagramBytes, length);
    }
    // The first n datagrams, in order.
    std::span<const std::span<const std::uint8_t>> datagrams(std::size_t n) const {
        return std::span(datagrams_).first(n);
    }

  private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<std::span<const std::uint8_t>, kMaxBatch> datagrams_{};
};

}  // namespace tallyx::pktsynth
