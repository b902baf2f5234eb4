// The datagrams that the builders of versions 1, 5, 7 and 8 make, the cycle of the record values
// behind them, and two sets of record values side by side in one process.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/outlet.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/test/hex.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::pktsynth {
namespace {

using classic::Field;
using F = Field;
using Bytes = std::vector<std::uint8_t>;

// A fixed export time passed to every builder call, so that the headers of consecutive datagrams
// differ only in their sequence and can be compared byte for byte with the golden files.
constexpr std::uint32_t kUnixSecs = 1700000000;
// The router shortcut as one 32-bit value, the first octet in the highest byte; the golden
// datagrams and the run built in the batch test both use it.
constexpr std::uint32_t kRouterSc = 0x0a010203;  // -r 10.1.2.3

// The record values of a run with these options, as they are before its first datagram, with
// each version's own sequence and one buffer per version, zero-filled.
struct Builders {
    // Only the record values take arguments; the three sequences start at 0 and the four buffers
    // start zero-filled through their member initializers, so two objects made with the same
    // arguments build the same datagrams.
    Builders(std::uint32_t uniqueRecords, const FlowValues& first, std::uint8_t scheme)
        : records(uniqueRecords, first, scheme) {}

    // Builds the next datagram of the version into its own buffer and returns the bytes that go
    // on the wire.
    std::span<const std::uint8_t> buildNext(std::uint16_t version) {
        // Versions 1, 5 and 7 have their own builder; any other number, not only 8, goes to the
        // version 8 builder. The span covers the whole fixed-size buffer of that version, and the
        // next call for the same version overwrites it, so a caller that keeps a datagram past
        // that call must copy it first, as the tests below do.
        switch (version) {
            case 1:
                // Version 1 takes no sequence, so it has no counter here and its tests skip the
                // sequence checks.
                records.buildPak_v1(v1flow, kUnixSecs);
                return v1flow;
            case 5:
                // The version's own counter is handed over with each call; the tests below expect
                // the next datagram of the version to carry the previous sequence plus that
                // datagram's record count.
                records.buildPak_v5(v5flow, kUnixSecs, v5FlowSequence);
                return v5flow;
            case 7:
                records.buildPak_v7(v7flow, kUnixSecs, v7FlowSequence);
                return v7flow;
            default:
                records.buildPak_v8(v8flow, kUnixSecs, v8FlowSequence);
                return v8flow;
        }
    }

    // One set of record values feeds all four versions, so interleaving versions draws consecutive
    // records from the same cycle.
    ClassicRecords records;
    // Each version keeps its own sequence, so a version 8 datagram built between two version 5
    // ones leaves the version 5 count unchanged.
    std::uint32_t v5FlowSequence = 0;
    std::uint32_t v7FlowSequence = 0;
    std::uint32_t v8FlowSequence = 0;
    // One buffer per version, each sized to that version's datagram, so building one version never
    // overwrites another version's last datagram.
    std::array<std::uint8_t, kV1FlowBytes> v1flow{};
    std::array<std::uint8_t, kV5FlowBytes> v5flow{};
    std::array<std::uint8_t, kV7FlowBytes> v7flow{};
    std::array<std::uint8_t, kV8FlowBytes> v8flow{};
};

// Makes the run's state on the heap from the first values that initData gives for the router
// shortcut; the tests call it with -e and -r as they would appear on the command line.
std::unique_ptr<Builders> startRun(std::uint32_t uniqueRecords, std::uint32_t routerSc,
                                   std::uint8_t scheme) {
    return std::make_unique<Builders>(uniqueRecords, initData(routerSc, 0), scheme);
}

// One row per version and version 8 scheme, shared by the three parameterised tests below.
struct DatagramCase {
    std::string name;  // also the golden file's name
    std::uint16_t version;
    std::uint8_t scheme;
    // The tests compare the sequence of the second and third datagrams with one and two times this
    // count.
    std::uint32_t count;        // records in every datagram
    // 16 for version 1, 24 for versions 5 and 7, 28 for version 8; the first record is compared
    // from this offset.
    std::size_t headerBytes;    // where the first record starts
    // Hex words in wire order, so a field that takes a neighbour's value shows as the wrong word
    // at that position.
    std::string distinctFirst;  // the first record made from kDistinctValues
};

// Lets gtest print the case by its name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const DatagramCase& c) {
    return os << c.name;
}

