// The packet pool: entries taken and returned, the warnings with their hysteresis, the drops into
// the spare entry, messages too long for an entry, and the statistics report.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/settings.hpp"

namespace tallyx::ingestd {
namespace {

using test::CapturedLog;
using test::ScriptedSource;
using Lines = std::vector<std::string>;

Settings settingsFor(int pool, int warn = 15, int cancel = 50, int maxPacketSize = 100) {
    const std::string p = std::to_string(pool), w = std::to_string(warn),
                      c = std::to_string(cancel), m = std::to_string(maxPacketSize);
    const char* argv[] = {"ingestd", "-forwardingport",   "1",       "-udpsocketbufsize",
                          "1",       "-packetpoolsize",   p.c_str(), "-maxpacketsize",
                          m.c_str(), "-poolusagewarnpct", w.c_str(), "-cancelpoolusagewarnpct",
                          c.c_str()};
    return *parseArgs(13, argv);
}

class PoolTest : public testing::Test {
  protected:
    void make(const Settings& s) {
        settings_ = s;
        pool_.emplace(settings_, log_.log());
    }
    void step() {
        pool_->receive(source_, 5, 2055, listener_);
        EXPECT_EQ(pool_->freeEntries() + pool_->queuedEntries(),
                  static_cast<std::size_t>(settings_.packetpoolsize));
    }
    void receive(int times = 1) {
        for (int i = 0; i < times; ++i) {
            source_.message({1, 2, 3});
            step();
        }
    }
    void forward(int times = 1) {
        for (int i = 0; i < times; ++i) {
            pool_->giveBack(pool_->takeOldest());
        }
    }
    std::uint64_t received() const { return pool_->counters().packetsReceived_.load(); }
    std::uint64_t discarded() const { return pool_->counters().packetsDiscarded_.load(); }

    Settings settings_;
    CapturedLog log_;
    ScriptedSource source_;
    std::optional<PacketPool> pool_;
    ListenerState listener_;
};

TEST_F(PoolTest, UsageWarningAndRecoveryComeAtTheirLevels) {
    struct Case {
        int pool, warn, cancel;
        int warnedAfterReceive;  // the receive that brings the usage warning
        int freeAtRecovery;      // free entries after the forward that recovers; 0: never
    };
    const Case cases[] = {
        {1000, 15, 50, 850, 501},  // at most 150 free; then more than 500 free again
        {10, 15, 50, 9, 6},        // level 1 entry
        {10, 0, 50, 10, 6},        // only an empty pool warns
        {10, 100, 100, 1, 0},      // warns at once, never cancelled
        {10, 50, 50, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pool << " " << c.warn << " " << c.cancel);
        CapturedLog log;
        Settings s = settingsFor(c.pool, c.warn, c.cancel);
        PacketPool pool(s, log.log());
        ListenerState listener;
        int warnedAt = 0;
        for (int i = 1; i <= c.pool; ++i) {
            source_.message({7});
            pool.receive(source_, 5, 2055, listener);
            if (warnedAt == 0 && !log.errLines().empty()) {
                warnedAt = i;
            }
        }
        EXPECT_EQ(warnedAt, c.warnedAfterReceive);
        const std::string warning = "Warning, the packet pool reserve has reached " +
                                    std::to_string(c.warn) + " percent of " +
                                    std::to_string(c.pool) + " entries.";
        EXPECT_EQ(log.errLines(), Lines{warning});
        int recoveredAt = 0;
        for (int i = 1; i <= c.pool; ++i) {
            pool.giveBack(pool.takeOldest());
            if (recoveredAt == 0 && !log.outLines().empty()) {
                recoveredAt = static_cast<int>(pool.freeEntries());
            }
        }
        EXPECT_EQ(recoveredAt, c.freeAtRecovery);
        if (c.freeAtRecovery != 0) {
            EXPECT_EQ(log.outLines(), Lines{"The packet pool reserve has recovered to " +
                                            std::to_string(c.cancel) + " percent."});
        }
    }
}

TEST_F(PoolTest, PoolOfZeroDiscardsEveryMessageAndNeverRecovers) {
    make(settingsFor(0));
    receive(3);
    EXPECT_EQ(received(), 0u);
    EXPECT_EQ(discarded(), 3u);
    EXPECT_EQ(source_.plainCalls, 3);
    EXPECT_EQ(log_.errLines(),
              Lines{"Warning, the packet pool is empty; some packets may be discarded."});
    EXPECT_TRUE(log_.outLines().empty());
    EXPECT_FALSE(pool_->hasQueued());
}

TEST_F(PoolTest, EachDropEpisodeWarnsOnceAndRecoveryShowsTheRunningTotal) {
    make(settingsFor(2));  // levels: 0 and 1 entries
    receive(2);            // leaves the pool empty: usage warning
    receive(2);            // two drops, one pool-empty warning
    EXPECT_EQ(log_.errLines(),
              (Lines{"Warning, the packet pool reserve has reached 15 percent of 2 entries.",
                     "Warning, the packet pool is empty; some packets may be discarded."}));
    forward();
    EXPECT_TRUE(log_.outLines().empty());  // 1 free is not more than 1
    forward();
    EXPECT_EQ(log_.outLines(),
              (Lines{"The packet pool reserve has recovered to 50 percent.",
                     "Total number of packets discarded due to insufficient pool entries: 2"}));
    receive(3);  // empty again, one drop
    forward(2);
    const Lines err = log_.errLines();
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(err[3], "Warning, the packet pool is empty; some packets may be discarded.");
    const Lines out = log_.outLines();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], "Total number of packets discarded due to insufficient pool entries: 3");
}

