// The bytes of every fault that changes bytes, as golden datagrams written out beside the tests,
// and the -X text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/faults.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/test/hex.hpp"
#include "tallyx/test/v9_templates.hpp"

namespace tallyx::pktsynth {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One golden datagram file and the run settings that must reproduce it byte for byte.
struct GoldenCase {
    std::string file;  // in tests/generator/golden/faults/
    // Fault text as readFaults takes it; every case uses an interval of 1, so the first datagram
    // is already hit.
    const char* faults;
    std::uint16_t version;
    const char* templates;  // -t content, or -O content when options
    bool options;
};

// gtest prints a failing parameter through this operator, found by argument-dependent lookup in
// this namespace, so a failure shows the file name rather than the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const GoldenCase& c) {
    return os << c.file;
}

class FaultBytes : public ::testing::TestWithParam<GoldenCase> {};

// The first datagram of a run (-f 1) that the fault hits, as the run builds it and lines it up.
TEST_P(FaultBytes, FirstDatagramHitIsTheOneWrittenOut) {
    const GoldenCase& c = GetParam();
    Settings s;
    s.Version = c.version;
    s.packets = 1;
    // Used only by the version 5 cases; a case with templates replaces it with 250000 below.
    s.UniqueRecordCount = 5;
    s.router_sc = 0x0a010203;
    std::uint32_t unixSecs = 1700000000;
    // A null templates pointer marks a version 5 case, which reads no template text.
    if (c.templates != nullptr) {
        const TemplateRead read = readTemplateText(c.templates, "test.cfg");
        ASSERT_TRUE(read.outcome.done());
        s.templates = read.templates;
        (c.options ? s.v9OptionTemplateSpecified : s.v9TemplateSpecified) = 1;
        s.UniqueRecordCount = 250000;
        unixSecs = 0x65a0b1c2;
    }
    // readFaults returns false on text it refuses, as the FaultText cases below show.
    ASSERT_TRUE(readFaults(c.faults, s.faults));
    DatagramSource source(s);
    // Whatever start writes goes to /dev/null; only the datagram bytes are compared.
    std::FILE* devNull = std::fopen("/dev/null", "w");
    ASSERT_TRUE(source.start(devNull).done());
    std::fclose(devNull);
    // A fixed time, set after start, keeps the datagram the same on every run, so it can equal the
    // stored file.
    source.setUnixSecs(unixSecs);
    Faults faults(s);
    DatagramBatch batch(1);
    // One datagram is asked for, with the faults applied, and the next line checks that exactly
    // one came out.
    ASSERT_TRUE(batch.fill(source, 1, &faults).done());
    ASSERT_EQ(batch.datagrams().size(), 1u);
    const auto got = batch.datagrams().front();
    // The expected bytes come from the hex file in the source tree, under the name the case gives.
    EXPECT_EQ(Bytes(got.begin(), got.end()),
              test::readHexFile(TALLYX_SOURCE_DIR "/tests/generator/golden/faults/" + c.file));
}

// Each case's test is named by its file name up to the first dot, so "v9opt_cut.hex" runs as
// v9opt_cut; these names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryFaultThatChangesBytes, FaultBytes,
    ::testing::Values(
        GoldenCase{"v5_cut.hex", "cut:1", 5, nullptr, false},
        GoldenCase{"v5_count.hex", "count:1", 5, nullptr, false},
        GoldenCase{"v5_version.hex", "version:1", 5, nullptr, false},
        GoldenCase{"v9_cut.hex", "cut:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_count.hex", "count:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_version.hex", "version:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_notemplate.hex", "notemplate:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_retemplate.hex", "retemplate:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_overlength.hex", "overlength:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9_zerofield.hex", "zerofield:1", 9, test::kFourFieldTemplate, false},
        GoldenCase{"v9opt_cut.hex", "cut:1", 9, test::kHelpOptionTemplates, true},
        GoldenCase{"v9opt_retemplate.hex", "retemplate:1", 9, test::kHelpOptionTemplates, true},
        GoldenCase{"v9opt_zerofield.hex", "zerofield:1", 9, test::kHelpOptionTemplates, true}),
    [](const auto& info) { return info.param.file.substr(0, info.param.file.find('.')); });

