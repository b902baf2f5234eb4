// The packet pool, the receive step into it, its warnings and the statistics report.
#include "ingestd/pool.hpp"

#include <cstdlib>
#include <new>

#include "tallyx/time_text.hpp"

namespace tallyx::ingestd {

// The slots are written once here, so that their memory is resident from start-up on rather than
// taken page by page the first time the queue grows that long.
EntryList::EntryList(std::size_t capacity)
    : slots_(new (std::nothrow) PacketMsg*[capacity]()), capacity_(capacity) {
    // With std::nothrow the array new yields null instead of throwing, so a shortage ends the
    // process here; the empty parentheses value-initialise every slot to null.
    if (!slots_) {
        fatalExit("can't allocate buffer: out of memory, exiting");
    }
}

// Takes the entry at head_ and advances head_ with wraparound: with capacity 4 and head_ 3, head_
// becomes 0. count_ is not checked, so callers must test empty() first, as receive does. size_ is
// an atomic copy of count_, published with a relaxed store so it can be read without other
// synchronisation, but with no ordering against the slots.
PacketMsg* EntryList::popFront() {
    PacketMsg* entry = slots_[head_];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --count_;
    size_.store(count_, std::memory_order_relaxed);
    return entry;
}

// A full ring aborts the process rather than overwrite an entry. The tail is head_ + count_ folded
// once into range: capacity 4, head_ 3 and count_ 2 give slot 1. One fold is enough because both
// head_ and count_ are below capacity_ here.
void EntryList::pushBack(PacketMsg* entry) {
    if (count_ == capacity_) {
        std::abort();
    }
    const std::size_t tail =
        head_ + count_ < capacity_ ? head_ + count_ : head_ + count_ - capacity_;
    slots_[tail] = entry;
    ++count_;
    size_.store(count_, std::memory_order_relaxed);
}

namespace {

// Builds every entry up front, each sized by maxpacketsize. A failed reserve ends the process with
// the same message as a failed ring, and reserving first avoids reallocations while filling. An
// exception from emplace_back is not caught here. A pool size of 0 gives an empty vector.
std::vector<PacketMsg> makeEntries(const Settings& settings) {
    std::vector<PacketMsg> entries;
    try {
        entries.reserve(static_cast<std::size_t>(settings.packetpoolsize));
    } catch (const std::bad_alloc&) {
        fatalExit("can't allocate buffer: out of memory, exiting");
    }
    for (std::int32_t i = 0; i < settings.packetpoolsize; ++i) {
        entries.emplace_back(settings.maxpacketsize);
    }
    return entries;
}

}  // namespace

// Both rings are sized from entries_.size(), so entries_ must be initialised before them. Because
// each ring can hold the whole pool, an entry can always be queued in either one. discardedPacket_
// is a separate spare of the same size that receives every message being dropped.
PacketPool::PacketPool(const Settings& settings, const Log& log)
    : settings_(settings),
      log_(log),
      entries_(makeEntries(settings)),
      packetPool_(entries_.size()),
      packetsBuffered_(entries_.size()),
      discardedPacket_(settings.maxpacketsize) {
    // The pointers are taken only after the vector is complete, so no later growth of entries_ in
    // this constructor can move the entries.
    for (PacketMsg& entry : entries_) {
        packetPool_.pushBack(&entry);
    }
}

// Reads one message, or one piece of one, from fd into one of three places. The spare receives the
// rest of a message already being dropped. A free entry receives a normal message, and that entry
// then goes to the buffered queue. The spare is used again when no entry is free. droppingRest
// lives in the per-socket listener state, so dropping on one socket does not affect another.
void PacketPool::receive(MessageSource& source, int fd, int port, ListenerState& listener) {
    bool& droppingRest = listener.droppingRest;
    if (droppingRest) {
        // The rest of a message already counted as discarded: read it into the spare and drop.
        Buffer& spare = discardedPacket_.getBuffer();
        const Received r = source.receivePlain(fd, spare.array(), spare.remaining());
        discardedPacket_.clear();
        noteNotification(r, listener);
        // Dropping ends on a read error or on the last piece of a data message. An end-of-record
        // on a notification only ends that notification, so the data message still has pieces to
        // come.
        if (r.count < 0 || (r.endOfRecord && !r.notification)) {
            droppingRest = false;
        }
        return;
    }
    if (!packetPool_.empty()) {
        PacketMsg* entry = packetPool_.popFront();
        Buffer& buffer = entry->getBuffer();
        buffer.clear();
        // The data lands kHeaderRoom bytes into the buffer, leaving that space free in front of
        // it; remaining() is then the room after that offset.
        buffer.position(PacketMsg::kHeaderRoom);
        log_.debug("fetching data from sctp datagram");
        const Received r = source.receiveFull(fd, buffer.array(), buffer.remaining());
        noteNotification(r, listener);
        // A data read without end-of-record means the message did not fit in the room left, so
        // only its first piece is here. Notifications come back from receiveFull with count 0 but
        // keep their flag, so they fall to the next branch instead.
        if (r.count >= 0 && !r.notification && !r.endOfRecord) {
            // Longer than an entry: the whole message is dropped, not passed on in pieces.
            packetPool_.pushBack(entry);
            bump(counters_.packetsDiscarded_);
            bump(counters_.discardedTooLong_);
            droppingRest = true;
            warnOversized(r);
        } else if (r.count <= 0) {
            packetPool_.pushBack(entry);
        } else {
            bump(counters_.packetsReceived_);
            // The limit ends the readable data after the bytes just read: 200 bytes read gives a
            // limit of kHeaderRoom + 200.
            buffer.limit(buffer.position() + r.count);
            entry->setLocalPort(port);
            entry->setStreamId(r.streamId);
            entry->setDeviceAddress(r.peer);
            entry->setTimestamp();
            packetsBuffered_.pushBack(entry);
            // The mark is updated with a separate load and store, not a compare-exchange, so it is
            // exact only while this method is its single writer.
            if (packetsBuffered_.size() > counters_.packetsBufferedHighWaterMark_.load()) {
                counters_.packetsBufferedHighWaterMark_.store(packetsBuffered_.size());
            }
        }
        // Runs after every use of an entry, including one returned at once, because earlier pops
        // may already have taken the free count down to the warning level.
        usageWarningCheck();
        return;
    }
    log_.debug("pool is empty, discarding packet");
    Buffer& spare = discardedPacket_.getBuffer();
    const Received r = source.receivePlain(fd, spare.array(), spare.remaining());
    discardedPacket_.clear();
    noteNotification(r, listener);
    bump(counters_.packetsDiscarded_);
    bump(counters_.discardedPoolEmpty_);
    // Only the first piece of a message is counted. Later pieces go through the droppingRest
    // branch at the top, which counts nothing.
    if (r.count >= 0 && !r.notification && !r.endOfRecord) {
        droppingRest = true;  // counted once, here
    }
    // Both warnings are raised together because recoveryCheck acts only while the usage warning is
    // active. That lets it later clear the exhausted warning as well and log the discard total.
    if (!poolExhaustedWarningIsActive_) {
        poolExhaustedWarningIsActive_ = true;
        poolUsageWarningIsActive_ = true;
        log_.error("Warning, the packet pool is empty; some packets may be discarded.");
    }
}

// Counts the associations of the socket from their notifications, each once: a notification too
// long for the room it was read into comes in pieces, and only its first piece says what it is.
void PacketPool::noteNotification(const Received& r, ListenerState& listener) {
    if (!r.notification) {
        return;
    }
    // inNotification is true between the first and last pieces of one notification, so only a
    // first piece is examined. A down-count never takes the socket's count below zero.
    if (!listener.inNotification && r.associationChange > 0) {
        ++listener.associations;
        bump(counters_.associations_);
    } else if (!listener.inNotification && r.associationChange < 0 && listener.associations > 0) {
        --listener.associations;
        lower(counters_.associations_, 1);
    }
    // A notification that fit in one read has endOfRecord set, so it leaves inNotification false.
    listener.inNotification = !r.endOfRecord;
}

// Returned entries are the only thing that raises the free count above its earlier level, so the
// recovery check runs here.
void PacketPool::giveBack(PacketMsg* entry) {
    packetPool_.pushBack(entry);
    recoveryCheck();
}

// Fires once when free entries fall to or below poolUsageWarningNumPackets_, and not again until
// recoveryCheck clears it. Example: a pool of 1000 at 10 percent warns when 100 or fewer entries
// are free.
void PacketPool::usageWarningCheck() {
    if (!poolUsageWarningIsActive_ && packetPool_.size() <= settings_.poolUsageWarningNumPackets_) {
        poolUsageWarningIsActive_ = true;
        log_.error("Warning, the packet pool reserve has reached %u percent of %d entries.",
                   settings_.poolUsageWarningPercentEntries_, settings_.packetpoolsize);
    }
}

// Hysteresis: the warning clears only when free entries rise above the cancel count, which
// parseArgs keeps at or above the warning count. With 10 and 20 percent of 1000, it warns at 100
// free and clears at 201. The discard total includes oversized messages as well as pool-empty
// drops.
void PacketPool::recoveryCheck() {
    if (!poolUsageWarningIsActive_ ||
        packetPool_.size() <= settings_.cancelPoolUsageWarningNumPackets_) {
        return;
    }
    poolUsageWarningIsActive_ = false;
    log_.info("The packet pool reserve has recovered to %u percent.",
              settings_.cancelPoolUsageWarningPercentEntries_);
    if (poolExhaustedWarningIsActive_) {
        poolExhaustedWarningIsActive_ = false;
        log_.info("Total number of packets discarded due to insufficient pool entries: %llu",
                  static_cast<unsigned long long>(counters_.packetsDiscarded_.load()));
    }
}

void PacketPool::warnOversized(const Received& r) const {
    log_.error("warning, discarding a message longer than %d bytes from %s",
               settings_.maxpacketsize, addressText(r.peer).data());
}

// Each counter is loaded on its own, so the figures are not one atomic snapshot and may disagree
// slightly while packets are flowing.
StatsFigures statsFigures(const PacketPool& pool) {
    const Counters& c = pool.counters();
    StatsFigures f;
    f.received = c.packetsReceived_.load();
    f.discarded = c.packetsDiscarded_.load();
    f.discardedPoolEmpty = c.discardedPoolEmpty_.load();
    f.discardedTooLong = c.discardedTooLong_.load();
    f.forwarded = c.packetsForwarded_.load();
    f.wants = c.wantsReceived_.load();
    f.highWaterMark = c.packetsBufferedHighWaterMark_.load();
    f.associations = c.associations_.load();
    f.free = pool.freeEntries();
    f.queued = pool.queuedEntries();
    f.poolSize = pool.poolSize();
    return f;
}

void writeStatsReport(std::FILE* out, const StatsFigures& figures, std::time_t now) {
    const TimeText when = ctimeText(now);
    // A newline separator puts the counters on separate lines; notifyStatus builds the same text
    // joined with "; " instead.
    std::fprintf(out, "\n%s%s\n", when.data(), statsCounters(figures, "\n").c_str());
    std::fflush(out);
}

std::string statsCounters(const StatsFigures& f, const char* separator) {
    // Even with every 64-bit figure at its widest, the text fits well within 512 bytes for short
    // separators; snprintf truncates rather than overflows.
    char text[512];
    std::snprintf(text, sizeof text,
                  "%llu packets received, %llu discarded, %llu forwarded, %llu wants from HUB%s"
                  "%zu/%d pool entries available%s"
                  "%zu queued packets waiting, high water mark=%llu",
                  static_cast<unsigned long long>(f.received),
                  static_cast<unsigned long long>(f.discarded),
                  static_cast<unsigned long long>(f.forwarded),
                  static_cast<unsigned long long>(f.wants), separator, f.free, f.poolSize,
                  separator, f.queued, static_cast<unsigned long long>(f.highWaterMark));
    return text;
}

}  // namespace tallyx::ingestd