// One row for each of the version 8 schemes 1 to 14, with each scheme's record count; the name of
// a row is also the name of its golden file.
const std::vector<DatagramCase> kDatagramCases = {
    {"v1", 1, 0, 24, 16,
     "0a000001 0a000002 0a000005 5005 6006 11111111 22222222 33333333 44444444 1001 2002 0000 71 "
     "72 74 75 76 77 00000000"},
    {"v5", 5, 0, 30, 24,
     "0a000001 0a000002 0a000005 5005 6006 11111111 22222222 33333333 44444444 1001 2002 00 73 71 "
     "72 3003 4004 78 79 0000"},
    {"v7", 7, 0, 27, 24,
     "0a000001 0a000002 0a000005 5005 6006 11111111 22222222 33333333 44444444 1001 2002 74 73 71 "
     "72 3003 4004 78 79 0000 0a000006"},
    {"v8_AS", 8, 1, 51, 28, "00000000 11111111 22222222 33333333 44444444 3003 4004 5005 6006"},
    {"v8_PROTOPORT", 8, 2, 51, 28,
     "00000000 11111111 22222222 33333333 44444444 71 00 0000 1001 2002"},
    {"v8_SRCPREFIX", 8, 3, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000003 78 00 3003 5005 0000"},
    {"v8_DSTPREFIX", 8, 4, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000004 79 00 4004 6006 0000"},
    {"v8_PREFIX", 8, 5, 35, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000003 0a000004 79 78 0000 3003 4004 5005 "
     "6006"},
    {"v8_DESTONLY", 8, 6, 45, 28,
     "0a000002 11111111 22222222 33333333 44444444 6006 72 00 55555555 0a000006"},
    {"v8_SRCDST", 8, 7, 36, 28,
     "0a000002 0a000001 11111111 22222222 33333333 44444444 6006 5005 72 00 0000 55555555 "
     "0a000006"},
    {"v8_FULLFLOW", 8, 8, 32, 28,
     "0a000002 0a000001 2002 1001 11111111 22222222 33333333 44444444 6006 5005 72 71 00 00 "
     "55555555 0a000006"},
    {"v8_TOSAS", 8, 9, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 3003 4004 5005 6006 72 00 0000"},
    {"v8_TOSPROTOPORT", 8, 10, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 71 72 0000 1001 2002 5005 6006"},
    {"v8_TOSSRCPREFIX", 8, 11, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000003 78 72 3003 5005 0000"},
    {"v8_TOSDSTPREFIX", 8, 12, 44, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000004 79 72 4004 6006 0000"},
    {"v8_TOSPREFIX", 8, 13, 35, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000003 0a000004 79 78 72 00 3003 4004 5005 "
     "6006"},
    {"v8_PREPORTPROTOCOL", 8, 14, 35, 28,
     "00000000 11111111 22222222 33333333 44444444 0a000003 0a000004 79 78 72 71 1001 2002 5005 "
     "6006"},
};

// The offset of the first byte where the two differ, or a note on their sizes.
std::string firstDifference(std::span<const std::uint8_t> got, std::span<const std::uint8_t> want) {
    // Only the common length is compared here, so a datagram that is a prefix of the other is
    // reported by its size below.
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            return "first difference at byte " + std::to_string(i);
        }
    }
    // Reached only when every shared byte matched; for example 1468 bytes against 1456 gives "1468
    // bytes instead of 1456".
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size());
    }
    // An empty result means equal. The tests compare against "" so that on a failure gtest prints
    // this text instead of two long byte dumps.
    return "";
}

class DatagramBytes : public ::testing::TestWithParam<DatagramCase> {};

// The expected datagrams are written out in tests/generator/golden/, field by field, for a run
// with -e 5 (the cycle closes inside the datagram; the AS numbers go on) and -r 10.1.2.3.
TEST_P(DatagramBytes, FirstDatagramOfARunIsTheOneWrittenOut) {
    const DatagramCase& c = GetParam();
    const Bytes expected =
        test::readHexFile(TALLYX_SOURCE_DIR "/tests/generator/golden/" + c.name + ".hex");
    // Stops here if the golden file yields no bytes, instead of reporting only a size mismatch.
    ASSERT_FALSE(expected.empty());
    auto g = startRun(5, kRouterSc, c.scheme);

    const std::span<const std::uint8_t> got = g->buildNext(c.version);
    EXPECT_EQ(firstDifference(got, expected), "");

    // The next datagram's sequence counts the records of this one.
    if (c.version != 1) {
        // Each call here builds and reads one new datagram before the next call overwrites the
        // buffer, so reading through the span right away is enough.
        EXPECT_EQ(be32(g->buildNext(c.version).data() + 16), c.count);
        EXPECT_EQ(be32(g->buildNext(c.version).data() + 16), 2 * c.count);
    }
}

// Built by the run's source into a batch and sent to a socket of this machine, the datagrams
// arrive in order, the first as written out, the others as built one at a time.
TEST_P(DatagramBytes, BatchedSendsArriveAsBuiltOneAtATime) {
    const DatagramCase& c = GetParam();
    const Bytes golden =
        test::readHexFile(TALLYX_SOURCE_DIR "/tests/generator/golden/" + c.name + ".hex");
    // A reference run built one datagram at a time, so the batched datagrams can be compared with
    // what the builders alone give.
    auto reference = startRun(5, kRouterSc, c.scheme);
    std::vector<Bytes> expected;
    for (int i = 0; i < 3; ++i) {
        const auto d = reference->buildNext(c.version);
        // Copied because the next buildNext overwrites the buffer behind the span.
        expected.emplace_back(d.begin(), d.end());
    }
    // Ties this test to the golden file, so both tests check the same first datagram.
    ASSERT_EQ(expected.front(), golden);

    test::UdpSocket receiver;
    const UniqueFd sock = test::udpSender();
    // The settings mirror startRun(5, kRouterSc, scheme); if they differed, the batched bytes
    // could no longer match the reference.
    Settings settings;
    settings.Version = c.version;
    settings.UniqueRecordCount = 5;
    settings.router_sc = kRouterSc;
    settings.aggType = c.scheme;
    DatagramSource source(settings);
    // Without the same export time the headers would differ from the reference in every datagram.
    source.setUnixSecs(kUnixSecs);
    DatagramBatch batch(3);
    Outlet outlet(sock.get(), test::loopback(receiver.port()), c.version, nullptr);
    // Fills all three slots before anything is sent, so the send below covers the whole batch at
    // once.
    ASSERT_TRUE(batch.fill(source, 3).done());
    std::uint32_t sent = 0;
    // The count of datagrams sent is returned through the second argument; it must be 3 even
    // though the outcome already reports done.
    const Outcome o = outlet.deliver(batch, sent);
    ASSERT_TRUE(o.done()) << o.text();
    EXPECT_EQ(sent, 3U);
    // Each receive takes the next datagram on the socket, so a datagram sent out of order fails at
    // the first position it reaches.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto got = receiver.receive();
        ASSERT_TRUE(got.has_value()) << "datagram " << i;
        EXPECT_EQ(firstDifference(*got, expected[i]), "") << "datagram " << i;
    }
}

// Every current value set apart from the others, so that a value written into a neighbour's field
// (the scheme 8 port order, the scheme 5 masks) shows.
constexpr FlowValues kDistinctValues{.srcaddr = 0x0a000001,
                                     .dstaddr = 0x0a000002,
                                     .src_prefix = 0x0a000003,
                                     .dst_prefix = 0x0a000004,
                                     .nexthop = 0x0a000005,
                                     .dPkts = 0x11111111,
                                     .dOctets = 0x22222222,
                                     .First = 0x33333333,
                                     .Last = 0x44444444,
                                     .extraPkts = 0x55555555,
                                     .router_sc = 0x0a000006,
                                     .srcport = 0x1001,
                                     .dstport = 0x2002,
                                     .src_as = 0x3003,
                                     .dst_as = 0x4004,
                                     .input = 0x5005,
                                     .output = 0x6006,
                                     .prot = 0x71,
                                     .tos = 0x72,
                                     .tcp_flags = 0x73,
                                     .flags = 0x74,
                                     .tcp_retx_cnt = 0x75,
                                     .tcp_retx_secs = 0x76,
                                     .tcp_misseq_cnt = 0x77,
                                     .src_mask = 0x78,
                                     .dst_mask = 0x79};

// Shows that each value ends up in the right field; a value written into a neighbour's field would
// appear at the wrong offset in the first record.
TEST_P(DatagramBytes, EachValueLandsInTheFieldOfItsName) {
    const DatagramCase& c = GetParam();
    // Built directly rather than through startRun, so the first record carries kDistinctValues and
    // not the values that initData gives.
    Builders g(kDefaultUniqueRecordCount, kDistinctValues, c.scheme);
    const std::span<const std::uint8_t> datagram = g.buildNext(c.version);
    const Bytes expected = test::fromHex(c.distinctFirst);
    // Keeps the subspan below inside the datagram; a short datagram fails here instead of reading
    // past its end.
    ASSERT_GE(datagram.size(), c.headerBytes + expected.size());
    // Compares only the first record's leading bytes that the row lists; for v1 that is bytes 16
    // onwards, for version 8 bytes 28 onwards.
    EXPECT_EQ(firstDifference(datagram.subspan(c.headerBytes, expected.size()), expected), "");
}

// gtest takes the row name as the test name, so every name in the table must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryVersionAndScheme, DatagramBytes, ::testing::ValuesIn(kDatagramCases),
                         [](const auto& info) { return info.param.name; });

