// Sizes, limits, the scheme table and every field offset of versions 1, 5, 7 and 8.
#include "tallyx/classic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyx/test/datagrams.hpp"

namespace tallyx::classic {
namespace {

using test::ClassicBuilder;

// Every layout written out as its fields in wire order with their sizes; offsets follow from the
// order, so this pins every offset of every layout.
struct LayoutCase {
    const Layout* layout;
    std::vector<std::pair<Field, int>> fields;
};

using F = Field;
const std::vector<std::pair<Field, int>> kV8Head = {
    {F::flows, 4}, {F::dPkts, 4}, {F::dOctets, 4}, {F::First, 4}, {F::Last, 4}};

std::vector<std::pair<Field, int>> v8(std::vector<std::pair<Field, int>> tail) {
    std::vector<std::pair<Field, int>> all = kV8Head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

const std::vector<std::pair<Field, int>> kClassicStart = {
    {F::srcaddr, 4}, {F::dstaddr, 4}, {F::nexthop, 4}, {F::input, 2},
    {F::output, 2},  {F::dPkts, 4},   {F::dOctets, 4}, {F::First, 4},
    {F::Last, 4},    {F::srcport, 2}, {F::dstport, 2}};

std::vector<std::pair<Field, int>> classicRecord(std::vector<std::pair<Field, int>> tail) {
    std::vector<std::pair<Field, int>> all = kClassicStart;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

const std::vector<std::pair<Field, int>> kCommonHeader = {
    {F::version, 2}, {F::count, 2}, {F::SysUptime, 4}, {F::unix_secs, 4}, {F::unix_nsecs, 4}};

std::vector<std::pair<Field, int>> header(std::vector<std::pair<Field, int>> tail) {
    std::vector<std::pair<Field, int>> all = kCommonHeader;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

std::vector<LayoutCase> layoutCases() {
    return {
        {&kV1Header, header({})},
        {&kV5Header,
         header({{F::flow_sequence, 4}, {F::engine_type, 1}, {F::engine_id, 1}, {F::reserved, 2}})},
        {&kV7Header, header({{F::flow_sequence, 4}, {F::reserved, 4}})},
        {&kV8Header, header({{F::flow_sequence, 4},
                             {F::engine_type, 1},
                             {F::engine_id, 1},
                             {F::aggregation, 1},
                             {F::agg_version, 1},
                             {F::reserved, 4}})},
        {&kV1Record, classicRecord({{F::pad1, 2},
                                    {F::prot, 1},
                                    {F::tos, 1},
                                    {F::flags, 1},
                                    {F::tcp_retx_cnt, 1},
                                    {F::tcp_retx_secs, 1},
                                    {F::tcp_misseq_cnt, 1},
                                    {F::reserved, 4}})},
        {&kV5Record, classicRecord({{F::pad1, 1},
                                    {F::tcp_flags, 1},
                                    {F::prot, 1},
                                    {F::tos, 1},
                                    {F::src_as, 2},
                                    {F::dst_as, 2},
                                    {F::src_mask, 1},
                                    {F::dst_mask, 1},
                                    {F::pad2, 2}})},
        {&kV7Record, classicRecord({{F::flags, 1},
                                    {F::tcp_flags, 1},
                                    {F::prot, 1},
                                    {F::tos, 1},
                                    {F::src_as, 2},
                                    {F::dst_as, 2},
                                    {F::src_mask, 1},
                                    {F::dst_mask, 1},
                                    {F::pad2, 2},
                                    {F::router_sc, 4}})},
        {scheme(1)->record, v8({{F::src_as, 2}, {F::dst_as, 2}, {F::input, 2}, {F::output, 2}})},
        {scheme(2)->record,
         v8({{F::prot, 1}, {F::pad, 1}, {F::reserved, 2}, {F::srcport, 2}, {F::dstport, 2}})},
        {scheme(3)->record, v8({{F::src_prefix, 4},
                                {F::src_mask, 1},
                                {F::pad, 1},
                                {F::src_as, 2},
                                {F::input, 2},
                                {F::reserved, 2}})},
        {scheme(4)->record, v8({{F::dst_prefix, 4},
                                {F::dst_mask, 1},
                                {F::pad, 1},
                                {F::dst_as, 2},
                                {F::output, 2},
                                {F::reserved, 2}})},
        // dst_mask before src_mask although src_prefix comes first
        {scheme(5)->record, v8({{F::src_prefix, 4},
                                {F::dst_prefix, 4},
                                {F::dst_mask, 1},
                                {F::src_mask, 1},
                                {F::pad, 2},
                                {F::src_as, 2},
                                {F::dst_as, 2},
                                {F::input, 2},
                                {F::output, 2}})},
        // schemes 6 to 8: destination first, counters elsewhere, no flows field
        {scheme(6)->record,
         {{F::dstaddr, 4},
          {F::dPkts, 4},
          {F::dOctets, 4},
          {F::First, 4},
          {F::Last, 4},
          {F::output, 2},
          {F::tos, 1},
          {F::marked_tos, 1},
          {F::extraPkts, 4},
          {F::router_sc, 4}}},
        {scheme(7)->record,
         {{F::dstaddr, 4},
          {F::srcaddr, 4},
          {F::dPkts, 4},
          {F::dOctets, 4},
          {F::First, 4},
          {F::Last, 4},
          {F::output, 2},
          {F::input, 2},
          {F::tos, 1},
          {F::marked_tos, 1},
          {F::reserved, 2},
          {F::extraPkts, 4},
          {F::router_sc, 4}}},
        {scheme(8)->record,
         {{F::dstaddr, 4},
          {F::srcaddr, 4},
          {F::dstport, 2},
          {F::srcport, 2},
          {F::dPkts, 4},
          {F::dOctets, 4},
          {F::First, 4},
          {F::Last, 4},
          {F::output, 2},
          {F::input, 2},
          {F::tos, 1},
          {F::prot, 1},
          {F::marked_tos, 1},
          {F::pad, 1},
          {F::extraPkts, 4},
          {F::router_sc, 4}}},
        {scheme(9)->record, v8({{F::src_as, 2},
                                {F::dst_as, 2},
                                {F::input, 2},
                                {F::output, 2},
                                {F::tos, 1},
                                {F::pad, 1},
                                {F::reserved, 2}})},
        {scheme(10)->record, v8({{F::prot, 1},
                                 {F::tos, 1},
                                 {F::reserved, 2},
                                 {F::srcport, 2},
                                 {F::dstport, 2},
                                 {F::input, 2},
                                 {F::output, 2}})},
        {scheme(11)->record, v8({{F::src_prefix, 4},
                                 {F::src_mask, 1},
                                 {F::tos, 1},
                                 {F::src_as, 2},
                                 {F::input, 2},
                                 {F::reserved, 2}})},
        {scheme(12)->record, v8({{F::dst_prefix, 4},
                                 {F::dst_mask, 1},
                                 {F::tos, 1},
                                 {F::dst_as, 2},
                                 {F::output, 2},
                                 {F::reserved, 2}})},
        {scheme(13)->record, v8({{F::src_prefix, 4},
                                 {F::dst_prefix, 4},
                                 {F::dst_mask, 1},
                                 {F::src_mask, 1},
                                 {F::tos, 1},
                                 {F::pad, 1},
                                 {F::src_as, 2},
                                 {F::dst_as, 2},
                                 {F::input, 2},
                                 {F::output, 2}})},
        {scheme(14)->record, v8({{F::src_prefix, 4},
                                 {F::dst_prefix, 4},
                                 {F::dst_mask, 1},
                                 {F::src_mask, 1},
                                 {F::tos, 1},
                                 {F::prot, 1},
                                 {F::srcport, 2},
                                 {F::dstport, 2},
                                 {F::input, 2},
                                 {F::output, 2}})},
    };
}

TEST(ClassicLayouts, EveryFieldSitsAtItsOffsetAndTheFieldsFillTheLayoutExactly) {
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(std::string(c.layout->name));
        ASSERT_EQ(c.layout->fields.size(), c.fields.size());
        int offset = 0;
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            const FieldSpec& s = c.layout->fields[i];
            SCOPED_TRACE(std::string(fieldName(c.fields[i].first)));
            EXPECT_EQ(s.field, c.fields[i].first);
            EXPECT_EQ(s.offset, offset);
            EXPECT_EQ(s.size, c.fields[i].second);
            offset += c.fields[i].second;
        }
        EXPECT_EQ(offset, c.layout->size);
    }
}

TEST(ClassicLayouts, WritersAndReadersMeetAtTheSameBytesInNetworkOrder) {
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(std::string(c.layout->name));
        std::vector<std::uint8_t> buf(c.layout->size, 0);
        for (const FieldSpec& s : c.layout->fields) {
            const std::uint32_t v = s.size == 1 ? 0xA5 : s.size == 2 ? 0xA1B2 : 0xA1B2C3D4;
            set(buf.data(), s, v);
            EXPECT_EQ(get(buf.data(), s), v);
            EXPECT_EQ(buf[s.offset], s.size == 1 ? 0xA5 : 0xA1);  // most significant first
            set(buf.data(), s, 0);
        }
        EXPECT_EQ(buf, std::vector<std::uint8_t>(c.layout->size, 0));
    }
}

struct VersionCase {
    unsigned version;
    int headerSize, recordSize, maxCount, datagramBytes;
};

TEST(ClassicVersions, HeaderRecordSizesAndLimits) {
    const VersionCase cases[] = {
        {1, 16, 48, 24, 1168}, {5, 24, 48, 30, 1464}, {7, 24, 52, 27, 1428}, {8, 28, 0, 0, 0}};
    for (const VersionCase& c : cases) {
        const VersionInfo* v = versionInfo(c.version);
        ASSERT_NE(v, nullptr) << c.version;
        EXPECT_EQ(v->headerSize(), c.headerSize) << c.version;
        EXPECT_EQ(v->recordSize(), c.recordSize) << c.version;
        EXPECT_EQ(v->maxCount, c.maxCount) << c.version;
        EXPECT_EQ(v->datagramBytes(), c.datagramBytes) << c.version;
    }
    for (unsigned other : {0u, 2u, 3u, 4u, 6u, 9u, 10u, 0xFFFFu}) {
        EXPECT_EQ(versionInfo(other), nullptr) << other;
    }
}

struct SchemeCase {
    unsigned code;
    const char* keyword;
    int recordSize, maxCount, datagramBytes;
};

TEST(ClassicSchemes, TableOfTheFourteenSchemes) {
    const SchemeCase cases[] = {
        {1, "AS", 28, 51, 1456},
        {2, "PROTOPORT", 28, 51, 1456},
        {3, "SRCPREFIX", 32, 44, 1436},
        {4, "DSTPREFIX", 32, 44, 1436},
        {5, "PREFIX", 40, 35, 1428},
        {6, "DESTONLY", 32, 45, 1468},
        {7, "SRCDST", 40, 36, 1468},
        {8, "FULLFLOW", 44, 32, 1436},
        {9, "TOSAS", 32, 44, 1436},
        {10, "TOSPROTOPORT", 32, 44, 1436},
        {11, "TOSSRCPREFIX", 32, 44, 1436},
        {12, "TOSDSTPREFIX", 32, 44, 1436},
        {13, "TOSPREFIX", 40, 35, 1428},
        {14, "PREPORTPROTOCOL", 40, 35, 1428},
    };
    for (const SchemeCase& c : cases) {
        const Scheme* s = scheme(c.code);
        ASSERT_NE(s, nullptr) << c.code;
        EXPECT_EQ(s->code, c.code);
        EXPECT_EQ(s->keyword, c.keyword);
        EXPECT_EQ(s->recordSize, c.recordSize) << c.keyword;
        EXPECT_EQ(s->record->size, c.recordSize) << c.keyword;
        EXPECT_EQ(s->maxCount, c.maxCount) << c.keyword;
        EXPECT_EQ(s->datagramBytes(), c.datagramBytes) << c.keyword;
        EXPECT_EQ(s->recordedSize(), c.datagramBytes) << c.keyword;
        EXPECT_LE(s->datagramBytes(), kMaxDatagram);
    }
    EXPECT_EQ(scheme(0), nullptr);
    EXPECT_EQ(scheme(15), nullptr);
    EXPECT_EQ(scheme(255), nullptr);
}

TEST(ClassicFields, SchemeEightPutsTheDestinationPortFirst) {
    ClassicBuilder b(8, 1, 8);
    b.record(0, F::srcport, 1).record(0, F::dstport, 2);
    const std::uint8_t* rec = b.bytes().data() + kV8Header.size;
    EXPECT_EQ(be16(rec + 8), 2);
    EXPECT_EQ(be16(rec + 10), 1);
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeStatus status;
    std::size_t recordsPresent;
    bool truncated;
};

TEST(ClassicDecode, ChecksVersionSchemeCountAndLength) {
    const DecodeCase cases[] = {
        {"empty", {}, DecodeStatus::shortHeader, 0, false},
        {"one byte", {0x00}, DecodeStatus::shortHeader, 0, false},
        {"v5 header cut by one byte", ClassicBuilder(5, 0).cut(23), DecodeStatus::shortHeader, 0,
         false},
        {"v1 full", ClassicBuilder(1, 24), DecodeStatus::ok, 24, false},
        {"v1 count 25", ClassicBuilder(1, 25), DecodeStatus::countAboveLimit, 25, false},
        {"v5 full", ClassicBuilder(5, 30), DecodeStatus::ok, 30, false},
        {"v5 count 0", ClassicBuilder(5, 0), DecodeStatus::ok, 0, false},
        {"v7 full", ClassicBuilder(7, 27), DecodeStatus::ok, 27, false},
        {"v7 count 28", ClassicBuilder(7, 28), DecodeStatus::countAboveLimit, 28, false},
        {"v5 says 10, carries 9 and a half", ClassicBuilder(5, 10).cut(24 + 9 * 48 + 20),
         DecodeStatus::ok, 9, true},
        {"v8 AS padded to 1468", ClassicBuilder(8, 51, 1).padTo(1468), DecodeStatus::ok, 51, false},
        {"v8 DESTONLY 45", ClassicBuilder(8, 45, 6), DecodeStatus::ok, 45, false},
        {"v8 SRCDST 36", ClassicBuilder(8, 36, 7), DecodeStatus::ok, 36, false},
        {"v8 PREPORTPROTOCOL 36", ClassicBuilder(8, 36, 14), DecodeStatus::countAboveLimit, 36,
         false},
        {"v8 SRCPREFIX 45 would fit but is above the limit", ClassicBuilder(8, 45, 3),
         DecodeStatus::countAboveLimit, 45, false},
        {"v8 scheme 0", ClassicBuilder(8, 3, 0), DecodeStatus::unknownScheme, 0, false},
        {"v8 scheme 15", ClassicBuilder(8, 3, 15), DecodeStatus::unknownScheme, 0, false},
        {"version 9", {0x00, 0x09, 0x00, 0x01}, DecodeStatus::unknownVersion, 0, false},
        {"version 2", {0x00, 0x02, 0x00, 0x01}, DecodeStatus::unknownVersion, 0, false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Datagram d = decode(c.bytes);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.recordsPresent(), c.recordsPresent);
        EXPECT_EQ(d.truncated(), c.truncated);
    }
}

TEST(ClassicDecode, ReadsRecordsFromTheCountAloneAndIgnoresTrailingBytes) {
    ClassicBuilder b(8, 51, 1);
    b.each(F::dPkts, 100).padTo(kMaxDatagram);
    ASSERT_EQ(b.bytes().size(), 1468u);
    const Datagram d = decode(b.bytes());
    ASSERT_EQ(d.status, DecodeStatus::ok);
    EXPECT_EQ(d.scheme->keyword, "AS");
    EXPECT_EQ(d.headerField(F::agg_version), 2u);
    EXPECT_EQ(d.recordsPresent(), 51u);
    EXPECT_EQ(get(d.recordAt(50), *d.record, F::dPkts), 150u);
    for (std::size_t i = 1456; i < 1468; ++i) {
        EXPECT_EQ(b.bytes()[i], 0) << i;
    }
}

}  // namespace
}  // namespace tallyx::classic
