// The collector link: requests read whole however they arrive, every way the link ends, and
// packets sent whole even when the socket takes them in parts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "ingestd/hub.hpp"
#include "ingestd/settings.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/collector_link.hpp"

namespace tallyx::ingestd {
namespace {

using test::CapturedLog;
using test::FakeOps;
using test::ScriptedChannel;
using test::ScriptedSource;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Builds a port update: code byte 1, the count as a 32-bit number, then each port as a 32-bit
// number, so the size is 1 + 4 * (1 + n); two ports give 13 bytes. The count is written
// independently of the list, so a case can give a count that disagrees with it, such as -4 with no
// ports.
Bytes portUpdate(std::int32_t count, const std::vector<std::int32_t>& ports) {
    Bytes b(1 + 4 * (1 + ports.size()));
    tallyx::ByteWriter w(b);
    w.u8(1);
    w.u32(static_cast<std::uint32_t>(count));
    for (const std::int32_t p : ports) {
        w.u32(static_cast<std::uint32_t>(p));
    }
    return b;
}

// Cuts the bytes into chunks of the given size, as separate segments would deliver them.
std::deque<Bytes> chunks(const Bytes& bytes, std::size_t size) {
    std::deque<Bytes> out;
    // The last chunk may be shorter: 13 bytes in chunks of 3 give four chunks of 3 and one of 1. A
    // size above the length gives a single chunk. Empty input gives no chunks, which the channel
    // reports as a closed link.
    for (std::size_t i = 0; i < bytes.size(); i += size) {
        out.emplace_back(bytes.begin() + static_cast<long>(i),
                         bytes.begin() + static_cast<long>(std::min(bytes.size(), i + size)));
    }
    return out;
}

class HubTest : public testing::Test {
  protected:
    // The ports get a receive buffer size of 1000 and share the counters with the hub. The hub
    // socket is set to 3 before any request is handled.
    HubTest() : ports_(ops_, log_.log(), 1000, counters_), hub_(channel_, log_.log(), counters_) {
        ports_.setHubSocket(3);
    }

    // Debug logging is on because the wants test expects one "message from hub" line in the out
    // stream for each request.
    CapturedLog log_{true};
    FakeOps ops_;
    Counters counters_;
    ListeningPorts ports_;
    ScriptedChannel channel_;
    Hub hub_;
};

TEST_F(HubTest, WantsRequestsSetOneFlagAndAreEachCounted) {
    // One chunk holding three zero bytes carries three wants requests of one byte each, and each
    // handleRequest call consumes exactly one of them. The counter reaches 3, but the wants flag
    // is a single boolean and stays set only once.
    channel_.incoming = {{0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(hub_.handleRequest(ports_), Outcome::carryOn);
    }
    EXPECT_TRUE(hub_.wantsPacket());
    EXPECT_EQ(counters_.wantsReceived_.load(), 3u);
    EXPECT_EQ(log_.outLines(), Lines(3, "message from hub: wants a packet"));
}

TEST_F(HubTest, PortUpdatesAreReadWholeInAnySegmentation) {
    struct Case {
        const char* name;
        Bytes request;
        std::vector<std::int32_t> listening;
    };
    const Case cases[] = {
        {"two ports and a duplicate", portUpdate(3, {2055, 2055, 9996}), {2055, 9996}},
        {"count 0", portUpdate(0, {}), {}},
        {"negative count reads no number", portUpdate(-4, {}), {}},
        {"message order does not matter", portUpdate(2, {9996, 2055}), {2055, 9996}},
        {"above 65535", portUpdate(1, {67591}), {67591}},
    };
    for (const Case& c : cases) {
        // Segments of 1 and 3 bytes split the code and the 32-bit numbers across reads, and 1000
        // delivers the request in one chunk. Every case must give the same result for all three
        // sizes.
        for (const std::size_t segment : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", segments of " << segment);
            FakeOps ops;
            ListeningPorts ports(ops, log_.log(), 1000, counters_);
            ports.setHubSocket(3);
            ScriptedChannel channel;
            channel.incoming = chunks(c.request, segment);
            Hub hub(channel, log_.log(), counters_);
            ASSERT_EQ(hub.handleRequest(ports), Outcome::carryOn);
            // The duplicate 2055 is listed once, the list comes out ascending whatever the message
            // order, and 67591 is kept as given. Counts of 0 and -4 read no port number and leave
            // nothing listening.
            EXPECT_EQ(ports.ports(), c.listening);
            EXPECT_TRUE(channel.incoming.empty());  // nothing of the request left behind
            EXPECT_FALSE(hub.wantsPacket());
        }
    }
}

TEST_F(HubTest, EmptyOrNegativeUpdateClosesEveryPort) {
    // The two requests arrive as separate chunks. The second, with count -1 and no ports, must
    // leave no port listed and must close every descriptor FakeOps handed out for the first.
    channel_.incoming = {portUpdate(2, {2055, 9996}), portUpdate(-1, {})};
    ASSERT_EQ(hub_.handleRequest(ports_), Outcome::carryOn);
    ASSERT_EQ(hub_.handleRequest(ports_), Outcome::carryOn);
    EXPECT_TRUE(ports_.ports().empty());
    EXPECT_TRUE(ops_.open.empty());
}

TEST_F(HubTest, UnknownCodeEndsWithStatusOne) {
    // Three codes other than 0 and 1 are tried, one of them the character '0'. Each is quoted in
    // the error line as a decimal number. A fresh log per code keeps each case's lines apart.
    for (const std::uint8_t code : {std::uint8_t{2}, std::uint8_t{'0'}, std::uint8_t{255}}) {
        CapturedLog log;
        ScriptedChannel channel;
        channel.incoming = {{code}};
        Hub hub(channel, log.log(), counters_);
        EXPECT_EQ(hub.handleRequest(ports_), Outcome::exitWithError);
        EXPECT_EQ(log.errLines(),
                  Lines{"unexpected request from hub: " + std::to_string(code) + ", exiting"});
    }
}

TEST_F(HubTest, LinkClosedAnywhereInARequestEndsNormally) {
    const Bytes update = portUpdate(2, {2055, 9996});
    // Cut runs from 0 to 12 across the 13-byte update. At cut 0 the incoming queue is empty, so
    // the first receive already sees the link closed. Every other cut ends the link partway
    // through the request. No socket call may follow, so ports change only once an update is
    // whole.
    for (std::size_t cut = 0; cut < update.size(); ++cut) {
        SCOPED_TRACE(cut);
        CapturedLog log;
        FakeOps ops;
        ListeningPorts ports(ops, log.log(), 1000, counters_);
        ports.setHubSocket(3);
        ScriptedChannel channel;
        if (cut > 0) {
            channel.incoming = {Bytes(update.begin(), update.begin() + static_cast<long>(cut))};
        }
        Hub hub(channel, log.log(), counters_);
        EXPECT_EQ(hub.handleRequest(ports), Outcome::exitNormally);
        EXPECT_EQ(log.outLines(), Lines{"exiting"});
        EXPECT_TRUE(ops.calls.empty());  // a cut update changes no port
    }
}

TEST_F(HubTest, FailedEventSubscriptionEndsWithStatusOne) {
    // A failure of subscribeEvents on the first port opened must surface as an error outcome from
    // handleRequest.
    ops_.subscribeFails = true;
    channel_.incoming = {portUpdate(1, {2055})};
    EXPECT_EQ(hub_.handleRequest(ports_), Outcome::exitWithError);
}

class ForwardTest : public testing::Test {
  protected:
    ForwardTest() {
        // The pool has 4 entries of up to 300 bytes. The pool is built only after the settings are
        // parsed, and the hub only after the pool, because the hub uses the pool's counters.
        const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                              "1",       "-packetpoolsize", "4", "-maxpacketsize",
                              "300"};
        settings_ = *parseArgs(9, argv);
        pool_.emplace(settings_, log_.log());
        hub_.emplace(channel_, log_.log(), pool_->counters());
    }
    // Byte i of the message is i * 7 truncated to 8 bits. It is queued on stream 4 and received
    // into the pool through descriptor 5 on port 2055.
    void queue(std::size_t length) {
        Bytes message(length);
        for (std::size_t i = 0; i < length; ++i) {
            message[i] = static_cast<std::uint8_t>(i * 7);
        }
        source_.message(message, 4);
        pool_->receive(source_, 5, 2055, listener_);
    }
    Outcome forward() { return hub_->forwardPacket(*pool_); }

