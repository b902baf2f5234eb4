// Sequence accounting: one stream's arrivals and counts in a table of cases (in order, gap,
// duplicate, swap, late fill, restart, the window's edge, wrap at 2^32), the counts of long
// reordered runs against a model, the place of each version's datagram, streams kept apart by
// exporter, version, engine and source id, the report, and no allocation per datagram.
#include "tallyx/sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/json.hpp"

namespace {

using tallyx::IpAddress;
using tallyx::classic::Field;
using tallyx::sequence::Arrival;
using tallyx::sequence::Counts;
using tallyx::sequence::kWindow;
using tallyx::sequence::Ledger;
using tallyx::sequence::Tracker;
using tallyx::test::ClassicBuilder;
using tallyx::test::V9Builder;
using Bytes = std::vector<std::uint8_t>;

// Comparing names rather than enum values makes a failing EXPECT_STREQ print readable
// classifications; "?" covers values outside the enumerators.
const char* name(Arrival a) {
    switch (a) {
        case Arrival::unsequenced:
            return "unsequenced";
        case Arrival::first:
            return "first";
        case Arrival::inOrder:
            return "inOrder";
        case Arrival::afterGap:
            return "afterGap";
        case Arrival::duplicate:
            return "duplicate";
        case Arrival::late:
            return "late";
        case Arrival::restart:
            return "restart";
    }
    return "?";
}

// One string for all five counts lets a single comparison report every field that differs; the
// order matches Case::counts.
std::string text(const Counts& c) {
    return std::to_string(c.datagrams) + " datagrams, " + std::to_string(c.lost) + " lost, " +
           std::to_string(c.duplicates) + " duplicates, " + std::to_string(c.late) + " late, " +
           std::to_string(c.restarts) + " restarts";
}

struct Step {
    // The first number the datagram carries: a record number for versions 5, 7 and 8, a packet
    // number for version 9.
    std::uint32_t sequence;
    // How many numbers the datagram covers; the next in-order datagram starts at sequence plus
    // numbers.
    std::uint32_t numbers;
    Arrival arrival;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Counts counts;  // datagrams, lost, duplicates, late, restarts
};

constexpr std::uint32_t kTop = 0xffffffffu;  // the last number before the wrap

// Lost counts the numbers skipped and not yet filled: in "one of two missing arrives late" 0
// covers 0..29, 90 skips 30..89 (60 lost), and the late 60 fills 30 of them, leaving 30. In "the
// window's edge", 5000 skips 4970, the late datagram fills 30 to give 4940, and one number further
// back is a restart that leaves lost as it was.
TEST(SequenceTracker, ClassifiesEachArrivalAndCountsTheStream) {
    using A = Arrival;
    const Case cases[] = {
        {"in order",
         {{0, 30, A::first}, {30, 30, A::inOrder}, {60, 30, A::inOrder}},
         {3, 0, 0, 0, 0}},
        {"a gap",
         {{0, 30, A::first}, {60, 30, A::afterGap}, {90, 30, A::inOrder}},
         {3, 30, 0, 0, 0}},
        {"a duplicate",
         {{0, 30, A::first}, {30, 30, A::inOrder}, {30, 30, A::duplicate}, {60, 30, A::inOrder}},
         {4, 0, 1, 0, 0}},
        {"the first datagram twice", {{0, 30, A::first}, {0, 30, A::duplicate}}, {2, 0, 1, 0, 0}},
        {"two swapped",
         {{0, 30, A::first}, {60, 30, A::afterGap}, {30, 30, A::late}, {90, 30, A::inOrder}},
         {4, 0, 0, 1, 0}},
        {"one of two missing arrives late",
         {{0, 30, A::first}, {90, 30, A::afterGap}, {60, 30, A::late}},
         {3, 30, 0, 1, 0}},
        {"a late datagram twice",
         {{0, 30, A::first}, {60, 30, A::afterGap}, {30, 30, A::late}, {30, 30, A::duplicate}},
         {4, 0, 1, 1, 0}},
        {"before the first", {{30, 30, A::first}, {0, 30, A::late}}, {2, 0, 0, 1, 0}},
        {"before the first, with a gap that fills",
         {{60, 30, A::first}, {0, 30, A::late}, {30, 30, A::late}},
         {3, 0, 0, 2, 0}},
        {"before the first, with a gap that stays",
         {{60, 30, A::first}, {0, 30, A::late}},
         {2, 30, 0, 1, 0}},
        {"before the first, overlapping it and running ahead",
         {{30, 30, A::first}, {0, 90, A::late}, {90, 30, A::inOrder}},
         {3, 0, 0, 1, 0}},
        {"a restart",
         {{5000, 30, A::first}, {5030, 30, A::inOrder}, {0, 30, A::restart}, {30, 30, A::inOrder}},
         {4, 0, 0, 0, 1}},
        // A gap wider than the window: its end can still arrive late, up to the window's edge.
        {"the window's edge",
         {{0, 30, A::first},
          {5000, 30, A::afterGap},
          {5030 - kWindow, 30, A::late},
          {5030 - kWindow - 1, 30, A::restart}},
         {4, 4940, 0, 1, 1}},
        {"the window's edge, nothing missing",
         {{0, 30, A::first},
          {30, 4000, A::inOrder},
          {4030 - kWindow, 30, A::duplicate},
          {4030 - kWindow - 1, 30, A::restart}},
         {4, 0, 1, 0, 1}},
        {"through the wrap",
         {{kTop - 59, 30, A::first},
          {kTop - 29, 30, A::inOrder},
          {0, 30, A::inOrder},
          {30, 30, A::inOrder}},
         {4, 0, 0, 0, 0}},
        {"a gap across the wrap, filled late",
         {{kTop - 29, 30, A::first}, {30, 30, A::afterGap}, {0, 30, A::late}},
         {3, 0, 0, 1, 0}},
        {"a restart across the wrap",
         {{5000, 30, A::first}, {kTop - 29, 30, A::restart}, {0, 30, A::inOrder}},
         {3, 0, 0, 0, 1}},
        // Half the number circle away is behind, one less is ahead.
        {"half the circle",
         {{0, 30, A::first}, {0x7fffffe2, 30, A::afterGap}, {0, 30, A::restart}},
         {3, 0x7fffffc4, 0, 0, 1}},
        // Half the circle past the first number, a late datagram is no earlier than the first.
        {"far from the first",
         {{0, 30, A::first},
          {0x7fff0000, 30, A::afterGap},
          {0xfffe0000, 30, A::afterGap},
          {0xfffdffe2, 30, A::late}},
         {4, 0xfffdffa6, 0, 1, 0}},
        {"packets",
         {{0, 1, A::first},
          {1, 1, A::inOrder},
          {3, 1, A::afterGap},
          {2, 1, A::late},
          {2, 1, A::duplicate},
          {4, 1, A::inOrder},
          {7, 1, A::afterGap}},
         {7, 2, 1, 1, 0}},
        {"datagrams without records",
         {{0, 30, A::first},
          {30, 0, A::inOrder},
          {30, 30, A::inOrder},
          {90, 0, A::afterGap},
          {60, 0, A::duplicate}},
         {5, 30, 1, 0, 0}},
        {"overlapping what arrived",
         {{0, 30, A::first}, {15, 30, A::duplicate}, {45, 30, A::inOrder}},
         {3, 0, 1, 0, 0}},
        {"late and running ahead",
         {{0, 30, A::first}, {60, 30, A::afterGap}, {30, 90, A::late}, {120, 30, A::inOrder}},
         {4, 0, 0, 1, 0}},
    };
    // Each case starts from a new Tracker; account classifies one datagram at a time and counts
    // accumulate until compared at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_STREQ(name(t.account(s.sequence, s.numbers)), name(s.arrival))
                << "datagram " << i << " at " << s.sequence;
        }
        EXPECT_EQ(text(t.counts()), text(c.counts));
    }
}

