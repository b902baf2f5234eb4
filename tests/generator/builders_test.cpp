// The bytes of the datagrams that the builders of versions 1, 5, 7 and 8 make, and the cycle of
// the record values behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/record_values.hpp"
#include "pktsynth/run_control.hpp"
#include "pktsynth/run_state.hpp"

namespace {

namespace classic = tallyx::classic;
using classic::Field;
using F = Field;

constexpr std::uint32_t kUnixSecs = 1700000000;
constexpr std::uint32_t kRouterSc = 0x0a010203;  // -r 10.1.2.3

// Everything the builders keep between datagrams, as at the start of a run.
void startRun(std::uint32_t uniqueRecords, std::uint32_t routerSc, std::uint8_t scheme) {
    v1flow.fill(0);
    v5flow.fill(0);
    v7flow.fill(0);
    v8flow.fill(0);
    v5FlowSequence = v7FlowSequence = v8FlowSequence = 0;
    recordIndex = 0;
    UniqueRecordCount = uniqueRecords;
    flowData.router_sc = routerSc;
    initData();
    aggType = scheme;
    unix_secs = kUnixSecs;
}

// Builds the next datagram of the version and returns the bytes that go on the wire.
std::span<const std::uint8_t> buildNext(std::uint16_t version) {
    switch (version) {
        case 1:
            buildPak_v1();
            return v1flow;
        case 5:
            buildPak_v5();
            return v5flow;
        case 7:
            buildPak_v7();
            return v7flow;
        default:
            buildPak_v8();
            return v8flow;
    }
}

// What a record field holds for the k-th record of a run (counting from 0) with a cycle longer
// than the records looked at.
std::uint32_t startingValue(Field f, std::uint32_t k) {
    switch (f) {
        case F::srcaddr:
        case F::dstaddr:
        case F::src_prefix:
        case F::dst_prefix:
        case F::srcport:
        case F::dstport:
        case F::src_as:
        case F::dst_as:
            return k + 1;
        case F::First:
            return 3000;
        case F::Last:
            return 10000;
        case F::router_sc:
            return kRouterSc;
        case F::extraPkts:
        case F::flows:
        case F::marked_tos:
        case F::pad:
        case F::pad1:
        case F::pad2:
        case F::reserved:
            return 0;
        default:  // nexthop, interfaces, counters, protocol, tos, flags, masks
            return 1;
    }
}

struct DatagramCase {
    std::string name;
    std::uint16_t version;
    std::uint8_t scheme;
    std::uint16_t count;
    std::size_t wireBytes;
    std::size_t recordBytes;
    std::uint8_t engineType;
};

std::ostream& operator<<(std::ostream& os, const DatagramCase& c) {
    return os << c.name;
}

const std::vector<DatagramCase> kDatagramCases = {
    {"v1", 1, 0, 24, 1168, 48, 0},
    {"v5", 5, 0, 30, 1464, 48, 0},
    {"v7", 7, 0, 27, 1428, 52, 0},
    {"v8_AS", 8, 1, 51, 1468, 28, 0},
    {"v8_PROTOPORT", 8, 2, 51, 1468, 28, 0},
    {"v8_SRCPREFIX", 8, 3, 44, 1468, 32, 0},
    {"v8_DSTPREFIX", 8, 4, 44, 1468, 32, 0},
    {"v8_PREFIX", 8, 5, 35, 1468, 40, 0},
    {"v8_DESTONLY", 8, 6, 45, 1468, 32, 2},
    {"v8_SRCDST", 8, 7, 36, 1468, 40, 2},
    {"v8_FULLFLOW", 8, 8, 32, 1468, 44, 2},
    {"v8_TOSAS", 8, 9, 44, 1468, 32, 0},
    {"v8_TOSPROTOPORT", 8, 10, 44, 1468, 32, 0},
    {"v8_TOSSRCPREFIX", 8, 11, 44, 1468, 32, 0},
    {"v8_TOSDSTPREFIX", 8, 12, 44, 1468, 32, 0},
    {"v8_TOSPREFIX", 8, 13, 35, 1468, 40, 0},
    {"v8_PREPORTPROTOCOL", 8, 14, 35, 1468, 40, 0},
};

class DatagramBytes : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramBytes, FirstThreeDatagramsCarryHeaderRecordsAndZeroPadding) {
    const DatagramCase& c = GetParam();
    startRun(kDefaultUniqueRecordCount, kRouterSc, c.scheme);
    for (std::uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("datagram " + std::to_string(n));
        const std::span<const std::uint8_t> bytes = buildNext(c.version);
        ASSERT_EQ(bytes.size(), c.wireBytes);
        const classic::Datagram d = classic::decode(bytes);
        ASSERT_EQ(d.status, classic::DecodeStatus::ok);
        EXPECT_EQ(d.version, c.version);
        ASSERT_EQ(d.count, c.count);
        ASSERT_EQ(d.record->size, c.recordBytes);

        const auto header = [&](Field f) { return d.headerField(f); };
        EXPECT_EQ(header(F::SysUptime), 15000U);
        EXPECT_EQ(header(F::unix_secs), kUnixSecs);
        EXPECT_EQ(header(F::unix_nsecs), 0U);
        if (c.version != 1) {
            EXPECT_EQ(header(F::flow_sequence), n * c.count);
            EXPECT_EQ(header(F::reserved), 0U);
        }
        if (c.version == 5 || c.version == 8) {
            EXPECT_EQ(header(F::engine_type), c.engineType);
            EXPECT_EQ(header(F::engine_id), 0U);
        }
        if (c.version == 8) {
            EXPECT_EQ(header(F::aggregation), c.scheme);
            EXPECT_EQ(header(F::agg_version), 2U);
        }

        ASSERT_EQ(d.recordsPresent(), c.count);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const std::uint32_t k = n * c.count + i;
            for (const classic::FieldSpec& s : d.record->fields) {
                ASSERT_EQ(classic::get(d.recordAt(i), s), startingValue(s.field, k))
                    << "record " << i << " field " << classic::fieldName(s.field);
            }
        }
        const std::size_t end = d.header->size + std::size_t{c.count} * c.recordBytes;
        for (std::size_t at = end; at < bytes.size(); ++at) {
            ASSERT_EQ(bytes[at], 0) << "byte " << at << " after the last record";
        }
    }
}

