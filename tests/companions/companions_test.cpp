// The test companions without SCTP: generated payloads and their check, sctpsend's datafile
// input and command line, hubsim's command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "hubsim/hubsim.hpp"
#include "sctpsend/sender.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/generated_payload.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Payload, WholePayloadsPassAndAnyChangeIsSeen) {
    for (const std::size_t size :
         {std::size_t{4}, std::size_t{5}, std::size_t{100}, std::size_t{1464}}) {
        Bytes p(size);
        fillGeneratedPayload(p, 0x01020304u + static_cast<std::uint32_t>(size));
        EXPECT_TRUE(isWholeGeneratedPayload(p)) << size;
        Bytes changed = p;
        changed.back() ^= 1;
        // A change in the number makes the pattern wrong too (sizes above 4).
        EXPECT_EQ(isWholeGeneratedPayload(changed), size == 4) << size;
        Bytes shifted(p.begin() + 1, p.end());  // a packet that starts one byte late
        shifted.push_back(0);
        EXPECT_EQ(isWholeGeneratedPayload(shifted), size == 4) << size;
    }
}

TEST(SctpsendFile, ReadsEveryRecordOfBothKindsOfDatafile) {
    test::TempDir dir;
    const Bytes v9a = test::V9Builder().sequence(1).bytes();
    const Bytes v9b = test::V9Builder().sequence(2).flowset(256, Bytes(8, 1)).bytes();
    std::FILE* f = std::fopen(dir.file("v9").c_str(), "wb");
    ASSERT_TRUE(datafile::writeV9Record(f, v9a));
    ASSERT_TRUE(datafile::writeV9Record(f, v9b));
    std::fclose(f);
    const auto v9 = sctpsend::readRecords(dir.file("v9"), true);
    EXPECT_EQ(v9.error, "");
    EXPECT_EQ(v9.records, (std::vector<Bytes>{v9a, v9b}));

    const Bytes v5 = test::ClassicBuilder(5, 30).bytes();
    const std::size_t size = datafile::fixedRecordSize(5);
    f = std::fopen(dir.file("v5").c_str(), "wb");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(datafile::writeFixedRecord(f, v5, size));
    }
    std::fclose(f);
    const auto classic = sctpsend::readRecords(dir.file("v5"), false);
    EXPECT_EQ(classic.error, "");
    ASSERT_EQ(classic.records.size(), 3u);
    EXPECT_EQ(classic.records[2].size(), size);

    // A cut file is refused whole rather than sent in part.
    const Bytes all = test::readFile(dir.file("v9"));
    test::writeFile(dir.file("cut"), std::span(all).first(all.size() - 1));
    EXPECT_NE(sctpsend::readRecords(dir.file("cut"), true).error, "");
    EXPECT_NE(sctpsend::readRecords(dir.file("missing"), true).error, "");
}

std::vector<const char*> argv(const std::vector<const char*>& args) {
    std::vector<const char*> v{"program"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

TEST(CommandLines, CompanionsRefuseWhatTheyCannotDo) {
    const std::vector<std::vector<const char*>> sctpsendRefused{{},
                                                                {"-count", "5"},
                                                                {"-port", "0"},
                                                                {"-port", "70000"},
                                                                {"-port", "9", "-size", "1,x"},
                                                                {"-port", "9", "-v9"},
                                                                {"-port", "9", "-streams", "65535"},
                                                                {"-port"}};
    for (const auto& args : sctpsendRefused) {
        const auto a = argv(args);
        EXPECT_FALSE(sctpsend::parseArgs(static_cast<int>(a.size()), a.data())) << a.size();
    }
    const auto ok = argv({"-port", "2055", "-size", "100,1464", "-streams", "0,3", "-assocs", "2",
                          "-count", "0", "-file", "x", "-v9"});
    const auto o = sctpsend::parseArgs(static_cast<int>(ok.size()), ok.data());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sizes, (std::vector<int>{100, 1464}));
    EXPECT_EQ(o->count, 0);
    EXPECT_TRUE(o->version9);

    const std::vector<std::vector<const char*>> hubsimRefused{{},
                                                              {"-ports", "1"},
                                                              {"-port", "x"},
                                                              {"-port", "1", "-ports", "1,a"},
                                                              {"-port", "1", "-rate"}};
    for (const auto& args : hubsimRefused) {
        const auto a = argv(args);
        EXPECT_FALSE(hubsim::parseArgs(static_cast<int>(a.size()), a.data())) << a.size();
    }
    const auto h = argv({"-port", "0", "-ports", "9996,2055,70000", "-check", "-quiet"});
    const auto ho = hubsim::parseArgs(static_cast<int>(h.size()), h.data());
    ASSERT_TRUE(ho);
    EXPECT_EQ(*ho->ports, (std::vector<std::int32_t>{9996, 2055, 70000}));
    const auto empty = argv({"-port", "0", "-ports", ""});
    EXPECT_TRUE(hubsim::parseArgs(static_cast<int>(empty.size()), empty.data())->ports->empty());
}

}  // namespace
}  // namespace tallyx
