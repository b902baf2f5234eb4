// Packet entries: the 36-byte header exactly as the collector reads it, and the buffer limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "ingestd/PacketMsg.hpp"
#include "ingestd/log.hpp"
#include "tallyx/collector_link.hpp"

namespace tallyx::ingestd {
namespace {

// Receives `message` into the entry the way the pool does.
void fill(PacketMsg& entry, const std::vector<std::uint8_t>& message) {
    // array() evidently points at the current position: it is set to kHeaderRoom first, so the
    // message lands just after the room the header needs, and wire() must reset the position to 0
    // to see the header.
    Buffer& b = entry.getBuffer();
    b.clear();
    b.position(PacketMsg::kHeaderRoom);
    // remaining() is capacity minus kHeaderRoom after clear(). For an entry built with 8 it is 8,
    // so a message longer than the entry's size fails here rather than overrunning the buffer.
    ASSERT_LE(static_cast<int>(message.size()), b.remaining());
    std::copy(message.begin(), message.end(), b.array());
    // The limit marks the end of the message, counted from the start of the buffer: a 24-byte
    // message gives 36 + 24 = 60.
    b.limit(b.position() + static_cast<int>(message.size()));
}

// Builds the header into the first kHeaderRoom bytes and returns everything up to the limit, that
// is the header followed by the message.
std::vector<std::uint8_t> wire(PacketMsg& entry) {
    entry.buildHeader();
    Buffer& b = entry.getBuffer();
    b.position(0);
    return {b.array(), b.array() + b.limit()};
}

// The 24 message bytes count up from 0xA0, so a shifted or truncated payload shows in the
// comparison, and the packet must be 36 + 24 = 60 bytes.
TEST(PacketMsg, HeaderOfTheDocumentedExample) {
    std::vector<std::uint8_t> message(24);
    std::iota(message.begin(), message.end(), 0xA0);
    PacketMsg entry(1464);
    fill(entry, message);
    entry.setLocalPort(999);
    entry.setStreamId(3);
    const IpAddress from = *IpAddress::parse("10.1.2.3");
    entry.setDeviceAddress(from);
    entry.setTimestamp(1136073600250ull);  // 2006-01-01 00:00:00.250 UTC

    const std::vector<std::uint8_t> expectedHeader{
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
        0x0a, 0x01, 0x02, 0x03, 0x00, 0x00, 0x03, 0xe7, 0x00, 0x00, 0x00, 0x03,
        0x00, 0x00, 0x01, 0x08, 0x83, 0x43, 0x6c, 0xfa, 0x00, 0x00, 0x00, 0x18};
    const std::vector<std::uint8_t> packet = wire(entry);
    ASSERT_EQ(packet.size(), 60u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 36), expectedHeader);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 36, packet.end()), message);
    EXPECT_EQ(entry.getBuffer().limit(), 60);

    // The collector's own decoder must give back every value that was set, so writer and reader
    // agree field by field.
    const auto h = decodeLinkHeader(packet);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->address, from);
    EXPECT_EQ(h->localPort, 999);
    EXPECT_EQ(h->streamId, 3);
    EXPECT_EQ(h->timestampMillis, 1136073600250ull);
    EXPECT_EQ(h->payloadLength, 24);
    // 35 bytes is one short of a whole header, and the decoder refuses it rather than reading past
    // the end.
    EXPECT_FALSE(decodeLinkHeader(std::span(packet).first(35)).has_value());
}

