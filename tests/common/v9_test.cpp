// Version 9 headers, padding, and the flowset walk on good, truncated and hostile packets.
#include "tallyx/v9.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/datagrams.hpp"

namespace tallyx::v9 {
namespace {

using test::V9Builder;

TEST(V9Header, WritesAndReadsTheTwentyBytes) {
    PacketHeader h;
    h.count = 2;
    h.sysUptime = 15000;
    h.unixSecs = 0x11223344;
    h.sequence = 7;
    std::uint8_t buf[kHeaderSize];
    writeHeader(buf, h);
    // The set fields appear big-endian in the order they are assigned, with 15000 as 0x00003a98
    // and 7 in the last byte of the sequence; the final four bytes stay zero.
    const std::uint8_t expected[kHeaderSize] = {0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x3a,
                                                0x98, 0x11, 0x22, 0x33, 0x44, 0,    0,
                                                0,    7,    0,    0,    0,    0};
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + kHeaderSize),
              std::vector<std::uint8_t>(expected, expected + kHeaderSize));
    PacketHeader back;
    ASSERT_TRUE(readHeader(buf, back));
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.unixSecs, 0x11223344u);
    // Nineteen bytes are one short of kHeaderSize, so the read is refused.
    EXPECT_FALSE(readHeader(std::span<const std::uint8_t>(buf, 19), back));
}

TEST(V9Padding, BringsEveryFlowsetToAMultipleOfFour) {
    // Each pair maps a flowset's byte count to the zero bytes that reach the next multiple of
    // four, e.g. 41 needs 3 to make 44, and 43 needs 1.
    const std::pair<std::size_t, std::size_t> cases[] = {
        // header plus body -> padding
        {4, 0}, {5, 3}, {6, 2}, {7, 1}, {8, 0}, {4 * 10 + 1, 3}, {4 * 10 + 3, 1}};
    for (auto [n, pad] : cases) {
        EXPECT_EQ(padding(n), pad) << n;
    }
    // one option template with one scope and one option field: 4 + 14 = 18, sent as 20
    EXPECT_EQ(flowsetLength(14), 20u);
    // the single-template example: 89 records of 16 bytes need no padding
    EXPECT_EQ(flowsetLength(89 * 16), 1428u);
}

// Copies the visited flowset's fields so the walk can be compared after the walker is gone.
struct Seen {
    std::uint16_t id, length, firstTemplateId;
    bool complete;
};

// Collects every flowset next yields, checks that each stays inside the packet, and hands back
// through end the reason the walk stopped.
std::vector<Seen> walk(const std::vector<std::uint8_t>& packet, WalkEnd& end) {
    FlowsetWalker w(packet);
    std::vector<Seen> seen;
    Flowset f;
    while (w.next(f)) {
        seen.push_back({f.id, f.length, f.firstTemplateId, f.complete});
        // The 4-byte flowset header plus the body must not pass the packet's end, even for a
        // flowset marked incomplete.
        EXPECT_LE(f.offset + 4 + f.body.size(), packet.size());
    }
    end = w.end();
    return seen;
}

// Overwrites the big-endian 16-bit flowset length at byte offset at in a copy; byte 20 is the
// first flowset after the header, so 22 is its length field, and 20 + 16 + 2 is the length of the
// flowset after a 16-byte one.
std::vector<std::uint8_t> withLengthAt(std::vector<std::uint8_t> p, std::size_t at,
                                       std::uint16_t length) {
    putBe16(p.data() + at, length);
    return p;
}

