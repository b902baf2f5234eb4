// The command line: whole-word options, strtol-style values, the checks after reading, the levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingestd/settings.hpp"

namespace tallyx::ingestd {
namespace {

// Puts "ingestd" in front as the program name and hands parseArgs pointers into the strings of
// args; args is a by-value copy that outlives the call, so the pointers stay valid while parseArgs
// reads them.
std::optional<Settings> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ingestd");
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    // The array is not null-terminated; parseArgs gets the count explicitly.
    return parseArgs(static_cast<int>(argv.size()), argv.data());
}

// The four mandatory options, then whatever the case adds.
std::vector<std::string> withRequired(std::vector<std::string> extra) {
    // The extra options come after these, so an option repeated in extra is read later and, as
    // TakesTheLastValueAndDebugAnywhere shows, its value wins.
    std::vector<std::string> args{"-forwardingport", "7000", "-udpsocketbufsize", "65536",
                                  "-packetpoolsize", "1000", "-maxpacketsize",    "1464"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Each vector must make parse return no value; the second one lacks -maxpacketsize.
TEST(ParseArgs, RefusesWhatTheUsageTextCovers) {
    const std::vector<std::vector<std::string>> refused{
        {},
        {"-forwardingport", "7000", "-udpsocketbufsize", "1", "-packetpoolsize", "1"},
        withRequired({"-verbose"}),
        withRequired({"-ForwardingPort", "7000"}),
        withRequired({"7"}),                        // a surplus value
        withRequired({"-logstats"}),                // a value missing at the end
        withRequired({"-poolusagewarnpct", "60"}),  // above the default cancel level 50
        withRequired({"-poolusagewarnpct", "-5"}),  // read as unsigned: far above 100
        withRequired({"-cancelpoolusagewarnpct", "101"}),
        withRequired({"-debug", "5"}),  // -debug takes no value
        withRequired({"-forwardingport", "-1"}),
        withRequired({"-maxpacketsize", "-20"}),
        withRequired({"-packetpoolsize", "-1"}),
        withRequired({"-udpsocketbufsize", "-3"}),
        // The metrics file goes with the statistics reports, and needs a name.
        withRequired({"-metricsfile", "/run/ingestd/ingestd.prom"}),
        withRequired({"-metricsfile", "/run/ingestd/ingestd.prom", "-logstats", "0"}),
        withRequired({"-logstats", "10", "-metricsfile", ""}),
        withRequired({"-logstats", "10", "-metricsfile", "m.prom", "-metricsfile", ""}),
        withRequired({"-logstats", "10", "-metricsfile"}),
    };
    for (const auto& args : refused) {
        std::string shown;
        for (const auto& a : args) {
            shown += a + " ";
        }
        // The arguments joined with spaces name the failing case in the message.
        EXPECT_FALSE(parse(args).has_value()) << shown;
    }
}

// Leading spaces and a sign are taken, trailing text is dropped, and "0x10" stops at the x, so it
// reads as 0; a value with no digits reads as 0 and parse still accepts it.
TEST(ParseArgs, ReadsValuesTheWayStrtolDoes) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    for (const Case& c : {Case{"abc", 0}, Case{"  12", 12}, Case{"+7", 7}, Case{"15abc", 15},
                          Case{"", 0}, Case{"0x10", 0}, Case{"-0", 0}}) {
        EXPECT_EQ(stringToInt(c.text), c.value) << c.text;
    }
    const auto s = parse(withRequired({"-maxpacketsize", "abc"}));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->maxpacketsize, 0);
}

// A negative -logstats is kept as given, -debug may appear twice and anywhere, and without the
// options the defaults are debug off, -logstats -1 and no metrics file.
TEST(ParseArgs, TakesTheLastValueAndDebugAnywhere) {
    const auto s =
        parse({"-debug", "-forwardingport", "1", "-forwardingport", "2055", "-udpsocketbufsize",
               "0", "-packetpoolsize", "10", "-debug", "-maxpacketsize", "100", "-logstats", "-4"});
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->debugEnabled_);
    EXPECT_EQ(s->forwardingport, 2055);
    EXPECT_EQ(s->udpsocketbufsize, 0);
    EXPECT_EQ(s->logstatsinterval, -4);
    EXPECT_FALSE(parse(withRequired({}))->debugEnabled_);
    EXPECT_EQ(parse(withRequired({}))->logstatsinterval, -1);
    EXPECT_EQ(parse(withRequired({}))->metricsfile, "");
    // The empty-name and -logstats checks run on the final values, so a first -metricsfile given
    // before -logstats is simply replaced.
    const auto m = parse(withRequired(
        {"-metricsfile", "a.prom", "-logstats", "5", "-metricsfile", "/run/ingestd/ingestd.prom"}));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->metricsfile, "/run/ingestd/ingestd.prom");
}

// Entries are the pool size times the percentage over 100, rounded down: 10 at the default 15
// gives 1.5, so 1. The defaults are 15 and 50. The 2147483647 case at 100 needs more than 32 bits
// before the division.
TEST(ParseArgs, ComputesTheWarningLevelsInEntries) {
    struct Case {
        const char* pool;
        const char* warn;    // nullptr: the default
        const char* cancel;  // nullptr: the default
        std::uint32_t warnEntries, cancelEntries;
    };
    const Case cases[] = {
        {"1000", nullptr, nullptr, 150, 500},
        {"10", nullptr, nullptr, 1, 5},
        {"0", nullptr, nullptr, 0, 0},
        {"1000", "50", "50", 500, 500},
        {"7", "0", "100", 0, 7},
        {"10000", "100", "100", 10000, 10000},
        // Large pools do not wrap around 32 bits.
        {"2147483647", "100", "100", 2147483647u, 2147483647u},
        {"50000000", "15", "100", 7500000u, 50000000u},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-forwardingport", "1",    "-udpsocketbufsize", "1",
                                      "-packetpoolsize", c.pool, "-maxpacketsize",    "1"};
        // Only options a case names are appended, so a null pointer leaves that level at its
        // default.
        if (c.warn != nullptr) {
            args.insert(args.end(), {"-poolusagewarnpct", c.warn});
        }
        if (c.cancel != nullptr) {
            args.insert(args.end(), {"-cancelpoolusagewarnpct", c.cancel});
        }
        const auto s = parse(args);
        ASSERT_TRUE(s.has_value()) << c.pool;
        EXPECT_EQ(s->poolUsageWarningNumPackets_, c.warnEntries) << c.pool;
        EXPECT_EQ(s->cancelPoolUsageWarningNumPackets_, c.cancelEntries) << c.pool;
    }
}

}  // namespace
}  // namespace tallyx::ingestd