// The 16-byte address field: an IPv4 exporter as ::ffff:a.b.c.d, an IPv6 exporter whole; the
// collector reads back the address that went in.
TEST(PacketMsg, AddressFieldHoldsEitherFamily) {
    // An exporter address as text, the 16 bytes expected at the start of the packet, and the text
    // the collector prints for what it decodes.
    struct Case {
        const char* exporter;
        std::vector<std::uint8_t> field;
        const char* readBack;
    };
    const std::vector<Case> cases{
        {"10.1.2.3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        {"0.0.0.0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, "0.0.0.0"},
        {"2001:db8::7",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         "2001:db8::7"},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {"fe80::ffff:a01:203",
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3},
         "fe80::ffff:a01:203"},
        // Already mapped in IPv6 form: the same bytes as the IPv4 exporter.
        {"::ffff:10.1.2.3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        // One bit off the mapped prefix is an IPv6 address.
        {"::fffe:a01:203",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 1, 2, 3},
         "::fffe:a01:203"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exporter);
        // An entry of 8 bytes holds the 2-byte message with room to spare.
        PacketMsg entry(8);
        fill(entry, {1, 2});
        entry.setDeviceAddress(*IpAddress::parse(c.exporter));
        const std::vector<std::uint8_t> packet = wire(entry);
        EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 16), c.field);
        EXPECT_EQ(std::string(addressText(decodeLinkHeader(packet)->address).data()), c.readBack);
    }
}

TEST(PacketMsg, FullWidthFieldsForLargePortsStreamsAndTimes) {
    PacketMsg entry(4);
    fill(entry, {1, 2, 3, 4});
    // 67591 is 65536 + 2055, and the decoder reads it back whole. The stream id of 65535 and a
    // timestamp with a different value in every byte also show that no field is narrowed or
    // reordered.
    entry.setLocalPort(67591);  // a port above 65535 keeps the number it was given
    entry.setStreamId(65535);
    entry.setTimestamp(0x0102030405060708ull);
    const auto h = decodeLinkHeader(wire(entry));
    EXPECT_EQ(h->localPort, 67591);
    EXPECT_EQ(h->streamId, 65535);
    EXPECT_EQ(h->timestampMillis, 0x0102030405060708ull);
}

TEST(PacketMsg, MessageOfExactlyMaxPacketSizeFillsTheBuffer) {
    // The capacity is the entry size plus the header room: 10 + 36 = 46.
    PacketMsg entry(10);
    EXPECT_EQ(entry.getBuffer().capacity(), 46);
    fill(entry, std::vector<std::uint8_t>(10, 0x55));
    // A message of exactly the entry size fills the buffer to its capacity and is not refused.
    EXPECT_EQ(entry.getBuffer().limit(), entry.getBuffer().capacity());
    const std::vector<std::uint8_t> packet = wire(entry);
    EXPECT_EQ(packet.size(), 46u);
    EXPECT_EQ(decodeLinkHeader(packet)->payloadLength, 10);
}

TEST(PacketMsg, MaxPacketSizeZeroLeavesOnlyTheHeaderRoom) {
    // With size 0 the capacity is just the 36 header bytes, so after the header room no message
    // byte fits.
    PacketMsg entry(0);
    Buffer& b = entry.getBuffer();
    EXPECT_EQ(b.capacity(), 36);
    b.clear();
    b.position(PacketMsg::kHeaderRoom);
    EXPECT_EQ(b.remaining(), 0);
}

// Building the header again overwrites the same bytes, adds nothing and leaves the limit at 36 + 7
// = 43. setTimestamp() without an argument takes the current time.
TEST(PacketMsg, BuildingTheHeaderTwiceWritesTheSameBytes) {
    PacketMsg entry(100);
    fill(entry, std::vector<std::uint8_t>(7, 1));
    entry.setLocalPort(2055);
    entry.setTimestamp();
    const std::vector<std::uint8_t> first = wire(entry);
    const std::vector<std::uint8_t> second = wire(entry);
    EXPECT_EQ(first, second);
    EXPECT_EQ(entry.getBuffer().limit(), 43);
    EXPECT_EQ(entry.getBuffer().position(), 0);
}

// After clear() the limit is back at the capacity (8 + 36 = 44) and every arrival detail is zero
// or default.
TEST(PacketMsg, ClearResetsTheBufferAndTheArrivalDetails) {
    PacketMsg entry(8);
    fill(entry, {9});
    entry.setLocalPort(5);
    entry.setStreamId(6);
    entry.setTimestamp(7);
    entry.clear();
    EXPECT_EQ(entry.getBuffer().position(), 0);
    EXPECT_EQ(entry.getBuffer().limit(), 44);
    EXPECT_EQ(entry.localPort(), 0);
    EXPECT_EQ(entry.streamId(), 0);
    EXPECT_EQ(entry.timestampMillis(), 0u);
    EXPECT_EQ(entry.deviceAddress(), IpAddress{});
}