// Long runs of datagrams of 30 records, some lost, some sent twice, all moved around by up to
// `shift` places: the counts are those the run implies as long as nothing moved further back than
// the window, also across the wrap.
TEST(SequenceTracker, CountsExactlyWhatAReorderedRunImplies) {
    constexpr std::uint32_t kRecords = 30;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::size_t n = 3000;
        // Even seeds start 1000 datagrams before the wrap, so the run of 3000 crosses 2^32; odd
        // seeds start anywhere.
        const std::uint32_t base = seed % 2 == 0 ? kTop - 1000 * kRecords : random();
        // Every fourth seed moves datagrams at most one place; the others move them up to two
        // places fewer than the window holds, so by the test's own premise no move passes the
        // window.
        const unsigned shift = seed % 4 == 0 ? 1 : kWindow / kRecords - 2;
        // Each copy sent gets a place: its index plus a random shift; sorted by place.
        struct Sent {
            std::size_t index;
            std::uint64_t place;
        };
        std::vector<Sent> sent;
        for (std::size_t i = 0; i < n; ++i) {
            // About one index in 20 is never sent. Of the rest, about one in 15 is sent twice;
            // each copy then gets its own shift.
            const unsigned copies = random() % 20 == 0 ? 0 : random() % 15 == 0 ? 2 : 1;
            for (unsigned k = 0; k < copies; ++k) {
                // A copy's place is its index plus 0 to shift, so it can pass at most shift later
                // datagrams.
                sent.push_back({i, i + random() % (shift + 1)});
            }
        }
        // The stable sort keeps copies with equal places in the order they were made, which makes
        // every seed's run repeatable.
        std::stable_sort(sent.begin(), sent.end(),
                         [](const Sent& a, const Sent& b) { return a.place < b.place; });

        Tracker t;
        std::set<std::size_t> arrived;
        Counts model;
        // The model classes each copy as the tracker should: a duplicate if its index already
        // arrived, late if any higher index arrived before it, which includes an index below the
        // first arrival.
        for (const Sent& s : sent) {
            ++model.datagrams;
            if (arrived.count(s.index) != 0) {
                ++model.duplicates;
            } else if (!arrived.empty() && *arrived.rbegin() > s.index) {
                ++model.late;
            }
            arrived.insert(s.index);
            // The multiplication and addition wrap in 32 bits, so the sequence numbers pass
            // through zero exactly as an exporter's would.
            t.account(base + static_cast<std::uint32_t>(s.index) * kRecords, kRecords);
        }
        // Only indexes between the lowest and highest that arrived are known to be lost; missing
        // ones outside that range count nothing, and each missing index costs 30 records.
        for (std::size_t i = *arrived.begin(); i < *arrived.rbegin(); ++i) {
            model.lost += arrived.count(i) == 0 ? kRecords : 0;
        }
        // Every seed must lose something, so the lost count is really compared.
        ASSERT_GT(model.lost, 0u);
        EXPECT_EQ(text(t.counts()), text(model));
    }
}

