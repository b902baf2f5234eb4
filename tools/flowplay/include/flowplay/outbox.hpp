// The player's datagrams on their way to the receiver: gathered into a batch, then handed to the
// kernel together, in order, with an exact count of what left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tallyx/batch_send.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::flowplay {

class Outbox {
  public:
    // The most datagrams handed over together.
    static constexpr std::size_t kMaxBatch = BatchSender::kMaxBatch;
    // The longest datagram a copy takes: the largest UDP payload of either IP version.
    static constexpr std::size_t kMaxDatagram = 65535;

    // The batch size for bursts of this many datagrams: the burst, up to kMaxBatch; a burst that
    // is not above 0 is never full, and takes kMaxBatch.
    static std::size_t batchFor(int burst);

    // Sends on the socket to the destination, `batch` datagrams at a time (1 to kMaxBatch).
    // Everything it needs is allocated here, so that nothing is allocated per datagram.
    Outbox(int fd, const SocketAddress& destination, std::size_t batch);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Adds a copy of a datagram (at most kMaxDatagram bytes): a source may reuse its buffer, and
    // the kernel copies a batch from one warm buffer far faster than from records spread over
    // the heap (about four times the datagrams per second from a datafile). It leaves from the
    // source address given, or without one from the socket's own address; an outbox's datagrams
    // all have one or none.
    void copy(std::span<const std::uint8_t> datagram, const IpAddress* source);

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == batch_; }

    // Hands the datagrams added since the last flush to the kernel. False when the kernel refused
    // one: those before it went out, it and those after it did not, and the batch is emptied.
    bool flush();

    // Datagrams the kernel took, over the outbox's life.
    std::uint64_t sent() const { return sent_; }
    // After a failed flush: the send's errno, the datagram it refused and that datagram's source
    // address (nullopt without one).
    int error() const { return error_; }
    std::span<const std::uint8_t> refused() const { return refused_; }
    const std::optional<IpAddress>& refusedSource() const { return refusedSource_; }

  private:
    SocketAddress destination_;
    BatchSender sender_;
    std::size_t batch_;
    std::array<std::span<const std::uint8_t>, kMaxBatch> batched_{};
    std::array<IpAddress, kMaxBatch> sources_{};
    bool sourced_ = false;
    std::size_t count_ = 0;
    // Room for a batch of copies, laid end to end; only the pages used are ever touched.
    std::unique_ptr<std::uint8_t[]> copies_;
    std::size_t copied_ = 0;
    std::uint64_t sent_ = 0;
    int error_ = 0;
    std::span<const std::uint8_t> refused_;
    std::optional<IpAddress> refusedSource_;
};

}  // namespace tallyx::flowplay
