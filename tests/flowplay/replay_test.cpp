// The parts of a replay that need no receiver: telling a capture from a datafile without losing a
// byte, the deadlines of -x, and the limit of -t.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "flowplay/input.hpp"
#include "flowplay/options.hpp"
#include "flowplay/pacer.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::flowplay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::FileKind;

Bytes readAll(std::FILE* f) {
    Bytes all;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        all.push_back(static_cast<std::uint8_t>(c));
    }
    return all;
}

TEST(Identify, TellsTheKindAndHandsBackEveryByteFromTheFirst) {
    struct Case {
        const char* name;
        Bytes bytes;
        FileKind kind;
    };
    Bytes longer(5000);
    for (std::size_t i = 0; i < longer.size(); ++i) {
        longer[i] = static_cast<std::uint8_t>(i * 7);
    }
    longer[0] = 0xa1;
    longer[1] = 0xb2;
    longer[2] = 0x3c;
    longer[3] = 0x4d;
    const std::vector<Case> cases = {
        {"empty", {}, FileKind::datafile},
        {"a version 5 datafile", {0, 5, 0, 1, 9, 9}, FileKind::datafile},
        {"a version 9 datafile", {0, 0, 1, 44, 0, 9}, FileKind::datafile},
        {"pcap, microseconds, little-endian", {0xd4, 0xc3, 0xb2, 0xa1, 2, 0}, FileKind::pcap},
        {"pcap, nanoseconds, big-endian, longer than a buffer", longer, FileKind::pcap},
        {"pcapng", {0x0a, 0x0d, 0x0d, 0x0a, 28, 0, 0, 0}, FileKind::pcapng},
        {"neither, shorter than a magic", {7, 1}, FileKind::datafile},
        {"neither", {'h', 'e', 'l', 'l', 'o'}, FileKind::datafile},
    };
    const test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("input");
        test::writeFile(path, c.bytes);
        const Input in = identify(UniqueFile(std::fopen(path.c_str(), "rb")));
        ASSERT_TRUE(in.file);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(readAll(in.file.get()), c.bytes);
    }
}

TEST(ReplayDeadlines, AreTheCapturesGapDividedByTheFactor) {
    constexpr std::int64_t kFirst = 1'765'879'200'000'000'000;
    struct Case {
        const char* name;
        std::int64_t time;
        double factor;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"the first itself", kFirst, 1, 0},
        {"real time", kFirst + 1'500'000'000, 1, 1'500'000'000},
        {"ten times as fast", kFirst + 1'500'000'000, 10, 150'000'000},
        {"half as fast", kFirst + 3, 0.5, 6},
        {"stamped before the first", kFirst - 1'000'000, 1, 0},
        {"beyond what the clock holds", kFirst + 1'000'000'000, 1e-20, kMaxOffsetNs},
        {"a gap that overflows", std::numeric_limits<std::int64_t>::max(), 1, kMaxOffsetNs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t first = c.time == std::numeric_limits<std::int64_t>::max()
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : kFirst;
        EXPECT_EQ(replayOffsetNs(first, c.time, c.factor), c.offset);
    }
}

TEST(MostDatagrams, IsEverythingWithoutMinusTAndOneForANegativeLimit) {
    EXPECT_EQ(mostDatagrams(0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(mostDatagrams(20000), 20000u);
    EXPECT_EQ(mostDatagrams(1), 1u);
    EXPECT_EQ(mostDatagrams(-5), 1u);
}

}  // namespace
}  // namespace tallyx::flowplay