// Classic versions report the record count given to the builder as numbers. Version 9 reports 1
// because its sequence counts packets. Version 1 carries no sequence and reads as unsequenced with
// zeros.
TEST(SequencePlace, ReadsEachVersionsSequenceAndStream) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::uint16_t version;
        bool sequenced;
        std::uint32_t sequence, numbers;
        unsigned engineType, engineId;
        std::uint32_t sourceId;
    };
    const Case cases[] = {
        {"version 1", ClassicBuilder(1, 24), 1, false, 0, 0, 0, 0, 0},
        {"version 5",
         ClassicBuilder(5, 30)
             .header(Field::flow_sequence, 0x01020304)
             .header(Field::engine_type, 1)
             .header(Field::engine_id, 7),
         5, true, 0x01020304, 30, 1, 7, 0},
        {"version 7", ClassicBuilder(7, 27).header(Field::flow_sequence, 99), 7, true, 99, 27, 0, 0,
         0},
        {"version 8",
         ClassicBuilder(8, 45, 6)
             .header(Field::flow_sequence, 4000000000u)
             .header(Field::engine_type, 2)
             .header(Field::engine_id, 9),
         8, true, 4000000000u, 45, 2, 9, 0},
        {"version 9", V9Builder().sequence(12345).sourceId(0xabcdef01).bytes(), 9, true, 12345, 1,
         0, 0, 0xabcdef01},
        // What a short datagram lacks reads as zeros: here the engine fields and half the sequence.
        {"version 5 cut in its sequence",
         ClassicBuilder(5, 2)
             .header(Field::flow_sequence, 0x01020304)
             .header(Field::engine_id, 7)
             .cut(18),
         5, true, 0x01020000, 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = tallyx::sequence::placeOf(c.datagram);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->version, c.version);
        EXPECT_EQ(p->sequenced, c.sequenced);
        EXPECT_EQ(p->sequence, c.sequence);
        EXPECT_EQ(p->numbers, c.numbers);
        EXPECT_EQ(p->engineType, c.engineType);
        EXPECT_EQ(p->engineId, c.engineId);
        EXPECT_EQ(p->sourceId, c.sourceId);
    }
    // A version with no known layout, written big-endian in the first two bytes, gives no place,
    // and so does an empty datagram.
    for (const std::uint16_t version : {0, 2, 6, 10, 0xffff}) {
        Bytes d(24, 0);
        d[0] = static_cast<std::uint8_t>(version >> 8);
        d[1] = static_cast<std::uint8_t>(version);
        EXPECT_FALSE(tallyx::sequence::placeOf(d).has_value()) << version;
    }
    EXPECT_FALSE(tallyx::sequence::placeOf({}).has_value());
}

