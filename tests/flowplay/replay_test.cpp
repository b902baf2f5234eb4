// The parts of a replay that need no receiver: telling a capture from a datafile without losing a
// byte, the deadlines of -x, the limit of -t and the source address of each exporter with -S.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "flowplay/input.hpp"
#include "flowplay/options.hpp"
#include "flowplay/pacer.hpp"
#include "flowplay/sources.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::flowplay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::FileKind;

// Reads from wherever the stream stands to its end, one byte at a time. c is an int so that a 0xff
// byte stays apart from EOF. The tests compare the result with the whole file, which shows that
// identify left every byte readable.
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
    // 5000 bytes, so the file runs past a single read. Byte i is i * 7 cut to eight bits (byte 40
    // is 280 & 0xff = 24), so any byte lost or repeated after the magic breaks the comparison.
    Bytes longer(5000);
    for (std::size_t i = 0; i < longer.size(); ++i) {
        longer[i] = static_cast<std::uint8_t>(i * 7);
    }
    // The first four bytes are overwritten with the magic of the big-endian nanosecond case named
    // below.
    longer[0] = 0xa1;
    longer[1] = 0xb2;
    longer[2] = 0x3c;
    longer[3] = 0x4d;
    // Empty input, input shorter than any magic and unrecognised text all come back as datafile,
    // with their bytes intact.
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
        // Every case writes over the same path in the one directory.
        const std::string path = dir.file("input");
        test::writeFile(path, c.bytes);
        // identify takes over the handle, and the Input it returns must still read from the very
        // first byte.
        const Input in = identify(UniqueFile(std::fopen(path.c_str(), "rb")));
        ASSERT_TRUE(in.file);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(readAll(in.file.get()), c.bytes);
    }
}

// Expected offsets are (time - first) / factor. A gap of 1.5 s at factor 10 gives 150 ms, and a 3
// ns gap at factor 0.5 gives 6 ns. A stamp before the first gives 0, and a result too large to
// hold, such as 1 s divided by 1e-20, gives kMaxOffsetNs.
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
        // For the overflow case first is the smallest int64, so time - first cannot be held in 64
        // bits and must come out as kMaxOffsetNs.
        const std::int64_t first = c.time == std::numeric_limits<std::int64_t>::max()
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : kFirst;
        EXPECT_EQ(replayOffsetNs(first, c.time, c.factor), c.offset);
    }
}

// 0 stands for no -t and means no limit; any negative limit still lets one datagram through.
TEST(MostDatagrams, IsEverythingWithoutMinusTAndOneForANegativeLimit) {
    EXPECT_EQ(mostDatagrams(0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(mostDatagrams(20000), 20000u);
    EXPECT_EQ(mostDatagrams(1), 1u);
    EXPECT_EQ(mostDatagrams(-5), 1u);
}

// Dereferences the parse result unchecked, so only valid literal addresses may be passed.
IpAddress address(const char* text) {
    return *IpAddress::parse(text);
}

// Sources hands out first, first + 1 and so on, one per new exporter in the order they are first
// seen, whatever the exporter's family; a repeated exporter gets its earlier address back. In the
// IPv6 case ffff + 1 carries to 1:0. In the last case the third exporter finds none left, while
// the fourth, a repeat, keeps 255.255.255.255.
TEST(Sources, GivesEachExporterTheNextAddressInOrderOfFirstAppearance) {
    struct Case {
        const char* name;
        const char* first;
        std::vector<const char*> exporters;  // in the order their datagrams come
        std::vector<const char*> sources;    // each datagram's source; nullptr: none is left
    };
    const std::vector<Case> cases = {
        {"one exporter", "127.0.0.10", {"192.0.2.7", "192.0.2.7"}, {"127.0.0.10", "127.0.0.10"}},
        {"two exporters of either family, the later one first",
         "127.0.0.10",
         {"2001:db8::9", "192.0.2.1", "2001:db8::9", "192.0.2.1"},
         {"127.0.0.10", "127.0.0.11", "127.0.0.10", "127.0.0.11"}},
        {"IPv6 sources, carried into the next group",
         "2001:db8::fffe",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1"},
         {"2001:db8::fffe", "2001:db8::ffff", "2001:db8::1:0", "2001:db8::fffe"}},
        {"past the family's last address",
         "255.255.255.254",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.2"},
         {"255.255.255.254", "255.255.255.255", nullptr, "255.255.255.255"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sources sources(address(c.first));
        for (std::size_t i = 0; i < c.exporters.size(); ++i) {
            const IpAddress* got = sources.of(address(c.exporters[i]));
            if (c.sources[i] == nullptr) {
                EXPECT_EQ(got, nullptr) << i;
                // When of returns null, unplaced names the exporter that got no address.
                EXPECT_EQ(sources.unplaced(), address(c.exporters[i]));
            } else {
                ASSERT_NE(got, nullptr) << i;
                EXPECT_EQ(*got, address(c.sources[i])) << i;
            }
        }
    }
    // Many: the thousandth exporter takes the thousandth address.
    Sources many(address("127.0.0.10"));
    // The second round offers the same 1000 exporters again and must get the same addresses, not
    // new ones.
    for (std::uint8_t round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000; ++i) {
            // Exporter i is 10.1.(i >> 8).(i & 0xff), so i = 999 is 10.1.3.231.
            const std::array<std::uint8_t, 4> exporter{10, 1, static_cast<std::uint8_t>(i >> 8),
                                                       static_cast<std::uint8_t>(i)};
            const IpAddress* got = many.of(IpAddress::v4(exporter));
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(*got, *address("127.0.0.10").plus(static_cast<std::uint64_t>(i)));
        }
    }
}

}  // namespace
}  // namespace tallyx::flowplay