TEST_F(PoolTest, NotificationsAndFailedReadsCountOnlyWhenThePoolIsEmpty) {
    make(settingsFor(2, 0, 50));
    source_.notification();
    step();
    source_.failure();
    step();
    EXPECT_EQ(received() + discarded(), 0u);
    EXPECT_EQ(pool_->freeEntries(), 2u);
    // The entry read into went to the back of the pool: the next read uses the other one.
    ASSERT_EQ(source_.fullDestinations.size(), 2u);
    EXPECT_NE(source_.fullDestinations[0], source_.fullDestinations[1]);
    receive(2);
    source_.notification();
    step();
    source_.failure();
    step();
    EXPECT_EQ(received(), 2u);
    EXPECT_EQ(discarded(), 2u);
}

// Associations are counted from their notifications wherever these are read, each once though it
// come in pieces, and never below none.
TEST_F(PoolTest, AssociationsAreCountedFromTheirNotifications) {
    make(settingsFor(1, 0, 0));
    const auto associations = [&] { return pool_->counters().associations_.load(); };
    source_.notification(+1);  // into an entry
    step();
    source_.notification(+1, false);  // one in two pieces: only the first says what it is
    source_.notification(-1, true);
    step();
    step();
    EXPECT_EQ(associations(), 2u);
    EXPECT_EQ(listener_.associations, 2u);
    receive(1);                // the pool is empty from now on
    source_.notification(-1);  // into the spare entry
    step();
    EXPECT_EQ(associations(), 1u);
    source_.notification(0);  // a shutdown event, say
    source_.notification(-1);
    source_.notification(-1);  // one end more than there were starts
    for (int i = 0; i < 3; ++i) {
        step();
    }
    EXPECT_EQ(associations(), 0u);
    EXPECT_EQ(listener_.associations, 0u);
}

TEST_F(PoolTest, QueuedMessagesKeepTheirDetailsAndComeOutOldestFirst) {
    make(settingsFor(4));
    source_.message({1}, 3);
    step();
    source_.message({2, 2}, 7);
    step();
    PacketMsg* first = pool_->takeOldest();
    EXPECT_EQ(first->getBuffer().limit(), 37);
    EXPECT_EQ(first->getBuffer().array()[0], 1);
    EXPECT_EQ(first->streamId(), 3);
    EXPECT_EQ(first->localPort(), 2055);
    EXPECT_EQ(first->deviceAddress(), *IpAddress::parse("10.1.2.3"));
    EXPECT_GT(first->timestampMillis(), 0u);
    pool_->giveBack(first);
    EXPECT_EQ(pool_->takeOldest()->streamId(), 7);
}

TEST_F(PoolTest, AFullPoolKeepsItsOrderAllTheWayRoundTheRingSeveralTimes) {
    // Full, then taken and added two at a time, five times round both rings: each turn starts at
    // a later slot, so every slot is the one that wraps in turn. The two taken go back in the
    // other order, so that the entries do not always come round in the order of the slots (a
    // slot left stale would then still hold the right entry). The stream id tells each message
    // apart. Four entries: a slot written one past a ring's end stays inside what the allocator
    // handed out, so the order check, not a heap check, tells of it.
    constexpr int kSize = 4;
    make(settingsFor(kSize));
    int added = 0;
    const auto add = [&] {
        source_.message({static_cast<std::uint8_t>(added)}, added);
        step();
        ++added;
    };
    for (int i = 0; i < kSize; ++i) {
        add();
    }
    ASSERT_EQ(pool_->freeEntries(), 0u);
    int taken = 0;
    const auto takeOldest = [&] {
        PacketMsg* oldest = pool_->takeOldest();
        EXPECT_EQ(oldest->streamId(), taken) << "out of order";
        EXPECT_EQ(oldest->getBuffer().array()[0], static_cast<std::uint8_t>(taken));
        ++taken;
        return oldest;
    };
    for (int round = 0; round < 5 * kSize / 2; ++round) {
        PacketMsg* first = takeOldest();
        PacketMsg* second = takeOldest();
        ASSERT_NE(first, second);
        pool_->giveBack(second);
        pool_->giveBack(first);
        add();
        add();
        ASSERT_EQ(pool_->queuedEntries(), static_cast<std::size_t>(kSize));
    }
    std::vector<PacketMsg*> inHand;
    while (taken < added) {
        inHand.push_back(takeOldest());
    }
    std::sort(inHand.begin(), inHand.end());
    EXPECT_EQ(std::adjacent_find(inHand.begin(), inHand.end()), inHand.end()) << "an entry twice";
    for (PacketMsg* entry : inHand) {
        pool_->giveBack(entry);
    }
    EXPECT_EQ(pool_->freeEntries(), static_cast<std::size_t>(kSize));
}