// Dereferences without a check; it is only given literal addresses that parse.
IpAddress address(const char* text) {
    return *IpAddress::parse(text);
}

// Each datagram holds 30 records, so consecutive in-order sequences step by 30.
Bytes v5(std::uint32_t sequence, unsigned engineType = 0, unsigned engineId = 0) {
    return ClassicBuilder(5, 30)
        .header(Field::flow_sequence, sequence)
        .header(Field::engine_type, engineType)
        .header(Field::engine_id, engineId);
}

// One packet per datagram, so consecutive in-order sequences step by 1.
Bytes v9(std::uint32_t sequence, std::uint32_t sourceId) {
    return V9Builder().sequence(sequence).sourceId(sourceId).bytes();
}

// Streams of two IPv4 exporters and one IPv6 exporter, apart by version, engine and source id,
// interleaved; each stream with something of its own to count.
void feedStreams(Ledger& ledger) {
    const IpAddress a = address("192.0.2.1");
    const IpAddress b = address("192.0.2.2");
    const IpAddress c = address("2001:db8::7");
    // An ASSERT inside the lambda returns only from the lambda, so a refused datagram fails the
    // test but the later feeds still run.
    const auto feed = [&](const IpAddress& exporter, const Bytes& d) {
        ASSERT_TRUE(ledger.account(exporter, d).has_value());
    };
    feed(a, v5(0));
    feed(b, v5(0));
    feed(a, v5(0, 1, 3));
    feed(a, v5(60));  // 30 lost in a's engine 0/0
    feed(b, v5(30));
    feed(a, v5(0, 1, 3));  // a duplicate in engine 1/3
    feed(a, ClassicBuilder(7, 27).header(Field::flow_sequence, 27));
    feed(a, ClassicBuilder(7, 27).header(Field::flow_sequence, 0));  // late, before the first
    feed(a, ClassicBuilder(8, 45, 6).header(Field::engine_type, 2).header(Field::engine_id, 5));
    feed(a, v9(0, 0));
    // A different source id starts its own stream, so source 0 still expects 1 next.
    feed(a, v9(7, 1));
    feed(a, v9(2, 0));  // packet 1 lost
    // Exporter c's source 1 is kept apart from a's source 1.
    feed(c, v9(5000, 1));
    feed(c, v9(5, 1));  // a restart
    // Version 1 gets a stream that only counts datagrams.
    feed(a, ClassicBuilder(1, 1));
    feed(a, ClassicBuilder(1, 1));
}

// open_memstream sets data and size when the stream is closed, and the buffer then belongs to the
// caller, who frees it.
std::string report(const Ledger& ledger) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    tallyx::sequence::writeReport(f, ledger);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

TEST(SequenceLedger, KeepsStreamsApartAndReportsEachInTheOrderFirstHeard) {
    Ledger ledger;
    feedStreams(ledger);
    // Lines appear in the order each stream's first datagram came in, not grouped by exporter or
    // version: the version 1 stream, heard last, comes last.
    EXPECT_EQ(report(ledger),
              "sequence 192.0.2.1 version 5 engine 0/0: 2 datagrams, 30 records lost, 0 "
              "duplicates, 0 late, 0 restarts\n"
              "sequence 192.0.2.2 version 5 engine 0/0: 2 datagrams, 0 records lost, 0 "
              "duplicates, 0 late, 0 restarts\n"
              "sequence 192.0.2.1 version 5 engine 1/3: 2 datagrams, 0 records lost, 1 "
              "duplicates, 0 late, 0 restarts\n"
              "sequence 192.0.2.1 version 7: 2 datagrams, 0 records lost, 0 duplicates, 1 late, 0 "
              "restarts\n"
              "sequence 192.0.2.1 version 8 engine 2/5: 1 datagrams, 0 records lost, 0 "
              "duplicates, 0 late, 0 restarts\n"
              "sequence 192.0.2.1 version 9 source 0: 2 datagrams, 1 packets lost, 0 duplicates, "
              "0 late, 0 restarts\n"
              "sequence 192.0.2.1 version 9 source 1: 1 datagrams, 0 packets lost, 0 duplicates, "
              "0 late, 0 restarts\n"
              "sequence 2001:db8::7 version 9 source 1: 2 datagrams, 0 packets lost, 0 "
              "duplicates, 0 late, 1 restarts\n"
              "sequence 192.0.2.1 version 1: 2 datagrams, no sequence numbers\n");
}

