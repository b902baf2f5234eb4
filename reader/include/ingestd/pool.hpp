// The packet pool: a fixed set of entries, free or queued for the collector, the spare entry that
// drained messages go into when none is free, the pool warnings and the counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ingestd/PacketMsg.hpp"
#include "ingestd/log.hpp"
#include "ingestd/settings.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::ingestd {

// What one read from a listening socket brought.
struct Received {
    int count = 0;  // bytes read; 0 or less: nothing to keep
    int streamId = 0;
    IpAddress peer;
    bool notification = false;
    bool endOfRecord = true;  // false: the message goes on beyond what was read
    // For the start of a notification: +1 when an association came up, -1 when one ended.
    int associationChange = 0;
};

// What the receive step keeps for one listening socket between its reads.
struct ListenerState {
    bool droppingRest = false;    // the rest of a message too long for an entry is to be dropped
    bool inNotification = false;  // the next read is the rest of a notification
    std::uint64_t associations = 0;
};

// Reads one message from a ready listening socket.
class MessageSource {
  public:
    virtual ~MessageSource() = default;
    // With the debug lines; a notification is reported with count 0.
    virtual Received receiveFull(int fd, std::uint8_t* dest, int size) = 0;
    // Silent: for messages that are dropped.
    virtual Received receivePlain(int fd, std::uint8_t* dest, int size) = 0;
};

// A first-in first-out list of entries in fixed storage: taking and returning never allocate, and
// the length can be read from another thread.
class EntryList {
  public:
    explicit EntryList(std::size_t capacity);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return size_.load(std::memory_order_relaxed); }
    PacketMsg* popFront();
    // Aborts when the list is full: an entry was given back twice.
    void pushBack(PacketMsg* entry);

  private:
    std::unique_ptr<PacketMsg*[]> slots_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::atomic<std::size_t> size_{0};
};

// Written by the main thread only; read by the statistics thread at any time.
struct Counters {
    std::atomic<std::uint64_t> packetsReceived_{0};
    std::atomic<std::uint64_t> packetsDiscarded_{0};
    std::atomic<std::uint64_t> packetsForwarded_{0};
    std::atomic<std::uint64_t> wantsReceived_{0};
    std::atomic<std::uint64_t> packetsBufferedHighWaterMark_{0};
    // packetsDiscarded_ by cause: no free entry, or longer than an entry.
    std::atomic<std::uint64_t> discardedPoolEmpty_{0};
    std::atomic<std::uint64_t> discardedTooLong_{0};
    // Open on all listening sockets (a gauge).
    std::atomic<std::uint64_t> associations_{0};
};

// Single-writer increment and decrease: no other thread writes the counters.
inline void bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void lower(std::atomic<std::uint64_t>& gauge, std::uint64_t by) {
    gauge.store(gauge.load(std::memory_order_relaxed) - by, std::memory_order_relaxed);
}

class PacketPool {
  public:
    // Creates every entry and the spare one (the process ends when memory runs out).
    PacketPool(const Settings& settings, const Log& log);
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // The receive step for a readable listening socket: reads exactly one message, or one piece
    // of one, and keeps the socket's state in `listener`.
    void receive(MessageSource& source, int fd, int port, ListenerState& listener);

    bool hasQueued() const { return !packetsBuffered_.empty(); }
    // The oldest queued entry; only when one is queued.
    PacketMsg* takeOldest() { return packetsBuffered_.popFront(); }
    // An entry the collector was sent (or that failed to go) is free again; then the recovery
    // check runs.
    void giveBack(PacketMsg* entry);
    // Free again, without the recovery check (the daemon is about to end).
    void putBack(PacketMsg* entry) { packetPool_.pushBack(entry); }

    std::size_t freeEntries() const { return packetPool_.size(); }
    std::size_t queuedEntries() const { return packetsBuffered_.size(); }
    std::int32_t poolSize() const { return settings_.packetpoolsize; }

    Counters& counters() { return counters_; }
    const Counters& counters() const { return counters_; }

  private:
    void usageWarningCheck();
    void recoveryCheck();
    void warnOversized(const Received& r) const;
    void noteNotification(const Received& r, ListenerState& listener);

    const Settings& settings_;
    const Log& log_;
    std::vector<PacketMsg> entries_;
    EntryList packetPool_;
    EntryList packetsBuffered_;
    PacketMsg discardedPacket_;
    Counters counters_;
    bool poolUsageWarningIsActive_ = false;
    bool poolExhaustedWarningIsActive_ = false;
};

// One reading of the counters and the pool, for a statistics report and what goes with it. The
// figures are read one by one while the main thread goes on: they need not agree with each other.
struct StatsFigures {
    std::uint64_t received = 0;
    std::uint64_t discarded = 0;
    std::uint64_t discardedPoolEmpty = 0;
    std::uint64_t discardedTooLong = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t wants = 0;
    std::uint64_t highWaterMark = 0;
    std::uint64_t associations = 0;
    std::size_t free = 0;
    std::size_t queued = 0;
    std::int32_t poolSize = 0;
};
StatsFigures statsFigures(const PacketPool& pool);

// The five lines of one statistics report (no time prefix), written and flushed at once.
void writeStatsReport(std::FILE* out, const StatsFigures& figures, std::time_t now);

// The three counter lines of a statistics report without their newlines, joined by the separator.
std::string statsCounters(const StatsFigures& figures, const char* separator);

}  // namespace tallyx::ingestd