// twoSets holds a 16-byte template flowset (4-byte head, template id, field count, two id and size
// pairs) and a data flowset of 4 + 8 = 12 bytes.
TEST(V9Walker, VisitsFlowsetsWithinCountAndBytes) {
    const std::vector<std::uint8_t> twoSets = V9Builder()
                                                  .templates({{256, {{1, 4}, {2, 4}}}})
                                                  .flowset(256, std::vector<std::uint8_t>(8, 1))
                                                  .bytes();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;  // id, length of each visited
        WalkEnd end;
    };
    // When the header's count asks for more flowsets than are there, the walk ends as cutFlowset
    // rather than countReached. Lengths 0 and 3 stop the walk before any visit, since a length
    // below four could never advance it. A reserved id is still visited. A length of 400 is
    // visited as given and marked incomplete; the walk then ends as countReached.
    const Case cases[] = {
        {"template and data", twoSets, {{0, 16}, {256, 12}}, WalkEnd::countReached},
        {"count 0 visits nothing",
         V9Builder().count(0).flowset(300, {1, 2, 3, 4}).bytes(),
         {},
         WalkEnd::countReached},
        {"count larger than the flowsets present",
         V9Builder().count(3).flowset(300, {1, 2, 3, 4}).bytes(),
         {{300, 8}},
         WalkEnd::cutFlowset},
        {"packet shorter than its header",
         std::vector<std::uint8_t>(19, 0),
         {},
         WalkEnd::shortHeader},
        {"flowset header cut after two bytes",
         std::vector<std::uint8_t>(twoSets.begin(), twoSets.begin() + 22),
         {},
         WalkEnd::cutFlowset},
        {"template id of a template flowset outside the packet",
         V9Builder().count(1).raw({0x00, 0x00, 0x00, 0x10}).bytes(),
         {},
         WalkEnd::cutFlowset},
        {"option template id of an option flowset outside the packet",
         V9Builder().count(1).raw({0x00, 0x01, 0x00, 0x10, 0x02}).bytes(),
         {},
         WalkEnd::cutFlowset},
        {"length 0 would loop forever", withLengthAt(twoSets, 22, 0), {}, WalkEnd::lengthBelowFour},
        {"length 3 stops too",
         withLengthAt(twoSets, 22 + 16 - 16, 3),
         {},
         WalkEnd::lengthBelowFour},
        {"reserved id",
         V9Builder().flowset(2, {9, 9, 9, 9}).bytes(),
         {{2, 8}},
         WalkEnd::countReached},
        {"length past the end: visited, marked incomplete, then the walk stops",
         withLengthAt(twoSets, 20 + 16 + 2, 400),
         {{0, 16}, {256, 400}},
         WalkEnd::countReached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalkEnd end;
        const std::vector<Seen> seen = walk(c.packet, end);
        // Asserted rather than expected, so the index loop below never reads past either vector.
        ASSERT_EQ(seen.size(), c.ids.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].id, c.ids[i].first);
            EXPECT_EQ(seen[i].length, c.ids[i].second);
        }
        EXPECT_EQ(end, c.end);
    }
}

TEST(V9Walker, ReportsTheFirstTemplateIdAndWhetherTheFlowsetIsWhole) {
    // Two templates of one field each take 8 bytes apiece, giving a 16-byte body.
    auto packet = V9Builder().templates({{256, {{1, 4}}}, {257, {{2, 2}}}}).bytes();
    FlowsetWalker w(packet);
    Flowset f;
    ASSERT_TRUE(w.next(f));
    EXPECT_EQ(f.firstTemplateId, 256);
    EXPECT_TRUE(f.complete);
    EXPECT_EQ(f.body.size(), 16u);

    // The flowset still declares 20 bytes, but only 19 are present, so 15 body bytes are given and
    // complete is false.
    packet.resize(packet.size() - 1);  // cut the last byte of the flowset
    FlowsetWalker cut(packet);
    ASSERT_TRUE(cut.next(f));
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.body.size(), 15u);
}

TEST(V9Walker, AFlowsetThatEndsExactlyAtTheEndOfThePacketIsWhole) {
    const auto packet = V9Builder().flowset(256, std::vector<std::uint8_t>(16, 7)).bytes();
    FlowsetWalker w(packet);
    Flowset f;
    ASSERT_TRUE(w.next(f));
    EXPECT_TRUE(f.complete);
    // A flowset whose end equals the packet size counts as whole; only an end beyond it is
    // incomplete.
    EXPECT_EQ(f.offset + f.length, packet.size());
    // The second call stops because the header's count is used up, not because the bytes ran out.
    EXPECT_FALSE(w.next(f));
    EXPECT_EQ(w.end(), WalkEnd::countReached);
}

}  // namespace
}  // namespace tallyx::v9
