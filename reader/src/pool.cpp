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
    if (!slots_) {
        fatalExit("can't allocate buffer: out of memory, exiting");
    }
}

PacketMsg* EntryList::popFront() {
    PacketMsg* entry = slots_[head_];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --count_;
    size_.store(count_, std::memory_order_relaxed);
    return entry;
}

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

PacketPool::PacketPool(const Settings& settings, const Log& log)
    : settings_(settings),
      log_(log),
      entries_(makeEntries(settings)),
      packetPool_(entries_.size()),
      packetsBuffered_(entries_.size()),
      discardedPacket_(settings.maxpacketsize) {
    for (PacketMsg& entry : entries_) {
        packetPool_.pushBack(&entry);
    }
}

void PacketPool::receive(MessageSource& source, int fd, int port, bool& droppingRest) {
    if (droppingRest) {
        // The rest of a message already counted as discarded: read it into the spare and drop.
        Buffer& spare = discardedPacket_.getBuffer();
        const Received r = source.receivePlain(fd, spare.array(), spare.remaining());
        discardedPacket_.clear();
        if (r.count < 0 || (r.endOfRecord && !r.notification)) {
            droppingRest = false;
        }
        return;
    }
    if (!packetPool_.empty()) {
        PacketMsg* entry = packetPool_.popFront();
        Buffer& buffer = entry->getBuffer();
        buffer.clear();
        buffer.position(PacketMsg::kHeaderRoom);
        log_.debug("fetching data from sctp datagram");
        const Received r = source.receiveFull(fd, buffer.array(), buffer.remaining());
        if (r.count >= 0 && !r.notification && !r.endOfRecord) {
            // Longer than an entry: the whole message is dropped, not passed on in pieces.
            packetPool_.pushBack(entry);
            bump(counters_.packetsDiscarded_);
            droppingRest = true;
            warnOversized(r);
        } else if (r.count <= 0) {
            packetPool_.pushBack(entry);
        } else {
            bump(counters_.packetsReceived_);
            buffer.limit(buffer.position() + r.count);
            entry->setLocalPort(port);
            entry->setStreamId(r.streamId);
            entry->setDeviceAddress(r.peer);
            entry->setTimestamp();
            packetsBuffered_.pushBack(entry);
            if (packetsBuffered_.size() > counters_.packetsBufferedHighWaterMark_.load()) {
                counters_.packetsBufferedHighWaterMark_.store(packetsBuffered_.size());
            }
        }
        usageWarningCheck();
        return;
    }
    log_.debug("pool is empty, discarding packet");
    Buffer& spare = discardedPacket_.getBuffer();
    const Received r = source.receivePlain(fd, spare.array(), spare.remaining());
    discardedPacket_.clear();
    bump(counters_.packetsDiscarded_);
    if (r.count >= 0 && !r.notification && !r.endOfRecord) {
        droppingRest = true;  // counted once, here
    }
    if (!poolExhaustedWarningIsActive_) {
        poolExhaustedWarningIsActive_ = true;
        poolUsageWarningIsActive_ = true;
        log_.error("Warning, the packet pool is empty; some packets may be discarded.");
    }
}

void PacketPool::giveBack(PacketMsg* entry) {
    packetPool_.pushBack(entry);
    recoveryCheck();
}

void PacketPool::usageWarningCheck() {
    if (!poolUsageWarningIsActive_ && packetPool_.size() <= settings_.poolUsageWarningNumPackets_) {
        poolUsageWarningIsActive_ = true;
        log_.error("Warning, the packet pool reserve has reached %u percent of %d entries.",
                   settings_.poolUsageWarningPercentEntries_, settings_.packetpoolsize);
    }
}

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

void writeStatsReport(std::FILE* out, const PacketPool& pool, std::time_t now) {
    const TimeText when = ctimeText(now);
    std::fprintf(out, "\n%s%s\n", when.data(), statsCounters(pool, "\n").c_str());
    std::fflush(out);
}

std::string statsCounters(const PacketPool& pool, const char* separator) {
    const Counters& c = pool.counters();
    char text[512];
    std::snprintf(text, sizeof text,
                  "%llu packets received, %llu discarded, %llu forwarded, %llu wants from HUB%s"
                  "%zu/%d pool entries available%s"
                  "%zu queued packets waiting, high water mark=%llu",
                  static_cast<unsigned long long>(c.packetsReceived_.load()),
                  static_cast<unsigned long long>(c.packetsDiscarded_.load()),
                  static_cast<unsigned long long>(c.packetsForwarded_.load()),
                  static_cast<unsigned long long>(c.wantsReceived_.load()), separator,
                  pool.freeEntries(), pool.poolSize(), separator, pool.queuedEntries(),
                  static_cast<unsigned long long>(c.packetsBufferedHighWaterMark_.load()));
    return text;
}

}  // namespace tallyx::ingestd