TEST(PacketMsg, TimestampIsInWholeMilliseconds) {
    struct Case {
        timeval tv;
        std::uint64_t millis;
    };
    // Microseconds are truncated, not rounded: 999999 µs adds 999 ms, so 1 s gives 1999, and 999
    // µs gives 0. The last case has more seconds than a signed 32-bit value holds.
    for (const Case& c :
         {Case{{1, 999999}, 1999}, Case{{0, 999}, 0}, Case{{0, 1000}, 1},
          Case{{1136073600, 250000}, 1136073600250ull}, Case{{4102444800, 1}, 4102444800000ull}}) {
        EXPECT_EQ(millisSinceEpoch(c.tv), c.millis) << c.tv.tv_sec << "." << c.tv.tv_usec;
    }
    // The time taken by setTimestamp() must fall between the two clock readings around it.
    PacketMsg entry(0);
    timeval before{};
    gettimeofday(&before, nullptr);
    entry.setTimestamp();
    timeval after{};
    gettimeofday(&after, nullptr);
    EXPECT_GE(entry.timestampMillis(), millisSinceEpoch(before));
    EXPECT_LE(entry.timestampMillis(), millisSinceEpoch(after));
}

// putInt writes 4 bytes and putLong 8, most significant first, each advancing the position, so the
// bytes read 1 to 12 in order.
TEST(Buffer, IntAndLongGoInNetworkOrder) {
    Buffer b(12);
    b.putInt(0x01020304u);
    b.putLong(0x05060708090a0b0cull);
    EXPECT_EQ(b.position(), 12);
    b.position(0);
    EXPECT_EQ(std::vector<std::uint8_t>(b.array(), b.array() + 12),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Four bytes fill the buffer exactly up to the limit. Each later put needs room past the limit (1
// + 4 and 0 + 8 exceed 4) and ends the process.
TEST(BufferDeathTest, PutBeyondTheLimitEndsTheProcess) {
    Buffer b(8);
    b.limit(4);
    const std::uint8_t bytes[5] = {};
    b.put(bytes, 4);
    EXPECT_EQ(b.position(), 4);
    // The whole output must be one line: the bracketed time prefix, then the message.
    const auto fails = R"(^\[[^]]+\] insufficient buffer capacity, exiting
$)";
    EXPECT_EXIT(b.put(bytes, 1), testing::ExitedWithCode(1), fails);
    b.position(1);
    EXPECT_EXIT(b.putInt(0), testing::ExitedWithCode(1), fails);
    b.position(0);
    EXPECT_EXIT(b.putLong(0), testing::ExitedWithCode(1), fails);
}

// INT32_MAX plus the header room does not fit an int capacity, and the constructor ends the
// process with the out-of-memory message.
TEST(BufferDeathTest, AnEntryTooLargeToIndexIsOutOfMemory) {
    EXPECT_EXIT(PacketMsg entry(INT32_MAX), testing::ExitedWithCode(1),
                R"(^\[[^]]+\] can't allocate buffer: out of memory, exiting
$)");
}

TEST(LogDateTime, IsTheCtimeTextInBrackets) {
    // The value is copied because setenv may invalidate the pointer getenv returned. TZ is
    // restored afterwards so later tests keep their zone.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    char prefix[kDateTimeSize];
    logDateTime(1136073600, prefix);
    // ctime pads a one-digit day with a space, and the prefix ends with a space after the bracket.
    EXPECT_STREQ(prefix, "[Sun Jan  1 00:00:00 2006] ");
    logDateTime(1700000000, prefix);
    EXPECT_STREQ(prefix, "[Tue Nov 14 22:13:20 2023] ");
    if (oldTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace tallyx::ingestd
