// What the recorder makes of a datagram: record size, count limits, unknown versions and schemes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowrec/recorder.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"

namespace tallyx::flowrec {
namespace {

using test::ClassicBuilder;
using V = Check::Verdict;
using Bytes = std::vector<std::uint8_t>;

// One expectation: a datagram, the verdict checkDatagram should give it, and the record size it
// should report, which is 0 for every rejection and also for the version 9 case.
struct Case {
    std::string name;
    Bytes datagram;
    V verdict;
    std::size_t recordSize;
};

std::vector<Case> cases() {
    // The fixed cases include datagrams cut short; Bytes{0, 5} is still a version 5 record of 1464
    // bytes, since its missing count reads as 0.
    std::vector<Case> all = {
        {"v1 at its limit", ClassicBuilder(1, 24), V::record, 1168},
        {"v1 above", ClassicBuilder(1, 24).count(25), V::countAboveLimit, 0},
        {"v5 of 10 records", ClassicBuilder(5, 10), V::record, 1464},
        {"v5 above", ClassicBuilder(5, 30).count(31), V::countAboveLimit, 0},
        {"v7 at its limit", ClassicBuilder(7, 27), V::record, 1428},
        {"v7 above", ClassicBuilder(7, 27).count(28), V::countAboveLimit, 0},
        {"v8 scheme 0", ClassicBuilder(8, 1, 0), V::unknownScheme, 0},
        {"v8 scheme 15", ClassicBuilder(8, 1, 15), V::unknownScheme, 0},
        {"v9 of 300 bytes", test::V9Builder().flowset(256, Bytes(276, 1)).bytes(), V::record, 0},
        {"version 6", Bytes{0, 6, 0, 0}, V::unknownVersion, 0},
        {"version 0", Bytes(1468, 0), V::unknownVersion, 0},
        // Bytes a datagram lacks read as zeros, never as what an earlier datagram left.
        {"an empty datagram", Bytes{}, V::unknownVersion, 0},
        {"one byte", Bytes{5}, V::unknownVersion, 0},
        {"v5 cut after its version: count 0", Bytes{0, 5}, V::record, 1464},
        {"v8 cut before its scheme", Bytes{0, 8, 0, 1}, V::unknownScheme, 0},
    };
    // Every scheme at its largest count and one above.
    for (const classic::Scheme& s : classic::kSchemes) {
        const std::string name = "v8 " + std::string(s.keyword);
        // The full record size differs by scheme, so it comes from test::recordSize rather than a
        // constant.
        all.push_back({name + " full", ClassicBuilder(8, s.maxCount, s.code), V::record,
                       test::recordSize(8, s.code)});
        // The builder fills maxCount records but the header claims one more, which alone must give
        // countAboveLimit.
        all.push_back({name + " above", ClassicBuilder(8, s.maxCount, s.code).count(s.maxCount + 1),
                       V::countAboveLimit, 0});
    }
    return all;
}

TEST(RecorderCheck, GivesEveryVersionAndSchemeItsRecordOrItsRejection) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Check check = checkDatagram(Received(c.datagram));
        // Compared as ints so that a mismatched verdict prints as a number.
        EXPECT_EQ(static_cast<int>(check.verdict), static_cast<int>(c.verdict));
        EXPECT_EQ(check.recordSize, c.recordSize);
    }
}

TEST(RecorderCheck, NamesTheVersionAndSchemeItRejects) {
    // The version is the first two bytes read big-endian: {1, 5} gives 0x0105, that is 261, not 5.
    EXPECT_EQ(checkDatagram(Received(Bytes{0, 6})).version, 6);
    EXPECT_EQ(checkDatagram(Received(Bytes{1, 5})).version, 0x0105);
    // Scheme 200 matches no entry of classic::kSchemes, yet the check still reports both the
    // version and that scheme.
    const Check scheme = checkDatagram(Received(ClassicBuilder(8, 1, 200).bytes()));
    EXPECT_EQ(scheme.version, 8);
    EXPECT_EQ(scheme.scheme, 200);
}

}  // namespace
}  // namespace tallyx::flowrec