TEST(FaultBytes, CutKeepsTheFirstHalfOfARecordOfOddLengthRoundedUp) {
    // The help templates: the last flowset holds 35 records of 23 bytes and 3 bytes of padding.
    Settings s;
    s.Version = 9;
    s.packets = 1;
    s.templates = readTemplateText(test::kHelpDataTemplates, "test.cfg").templates;
    s.v9TemplateSpecified = 1;
    ASSERT_TRUE(readFaults("cut:1", s.faults));
    DatagramSource source(s);
    std::FILE* devNull = std::fopen("/dev/null", "w");
    ASSERT_TRUE(source.start(devNull).done());
    std::fclose(devNull);
    source.setUnixSecs(7);
    Faults faults(s);
    DatagramBatch batch(1);
    ASSERT_TRUE(batch.fill(source, 1, &faults).done());
    const auto got = batch.datagrams().front();
    // The whole uncut datagram for the same templates and time 7, built independently of the
    // batch.
    const Bytes whole = test::helpPacket(0, 7, 1);
    ASSERT_EQ(whole.size(), 1456u);
    // Half of the 23-byte record, rounded up, is 12 bytes, so its other 11 bytes and the 3 bytes
    // of padding are gone: 1456 - 14 = 1442 bytes remain.
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(whole.begin(), whole.end() - 3 - 11));
}

TEST(FaultText, ReadsFaultsWithTheirIntervalsOrRefusesTheText) {
    struct Case {
        const char* text;
        bool ok;
        // Kind and interval pairs, in the order the text gives them.
        std::vector<std::pair<FaultKind, std::uint32_t>> faults;
    };
    // From these cases: a name without an interval gets 100; names ignore case; leading zeros are
    // allowed; an interval must be plain digits from 1 to 4294967295; a repeated name, an empty
    // item, a second colon or any separator but a comma refuses the whole text.
    const Case cases[] = {
        {"gap", true, {{FaultKind::gap, 100}}},
        {"gap:10,dup:7,swap:13",
         true,
         {{FaultKind::gap, 10}, {FaultKind::dup, 7}, {FaultKind::swap, 13}}},
        {"Cut:1,COUNT", true, {{FaultKind::cut, 1}, {FaultKind::count, 100}}},
        {"version:4294967295", true, {{FaultKind::version, 4294967295u}}},
        {"notemplate,retemplate:3,overlength:5,zerofield:0007",
         true,
         {{FaultKind::notemplate, 100},
          {FaultKind::retemplate, 3},
          {FaultKind::overlength, 5},
          {FaultKind::zerofield, 7}}},
        {"", false, {}},
        {"gaps", false, {}},
        {"gap:0", false, {}},
        {"gap:", false, {}},
        {"gap:x", false, {}},
        {"gap:+5", false, {}},
        {"gap: 5", false, {}},
        {"gap:4294967296", false, {}},
        {"gap:10,", false, {}},
        {",gap", false, {}},
        {"gap,dup,gap", false, {}},
        {"gap:5:6", false, {}},
        {"gap;dup", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<FaultSpec> faults;
        // An ASSERT here returns from the whole test, so a wrong outcome skips every later case.
        ASSERT_EQ(readFaults(c.text, faults), c.ok);
        if (c.ok) {
            ASSERT_EQ(faults.size(), c.faults.size());
            for (std::size_t i = 0; i < faults.size(); ++i) {
                EXPECT_EQ(faults[i].kind, c.faults[i].first);
                EXPECT_EQ(faults[i].every, c.faults[i].second);
            }
        }
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