TEST_F(PoolTest, HighWaterMarkNeverDecreases) {
    make(settingsFor(5));
    const auto mark = [&] { return pool_->counters().packetsBufferedHighWaterMark_.load(); };
    receive(3);
    EXPECT_EQ(mark(), 3u);
    forward(2);
    receive(1);
    EXPECT_EQ(mark(), 3u);
    receive(3);
    EXPECT_EQ(mark(), 5u);
    forward(5);
    EXPECT_EQ(mark(), 5u);
}

TEST_F(PoolTest, MessageLongerThanAnEntryIsDroppedWholeAndCountedOnce) {
    make(settingsFor(3, 15, 50, 100));
    source_.piece(100, false);  // the first piece fills an entry
    step();
    EXPECT_TRUE(listener_.droppingRest);
    source_.piece(136, false);  // the rest goes into the spare entry
    source_.notification();     // an event in between does not end the message
    source_.piece(20, true);
    step();
    step();
    EXPECT_TRUE(listener_.droppingRest);
    step();
    EXPECT_FALSE(listener_.droppingRest);
    EXPECT_EQ(source_.plainCalls, 3);
    EXPECT_EQ(received(), 0u);
    EXPECT_EQ(discarded(), 1u);
    EXPECT_EQ(pool_->counters().discardedTooLong_.load(), 1u);
    EXPECT_EQ(pool_->counters().discardedPoolEmpty_.load(), 0u);
    EXPECT_EQ(pool_->freeEntries(), 3u);
    EXPECT_EQ(log_.errLines(),
              Lines{"warning, discarding a message longer than 100 bytes from 10.1.2.3"});
    receive(1);  // the next message is kept as usual
    EXPECT_EQ(received(), 1u);
    EXPECT_EQ(pool_->takeOldest()->getBuffer().limit(), 39);
}

TEST_F(PoolTest, LongMessageWhileThePoolIsEmptyCountsOnce) {
    make(settingsFor(1, 0, 0, 100));
    receive(1);
    source_.piece(136, false);
    step();
    source_.piece(50, true);
    step();
    EXPECT_EQ(discarded(), 1u);
    EXPECT_FALSE(listener_.droppingRest);
    receive(1);
    EXPECT_EQ(discarded(), 2u);
    // Both met an empty pool, which is their cause, however long they were.
    EXPECT_EQ(pool_->counters().discardedPoolEmpty_.load(), 2u);
    EXPECT_EQ(pool_->counters().discardedTooLong_.load(), 0u);
}

TEST_F(PoolTest, EntriesWithoutRoomDropEveryMessageInsteadOfRereadingIt) {
    make(settingsFor(2, 15, 50, 0));
    source_.piece(0, false);  // nothing fits in 0 bytes
    step();
    source_.piece(36, false);
    step();
    source_.piece(4, true);
    step();
    EXPECT_EQ(discarded(), 1u);
    EXPECT_FALSE(listener_.droppingRest);
    EXPECT_EQ(pool_->freeEntries(), 2u);
}

TEST_F(PoolTest, StatisticsReportShowsTheCountersAndTheQueue) {
    make(settingsFor(1000));
    receive(5);
    pool_->counters().wantsReceived_ = 9;
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const std::time_t now = 1136073600;
    writeStatsReport(out, statsFigures(*pool_), now);
    std::fclose(out);
    char when[32];
    ctime_r(&now, when);
    EXPECT_EQ(std::string(text, size), std::string("\n") + when +
                                           "5 packets received, 0 discarded, 0 forwarded, 9 "
                                           "wants from HUB\n"
                                           "995/1000 pool entries available\n"
                                           "5 queued packets waiting, high water mark=5\n");
    std::free(text);
}

}  // namespace
}  // namespace tallyx::ingestd