TEST(SequenceLedger, ReportsAsOneJsonObjectPerStream) {
    Ledger ledger;
    feedStreams(ledger);
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    {
        tallyx::json::Writer w(f);
        tallyx::sequence::writeReport(w, ledger);
    }
    std::fclose(f);
    const std::string out(data, size);
    std::free(data);
    const auto lines = tallyx::test::parseJsonLines(out);
    // One object per line, one line per stream: the same nine streams as the text report.
    ASSERT_EQ(lines.size(), 9u);
    using Names = std::vector<std::string>;
    const auto& first = lines[0]["sequence"];
    // Fields depend on the stream's kind: engine fields only for versions 5 and 8, source_id and
    // lost_packets for version 9, and only three fields for version 1.
    EXPECT_EQ(first.names(), (Names{"exporter", "version", "engine_type", "engine_id", "datagrams",
                                    "lost_records", "duplicates", "late", "restarts"}));
    EXPECT_EQ(first["exporter"].str(), "192.0.2.1");
    EXPECT_EQ(first["lost_records"].u64(), 30u);
    EXPECT_EQ(lines[2]["sequence"]["engine_id"].u64(), 3u);
    EXPECT_EQ(lines[2]["sequence"]["duplicates"].u64(), 1u);
    EXPECT_EQ(lines[3]["sequence"].names(),
              (Names{"exporter", "version", "datagrams", "lost_records", "duplicates", "late",
                     "restarts"}));
    EXPECT_EQ(lines[5]["sequence"]["source_id"].u64(), 0u);
    EXPECT_EQ(lines[5]["sequence"]["lost_packets"].u64(), 1u);
    EXPECT_EQ(lines[7]["sequence"]["exporter"].str(), "2001:db8::7");
    EXPECT_EQ(lines[7]["sequence"]["restarts"].u64(), 1u);
    EXPECT_EQ(lines[8]["sequence"].names(), (Names{"exporter", "version", "datagrams"}));
}

// A version 6 datagram yields no result and leaves no stream behind.
TEST(SequenceLedger, IgnoresVersionsWithoutAStream) {
    Ledger ledger;
    Bytes d(24, 0);
    d[1] = 6;
    EXPECT_FALSE(ledger.account(address("192.0.2.1"), d).has_value());
    EXPECT_TRUE(ledger.streams().empty());
}

TEST(SequenceLedger, AllocatesNothingForDatagramsOfStreamsItKnows) {
    Ledger ledger;
    std::vector<IpAddress> exporters;
    for (int i = 0; i < 100; ++i) {
        exporters.push_back(*address("10.0.0.1").plus(i));
    }
    const Bytes first = v5(0);
    // This first pass creates the 100 streams; allocations it makes are not counted.
    for (const IpAddress& e : exporters) {
        ledger.account(e, first);
    }
    std::vector<Bytes> later;
    for (std::uint32_t i = 1; i <= 50; ++i) {
        // Every seventh datagram jumps 30 ahead: i = 7 gives 240 instead of 210, so 210 goes
        // missing and i = 8, also 240, is a duplicate. This takes the gap and duplicate paths
        // through the counted loop.
        later.push_back(v5(i * 30 + (i % 7 == 0 ? 30 : 0)));
    }
    // Counts allocations made while the lambda runs; 5000 datagrams to known streams must make
    // none.
    const std::size_t allocations = tallyx::test::allocationsDuring([&] {
        for (const Bytes& d : later) {
            for (const IpAddress& e : exporters) {
                ledger.account(e, d);
            }
        }
    });
    EXPECT_EQ(allocations, 0u);
    // The later datagrams created no streams, and the last exporter saw its first datagram plus
    // all 50 later ones.
    EXPECT_EQ(ledger.streams().size(), exporters.size());
    EXPECT_EQ(ledger.streams().back().tracker.counts().datagrams, 51u);
}

}  // namespace