    CapturedLog log_{true};
    Settings settings_;
    std::optional<PacketPool> pool_;
    ScriptedSource source_;
    ListenerState listener_;
    ScriptedChannel channel_;
    std::optional<Hub> hub_;
};

TEST_F(ForwardTest, PacketGoesWholeEvenInPartsAndThroughInterruptions) {
    // A limit of 36 equals the link header's size (236 - 200). With every other send failing first
    // with EINTR, the packet still arrives whole only if interrupted sends are retried and short
    // sends are resumed.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{36}, SIZE_MAX}) {
        SCOPED_TRACE(limit);
        channel_.sent.clear();
        channel_.sendLimit = limit;
        channel_.interruptEverySecondSend = 1;
        queue(200);
        ASSERT_EQ(forward(), Outcome::carryOn);
        ASSERT_EQ(channel_.sent.size(), 236u);
        const auto h = decodeLinkHeader(channel_.sent);
        EXPECT_EQ(h->payloadLength, 200);
        EXPECT_EQ(h->streamId, 4);
        // The payload starts after the 36 header bytes, so its last byte is sent[235]: 199 * 7 =
        // 1393, which is 113 as a byte.
        EXPECT_EQ(channel_.sent[36 + 199], static_cast<std::uint8_t>(199 * 7));
    }
    // Four forwards, one per limit, leave all 4 entries free, so each forward returns its entry to
    // the pool.
    EXPECT_EQ(pool_->counters().packetsForwarded_.load(), 4u);
    EXPECT_EQ(pool_->freeEntries(), 4u);
    EXPECT_TRUE(log_.errLines().empty());
    EXPECT_EQ(log_.outLines().back(), "sent 236 bytes to hub");
}

TEST_F(ForwardTest, LinkFailingAfterPartOfAPacketWarnsAndEndsNormally) {
    struct Case {
        long failAfter;
        Lines err;
    };
    // If the link fails before any byte goes out, no warning is logged. After 7 or 235 bytes, the
    // warning gives the count that was sent.
    const Case cases[] = {
        {0, {}},
        {7, {"warning, send to hub returned less than expected size: 7"}},
        {235, {"warning, send to hub returned less than expected size: 235"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAfter);
        CapturedLog log;
        ScriptedChannel channel;
        channel.sendLimit = 7;
        channel.failAfterBytes = c.failAfter;
        Hub hub(channel, log.log(), pool_->counters());
        queue(200);
        EXPECT_EQ(hub.forwardPacket(*pool_), Outcome::exitNormally);
        EXPECT_EQ(log.errLines(), c.err);
        EXPECT_EQ(log.outLines(), Lines{"exiting"});
        // A failed packet is not counted as forwarded, yet its entry is back in the pool.
        EXPECT_EQ(pool_->counters().packetsForwarded_.load(), 0u);
        EXPECT_EQ(pool_->freeEntries(), 4u);
    }
}

}  // namespace
}  // namespace tallyx::ingestd