// Every current value set apart from the others, so that a value written into a neighbour's
// field (the scheme 8 port order, the scheme 5 masks) shows.
TEST_P(DatagramBytes, EachValueLandsInTheFieldOfItsName) {
    const DatagramCase& c = GetParam();
    startRun(kDefaultUniqueRecordCount, kRouterSc, c.scheme);
    flowData = FlowValues{.srcaddr = 0x0a000001,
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
    const FlowValues v = flowData;
    const classic::Datagram d = classic::decode(buildNext(c.version));
    ASSERT_EQ(d.status, classic::DecodeStatus::ok);
    const std::vector<std::pair<Field, std::uint32_t>> expected = {
        {F::srcaddr, v.srcaddr},
        {F::dstaddr, v.dstaddr},
        {F::src_prefix, v.src_prefix},
        {F::dst_prefix, v.dst_prefix},
        {F::nexthop, v.nexthop},
        {F::dPkts, v.dPkts},
        {F::dOctets, v.dOctets},
        {F::First, v.First},
        {F::Last, v.Last},
        {F::extraPkts, v.extraPkts},
        {F::router_sc, v.router_sc},
        {F::srcport, v.srcport},
        {F::dstport, v.dstport},
        {F::src_as, v.src_as},
        {F::dst_as, v.dst_as},
        {F::input, v.input},
        {F::output, v.output},
        {F::prot, v.prot},
        {F::tos, v.tos},
        {F::tcp_flags, v.tcp_flags},
        {F::flags, v.flags},
        {F::tcp_retx_cnt, v.tcp_retx_cnt},
        {F::tcp_retx_secs, v.tcp_retx_secs},
        {F::tcp_misseq_cnt, v.tcp_misseq_cnt},
        {F::src_mask, v.src_mask},
        {F::dst_mask, v.dst_mask},
        {F::flows, 0},
        {F::marked_tos, 0},
    };
    for (const auto& [field, value] : expected) {
        if (d.record->has(field)) {
            EXPECT_EQ(classic::get(d.recordAt(0), *d.record, field), value)
                << classic::fieldName(field);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVersionAndScheme, DatagramBytes, ::testing::ValuesIn(kDatagramCases),
                         [](const auto& info) { return info.param.name; });

// The values of one field over consecutive records, across datagram boundaries.
struct CycleCase {
    std::string name;
    std::uint32_t uniqueRecords;
    std::uint16_t version;
    std::uint8_t scheme;
    Field field;
    std::size_t firstRecord;  // counting from the start of the run
    std::vector<std::uint32_t> values;
};

std::ostream& operator<<(std::ostream& os, const CycleCase& c) {
    return os << c.name;
}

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
    startRun(c.uniqueRecords, 0, c.scheme);
    std::vector<std::uint32_t> seen;
    std::size_t index = 0;
    while (seen.size() < c.values.size()) {
        const classic::Datagram d = classic::decode(buildNext(c.version));
        ASSERT_EQ(d.status, classic::DecodeStatus::ok);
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

TEST(AggregationKeyword, MatchesTheWholeKeywordIgnoringCase) {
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
        EXPECT_EQ(getV8_aggtype(keyword.c_str()), code) << '"' << keyword << '"';
    }
}

TEST(NumberConversion, ConvertsLikeAtoiIntoThirtyTwoBits) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"42", 42},
        {"  7", 7},
        {"\t+9", 9},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 3", 0},
        {"65537", 65537},
        {"2147483647", 2147483647},
        {"4294967295", -1},
        {"4294967297", 1},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(convertNumber(text.c_str()), value) << '"' << text << '"';
    }
}

}  // namespace