// The values of one field over consecutive records, across datagram boundaries.
struct CycleCase {
    std::string name;
    // The -e value of the run: how many records go by before the values start again.
    std::uint32_t uniqueRecords;
    std::uint16_t version;
    std::uint8_t scheme;
    Field field;
    // The index across the whole run, not within one datagram; records before it are built and
    // skipped.
    std::size_t firstRecord;  // counting from the start of the run
    std::vector<std::uint32_t> values;
};

std::ostream& operator<<(std::ostream& os, const CycleCase& c) {
    return os << c.name;
}

// Values count from 1 at record 0. Addresses and ports start again after the -e value, while AS
// numbers repeat the closing value once and keep counting (3, 3, 4, 5). Ports and AS numbers keep
// their low 16 bits: 70000 % 65536 is 4464, while addresses go on past 65535. Records 23 to 25 of
// v1 (24 per datagram) and 29 to 31 of v5 (30 per datagram) cross into the second datagram.
const std::vector<CycleCase> kCycleCases = {
    {"e3_srcaddr_starts_again", 3, 5, 0, F::srcaddr, 0, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
    {"e3_dstport_starts_again", 3, 7, 0, F::dstport, 0, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
    {"e3_src_as_skips_the_closing_step", 3, 5, 0, F::src_as, 0, {1, 2, 3, 3, 4, 5, 5, 6, 7}},
    {"e3_dst_prefix_in_version_8", 3, 8, 5, F::dst_prefix, 0, {1, 2, 3, 1, 2, 3}},
    {"e1_every_record_equal", 1, 5, 0, F::srcaddr, 0, {1, 1, 1, 1, 1, 1}},
    {"e1_as_numbers_stay_1", 1, 5, 0, F::dst_as, 28, {1, 1, 1, 1, 1, 1}},
    {"default_second_v1_datagram_goes_on_at_25",
     kDefaultUniqueRecordCount,
     1,
     0,
     F::srcaddr,
     23,
     {24, 25, 26}},
    {"default_second_v5_datagram_goes_on_at_31",
     kDefaultUniqueRecordCount,
     5,
     0,
     F::srcport,
     29,
     {30, 31, 32}},
    {"cycle_closes_across_datagrams", 40, 5, 0, F::srcaddr, 38, {39, 40, 1, 2}},
    {"port_wraps_past_65535", 70000, 5, 0, F::srcport, 65533, {65534, 65535, 0, 1, 2}},
    {"as_wraps_past_65535", 70000, 5, 0, F::dst_as, 65534, {65535, 0, 1}},
    {"address_does_not_wrap_at_16_bits", 70000, 5, 0, F::srcaddr, 65534, {65535, 65536, 65537}},
    {"cycle_of_70000_starts_again", 70000, 5, 0, F::srcport, 69999, {70000 % 65536, 1, 2}},
    {"as_goes_on_after_the_cycle",
     70000,
     5,
     0,
     F::src_as,
     69998,
     {69999 % 65536, 70000 % 65536, 70000 % 65536, 70001 % 65536}},
};

class ValueCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ValueCycle, RecordsCarryTheCycleOfTheirValues) {
    const CycleCase& c = GetParam();
    // A router shortcut of 0, because only the field under test is read.
    auto g = startRun(c.uniqueRecords, 0, c.scheme);
    std::vector<std::uint32_t> seen;
    // Counts records across datagrams, so firstRecord can fall in any datagram.
    std::size_t index = 0;
    while (seen.size() < c.values.size()) {
        // Each datagram is decoded as a receiver would, so the value is read through the field
        // layout of the version and scheme and not by raw offset.
        const classic::Datagram d = classic::decode(g->buildNext(c.version));
        ASSERT_EQ(d.status, classic::DecodeStatus::ok);
        // Stops inside the datagram once enough values are collected; the rest of the datagram is
        // ignored.
        for (std::size_t i = 0; i < d.count && seen.size() < c.values.size(); ++i, ++index) {
            if (index >= c.firstRecord) {
                seen.push_back(classic::get(d.recordAt(i), *d.record, c.field));
            }
        }
    }
    EXPECT_EQ(seen, c.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueCycle, ::testing::ValuesIn(kCycleCases),
                         [](const auto& info) { return info.param.name; });

TEST(RecordValues, TwoSetsInOneProcessGiveTheBytesOfOneAndKeepTheirOwnSequences) {
    // Version 5 carries the record values and a sequence; version 8 a sequence of its own.
    const auto run = [](Builders& g) {
        std::vector<Bytes> datagrams;
        for (int i = 0; i < 3; ++i) {
            const auto v5 = g.buildNext(5);
            // Copied at once because the next call for the same version overwrites the buffer.
            datagrams.emplace_back(v5.begin(), v5.end());
            const auto v8 = g.buildNext(8);
            datagrams.emplace_back(v8.begin(), v8.end());
        }
        return datagrams;
    };
    auto alone = startRun(40, kRouterSc, 7);
    const std::vector<Bytes> expected = run(*alone);

    // Two sets built side by side and used in turn; if one set changed the other's values or
    // sequences, the second set's datagrams would drift away from the run built alone.
    auto first = startRun(40, kRouterSc, 7);
    auto second = startRun(40, kRouterSc, 7);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Even positions are the version 5 datagrams, matching the order in which run builds them.
        const std::uint16_t version = i % 2 == 0 ? 5 : 8;
        const auto a = first->buildNext(version);
        EXPECT_EQ(Bytes(a.begin(), a.end()), expected[i]) << "first, datagram " << i;
        const auto b = second->buildNext(version);
        EXPECT_EQ(Bytes(b.begin(), b.end()), expected[i]) << "second, datagram " << i;
    }
}

TEST(RecordValues, EachDatagramsSequenceIsThePreviousOnePlusItsCountFromZero) {
    struct Case {
        const char* name;
        std::uint16_t version;
        std::uint8_t scheme;
        // Written out independently so the expected sequence does not come from the code under
        // test; for v8 AS, with 51 records, the sequences are 0, 51, 102 and 153.
        std::uint32_t count;  // records in each datagram, written out apart from the builders
    };
    const Case cases[] = {
        {"v5", 5, 0, 30},        {"v7", 7, 0, 27},          {"v8 AS", 8, 1, 51},
        {"v8 PREFIX", 8, 5, 35}, {"v8 FULLFLOW", 8, 8, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 40 unique records is fewer than most of these counts, so the cycle closes inside a
        // datagram without changing the sequence.
        auto g = startRun(40, kRouterSc, c.scheme);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const classic::Datagram d = classic::decode(g->buildNext(c.version));
            ASSERT_EQ(d.status, classic::DecodeStatus::ok) << "datagram " << i;
            // Checked before the sequence so that a wrong record count fails here, and not as a
            // confusing sequence mismatch.
            ASSERT_EQ(d.count, c.count) << "datagram " << i;
            EXPECT_EQ(d.headerField(Field::flow_sequence), i * c.count) << "datagram " << i;
        }
    }
}

TEST(AggregationKeyword, MatchesTheWholeKeywordIgnoringCase) {
    // The whole keyword in any case gives its scheme number from 1 to 14; an empty string, a
    // prefix, an extension or a keyword with a space before or after it gives 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"AS", 1},
        {"protoport", 2},
        {"SrcPrefix", 3},
        {"DSTPREFIX", 4},
        {"prefix", 5},
        {"DestOnly", 6},
        {"SRCDST", 7},
        {"fullflow", 8},
        {"TOSAS", 9},
        {"tosprotoport", 10},
        {"TOSSRCPREFIX", 11},
        {"TosDstPrefix", 12},
        {"TOSPREFIX", 13},
        {"PrePortProtocol", 14},
        {"", 0},
        {"A", 0},
        {"ASX", 0},
        {"AS ", 0},
        {" AS", 0},
        {"PROTO", 0},
        {"PREFIXES", 0},
        {"bogus", 0},
    };
    for (const auto& [keyword, code] : cases) {
        // The keyword is printed in quotes so that the cases with an empty string or surrounding
        // spaces can be read in a failure message.
        EXPECT_EQ(getV8_aggtype(keyword.c_str()), code) << '"' << keyword << '"';
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
