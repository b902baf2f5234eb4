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
};

// Single-writer increment: no other thread writes the counters.
inline void bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

class PacketPool {
  public:
    // Creates every entry and the spare one (the process ends when memory runs out).
    PacketPool(const Settings& settings, const Log& log);
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // The receive step for a readable listening socket: reads exactly one message, or one piece
    // of one. `droppingRest` belongs to the socket: set while the rest of a message that was too
    // long for an entry is still to be read and dropped.
    void receive(MessageSource& source, int fd, int port, bool& droppingRest);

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

// The five lines of one statistics report (no time prefix), written and flushed at once.
void writeStatsReport(std::FILE* out, const PacketPool& pool, std::time_t now);

// The three counter lines of a statistics report without their newlines, joined by the separator.
std::string statsCounters(const PacketPool& pool, const char* separator);

}  // namespace tallyx::ingestd
