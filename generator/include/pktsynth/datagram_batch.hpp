// The datagrams a run builds ahead before handing them on together: a fixed set of buffers, made
// once when the run starts, each large enough for a datagram of any version.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pktsynth/datagram_source.hpp"
#include "pktsynth/outcome.hpp"
#include "tallyx/batch_send.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::pktsynth {

class DatagramBatch {
  public:
    static constexpr std::size_t kMaxBatch = BatchSender::kMaxBatch;

    // Datagrams per batch for bursts of this size: the burst, up to kMaxBatch. A batch never
    // crosses the end of a burst, so a larger one would never fill.
    static std::size_t sizeFor(std::uint32_t burst) {
        return std::clamp<std::size_t>(burst, 1, kMaxBatch);
    }

    // capacity buffers (1 to kMaxBatch), zero-filled, each to serve one run only.
    explicit DatagramBatch(std::size_t capacity);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Builds the next count datagrams of the source (at most the capacity) into the batch, in
    // order. The first that cannot be built stops the rest with its error; those built before it
    // stay in the batch.
    Outcome fill(DatagramSource& source, std::size_t count);
    // The datagrams of the last fill, in order.
    std::span<const std::span<const std::uint8_t>> datagrams() const {
        return std::span(datagrams_).first(built_);
    }
    // The source address of each of them, when the source names them; empty otherwise.
    std::span<const IpAddress> sources() const {
        return std::span(sources_).first(namesSources_ ? built_ : 0);
    }

  private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<std::span<const std::uint8_t>, kMaxBatch> datagrams_{};
    std::array<IpAddress, kMaxBatch> sources_{};
    std::size_t built_ = 0;
    bool namesSources_ = false;
};

}  // namespace tallyx::pktsynth
