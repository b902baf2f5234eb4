// The datagrams a run builds ahead before handing them on together: a fixed set of buffers, made
// once when the run starts, each large enough for a datagram of any version, and the order in
// which the datagrams go out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "pktsynth/datagram_source.hpp"
#include "pktsynth/faults.hpp"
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
    // order, and lines them up to go out, with the faults of the run applied if any. The first
    // that cannot be built stops the rest with its error; those built before it stay in the
    // batch.
    Outcome fill(DatagramSource& source, std::size_t count, Faults* faults = nullptr);
    // Datagrams the last fill built: the run's count.
    std::size_t built() const { return built_; }
    // The datagrams that go out, in order: without faults those the last fill built.
    std::span<const std::span<const std::uint8_t>> datagrams() const {
        return std::span(datagrams_).first(out_);
    }
    // The source address of each of them, when the source names them; empty otherwise.
    std::span<const IpAddress> sources() const {
        return std::span(sources_).first(namesSources_ ? out_ : 0);
    }

  private:
    // A datagram that swap holds back until the next one has gone out.
    struct Held {
        std::span<std::uint8_t> bytes;
        IpAddress from;
        bool twice = false;
        bool inBatch = true;  // in one of the batch's buffers
    };

    void lineUp(std::span<const std::uint8_t> datagram, const IpAddress& from, bool twice);

    // Every datagram built goes out at most twice (dup), and a held one after the next.
    static constexpr std::size_t kMaxOut = 2 * kMaxBatch + 2;

    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<std::span<const std::uint8_t>, kMaxOut> datagrams_{};
    std::array<IpAddress, kMaxOut> sources_{};
    std::size_t built_ = 0;
    std::size_t out_ = 0;
    bool namesSources_ = false;
    std::optional<Held> held_;
    // A held datagram that waits past the end of a batch moves here, as the batch's buffers are
    // built again; two, taken in turn, as the one of the last batch may still be lined up.
    std::array<std::array<std::uint8_t, kMaxDatagramBytes>, 2> heldBytes_{};
    std::size_t heldTurn_ = 0;
};

}  // namespace tallyx::pktsynth
