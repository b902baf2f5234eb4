// The soak harness's verdicts: flatness judged on trends and not on single samples, pktsynth's
// sequence and values checked across their wraps, replay timing error per window.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/record_values.hpp"
#include "tallyx/soak/sequence.hpp"
#include "tallyx/soak/timing.hpp"
#include "tallyx/soak/trend.hpp"

namespace tallyx::soak {
namespace {

// A series sampled every 5 s for 10 minutes: 4 MiB resident, 5 descriptors, 2 threads, then
// whatever the case changes.
template <typename Change>
std::vector<Sample> series(const std::string& name, Change change) {
    std::vector<Sample> out;
    for (int i = 0; i <= 120; ++i) {
        Sample s{i * 5.0, name, 4096, 5, 2};
        change(i, s);
        out.push_back(s);
    }
    return out;
}

struct TrendCase {
    const char* name;
    void (*change)(int i, Sample& s);
    bool flat;
    const char* reason;
};

const TrendCase kTrendCases[] = {
    {"unchanged", [](int, Sample&) {}, true, ""},
    {"growing during the warm-up only",
     [](int i, Sample& s) { s.rssKib += i < 6 ? i * 500 : 3000; }, true, ""},
    {"one spike of memory, descriptors and threads",
     [](int i, Sample& s) {
         if (i == 100) {
             s.rssKib += 50000;
             s.fds += 3;
             s.threads += 1;
         }
     },
     true, ""},
    {"a spike in the last sample and a dip in the first after the warm-up",
     [](int i, Sample& s) {
         s.rssKib += i == 120 ? 50000 : i == 6 ? -1000 : 0;
         s.fds += i == 120 ? 2 : 0;
     },
     true, ""},
    {"noise within the bound", [](int i, Sample& s) { s.rssKib += (i % 3) * 100; }, true, ""},
    {"creeping memory", [](int i, Sample& s) { s.rssKib += i * 8; }, false, "resident memory"},
    {"a descriptor leaked now and then", [](int i, Sample& s) { s.fds += i / 40; }, false,
     "open descriptors"},
    {"a thread that stays", [](int i, Sample& s) { s.threads += i > 60 ? 1 : 0; }, false,
     "threads"},
};

TEST(SoakTrend, JudgesOnMediansOfThirdsAfterTheWarmUp) {
    for (const TrendCase& c : kTrendCases) {
        const auto verdicts = judge(series("daemon", c.change), Bounds{});
        ASSERT_EQ(verdicts.size(), 1u) << c.name;
        EXPECT_TRUE(verdicts[0].judged) << c.name;
        EXPECT_EQ(verdicts[0].flat, c.flat) << c.name << ": " << verdicts[0].reason;
        EXPECT_NE(verdicts[0].reason.find(c.reason), std::string::npos) << c.name;
    }
}

TEST(SoakTrend, JudgesEachSeriesOnItsOwnAndNeedsEnoughSamples) {
    auto samples = series("first", [](int, Sample&) {});
    const auto creeping = series("second", [](int i, Sample& s) { s.rssKib += i * 8; });
    samples.insert(samples.end(), creeping.begin(), creeping.end());
    samples.push_back(Sample{0, "short", 1000, 3, 1});
    samples.push_back(Sample{40, "short", 1000, 3, 1});
    const auto v = judge(samples, Bounds{});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_TRUE(v[0].judged && v[0].flat);
    EXPECT_EQ(v[0].afterWarmup.seconds, 30);
    EXPECT_TRUE(v[1].judged && !v[1].flat);
    EXPECT_FALSE(v[2].judged);
    EXPECT_NE(v[2].reason.find("too short to judge"), std::string::npos);
    // A series too short to judge decides nothing; one judged series must be flat.
    EXPECT_FALSE(allFlat(v));
    EXPECT_TRUE(allFlat({v[0], v[2]}));
    EXPECT_FALSE(allFlat({v[2]}));
}

TEST(SoakTrend, ReadsSamplesByColumnNameAndRefusesWhatDoesNotRead) {
    std::string error;
    std::istringstream good("t series extra rss_kib fds threads\n0 a 9 100 4 2\n\n5 b 9 200 5 1\n");
    const auto samples = readSamples(good, error);
    ASSERT_TRUE(samples.has_value()) << error;
    ASSERT_EQ(samples->size(), 2u);
    EXPECT_EQ((*samples)[1].series, "b");
    EXPECT_EQ((*samples)[1].rssKib, 200);
    EXPECT_EQ((*samples)[1].threads, 1);
    for (const char* bad :
         {"t series rss_kib fds\n0 a 1 2\n", "t series rss_kib fds threads\n0 a x 2 1\n",
          "t series rss_kib fds threads\n0 a 1 2\n"}) {
        std::istringstream in(bad);
        EXPECT_FALSE(readSamples(in, error).has_value()) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Version 5 datagrams exactly as pktsynth builds them with -e cycle.
std::vector<std::vector<std::uint8_t>> generated(std::uint32_t cycle, std::size_t datagrams) {
    pktsynth::ClassicRecords records(cycle, pktsynth::initData(0, 0), 0);
    std::uint32_t sequence = 0;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < datagrams; ++i) {
        std::array<std::uint8_t, pktsynth::kV5FlowBytes> datagram{};
        records.buildPak_v5(datagram, 1700000000, sequence);
        out.emplace_back(datagram.begin(), datagram.end());
    }
    return out;
}

TEST(SoakSequence, AcceptsTheGeneratorsRunAcrossEveryWrap) {
    // 3000 datagrams of 30 records: the cycle of 7 restarts over ten thousand times, and src_as,
    // which steps six times a cycle, passes 65535 once.
    SequenceCheck check(7);
    for (const auto& d : generated(7, 3000)) {
        check.datagram(d);
    }
    const SequenceReport& r = check.report();
    EXPECT_TRUE(r.ok()) << r.firstProblem;
    EXPECT_EQ(r.records, 90000u);
    EXPECT_EQ(r.cycleWraps, 90000u / 7);
    EXPECT_EQ(r.asWraps, 1u);
}

TEST(SoakSequence, CountsGapsWrongValuesAndForeignDatagrams) {
    auto run = generated(1000, 10);
    SequenceCheck check(1000);
    check.datagram(run[0]);
    check.datagram(run[3]);        // two datagrams of 30 records lost
    run[4][24 + 48 * 2 + 3] ^= 1;  // the third record's srcaddr
    check.datagram(run[4]);
    std::vector<std::uint8_t> v1 = run[5];
    v1[1] = 1;
    check.datagram(v1);
    check.datagram(std::vector<std::uint8_t>(run[6].begin(), run[6].begin() + 100));
    const SequenceReport& r = check.report();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.gaps, 1u);
    EXPECT_EQ(r.missingFlows, 60u);
    EXPECT_EQ(r.badRecords, 1u);
    EXPECT_EQ(r.badDatagrams, 2u);
    EXPECT_NE(r.firstProblem.find("flow_sequence 90, expected 30"), std::string::npos)
        << r.firstProblem;
}

// Capture times every 10 ms for 100 s.
std::vector<std::int64_t> everyTenMs() {
    std::vector<std::int64_t> t;
    for (std::int64_t i = 0; i < 10000; ++i) {
        t.push_back(5'000'000'000 + i * 10'000'000);
    }
    return t;
}

TEST(SoakTiming, AConstantDelayAndASingleLateDatagramLeaveTheMediansAlone) {
    TimingCheck check(everyTenMs(), 1);
    for (std::size_t i = 0; i < 10000; ++i) {
        const std::int64_t late = i == 9990 ? 400'000'000 : 0;
        check.arrival(i, 77'000'000'000 + static_cast<std::int64_t>(i) * 10'000'000 + late);
    }
    const TimingReport r = check.report(10);
    EXPECT_EQ(r.received, 10000u);
    ASSERT_EQ(r.windows.size(), 10u);
    EXPECT_NEAR(r.growthMs, 0, 1e-9);
    EXPECT_NEAR(r.windows[9].maxMs, 400, 1e-6);
    EXPECT_NEAR(r.windows[9].fromSeconds, 89.991, 1e-3);
}

TEST(SoakTiming, LatenessThatAddsUpGrowsFromWindowToWindow) {
    // Replayed at -x 2 with 1 ms of lateness gained per second of replay.
    TimingCheck check(everyTenMs(), 2);
    for (std::size_t i = 0; i < 10000; i += 1) {
        if (i == 500) {
            continue;  // one lost
        }
        const double due = static_cast<double>(i) * 5e6;
        check.arrival(i, static_cast<std::int64_t>(due + due / 1000));
    }
    check.arrival(7, 1);  // once more: a duplicate, not a second arrival
    const TimingReport r = check.report(5);
    EXPECT_EQ(r.received, 9999u);
    EXPECT_EQ(r.duplicates, 1u);
    // Windows of 10 s of replay each: medians 10 ms apart, 40 ms from the first to the last.
    EXPECT_NEAR(r.growthMs, 40, 0.1);
}

}  // namespace
}  // namespace tallyx::soak
