// flowrate's count and result in-process with a clock that reads given seconds; end to end on
// 127.0.0.1 the result and the too-short run of the real program, the fatal paths, the signal
// exit; the rate arithmetic and the options in-process.
#include "flowrate/flowrate.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using tallyx::classic::Field;
using tallyx::test::ClassicBuilder;
using tallyx::test::UdpSocket;
using tallyx::test::V9Builder;
using Bytes = std::vector<std::uint8_t>;

std::string program() {
    return tallyx::test::binPath("flowrate");
}

tallyx::test::RunOptions utc() {
    tallyx::test::RunOptions o;
    o.env = {"TZ=UTC0"};
    return o;
}

// The time of a "started: " or "ended: " line, printed in UTC as ctime text.
std::time_t printedTime(const std::string& out, const std::string& prefix) {
    const std::size_t at = out.find(prefix);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << prefix << " line in " << out;
        return 0;
    }
    std::tm tm{};
    if (strptime(out.c_str() + at + prefix.size(), "%a %b %d %H:%M:%S %Y", &tm) == nullptr) {
        ADD_FAILURE() << "no ctime text after " << prefix;
        return 0;
    }
    return timegm(&tm);
}

// Datagrams of every version with what each adds to the flows and the packets, and the figures
// they make: 11 datagrams, 263 flows, 31179 packets.
std::vector<Bytes> knownStream() {
    return {
        // 30 flows, 30000 packets
        ClassicBuilder(5, 30).each(Field::dPkts, 1000, 0),
        // the same count with one record: the other 29 add nothing, not what the one before left
        ClassicBuilder(5, 30).each(Field::dPkts, 1, 0).cut(24 + 48),
        // 24 flows, 1 + 2 + ... + 24 = 300 packets
        ClassicBuilder(1, 24).each(Field::dPkts, 1, 1),
        // 27 flows, 81 packets
        ClassicBuilder(7, 27).each(Field::dPkts, 3, 0),
        // dPkts sits at its own offset in schemes 6, 7 and 8: 45 + 36 + 32 flows, 180 + 180 + 192
        // packets
        ClassicBuilder(8, 45, 6).each(Field::dPkts, 4, 0),
        ClassicBuilder(8, 36, 7).each(Field::dPkts, 5, 0).each(Field::extraPkts, 100, 0),
        ClassicBuilder(8, 32, 8).each(Field::dPkts, 6, 0).each(Field::dOctets, 100, 0),
        // 35 flows, 245 packets
        ClassicBuilder(8, 35, 14).each(Field::dPkts, 7, 0).each(Field::flows, 100, 0).padTo(1468),
        // an unknown scheme is counted as a datagram and nothing else, whatever its header says
        ClassicBuilder(8, 7, 15).header(Field::agg_version, 1),
        // version 9 adds its flowset count to the flows (4) and nothing to the packets
        V9Builder().templates({{256, {{1, 4}}}}).flowset(256, Bytes(8, 9)).count(4).bytes(),
        ClassicBuilder(1, 0),
    };
}

// flowrate's count and result in this process on a socket of its own, with a clock that reads
// the given whole seconds. The datagrams go out when the clock is first read: the socket is ready
// by then, and they wait in it.
struct Measured {
    int status = -1;
    std::string out, err;
    // The arrival the end of the run was read from, and when the later datagrams went out.
    std::optional<double> endArrival;
    double laterSent = 0;
};

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The later datagrams follow the others after a gap, all before the first receive.
Measured measureWithClock(const std::vector<Bytes>& datagrams, std::int32_t count,
                          std::vector<std::int64_t> clockSeconds, std::uint16_t& port,
                          const std::vector<Bytes>& later = {}) {
    std::optional<tallyx::flowtool::Receiver> receiver = tallyx::flowtool::Receiver::open(
        "flowrate", {.port = 0, .socketBuffer = 4 * 1024 * 1024, .arrivalTimes = true});
    if (!receiver) {
        ADD_FAILURE() << "no socket";
        return {};
    }
    port = receiver->port();
    tallyx::flowrate::Settings settings;
    settings.port = port;
    settings.count = count;
    Measured m;
    std::size_t reads = 0;
    auto clock = [&](const timespec* arrival) -> std::int64_t {
        if (reads == 0) {
            UdpSocket sender;
            for (const Bytes& d : datagrams) {
                sender.sendTo(port, d);
            }
            if (!later.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the gap measured
                m.laterSent = tallyx::test::realNow();
                for (const Bytes& d : later) {
                    sender.sendTo(port, d);
                }
            }
        } else if (arrival != nullptr) {
            m.endArrival = seconds(*arrival);
        }
        return clockSeconds.at(reads++);
    };
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    testing::internal::CaptureStderr();
    m.status = tallyx::flowrate::measure(settings, "flowrate", *receiver, clock, out);
    m.err = testing::internal::GetCapturedStderr();
    std::fclose(out);
    m.out.assign(text, size);
    std::free(text);
    return m;
}

class FlowrateMeasure : public ::testing::Test {
  protected:
    // ctime text in UTC, whatever the machine's zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> savedTz_;
};

TEST_F(FlowrateMeasure, AveragesAKnownStreamOverTheWholeSecondsOfTheRun) {
    std::uint16_t port = 0;
    const Measured m = measureWithClock(knownStream(), 11, {1000000000, 1000000010}, port);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.out,
              "started: Sun Sep  9 01:46:40 2001\n"
              "ended: Sun Sep  9 01:46:50 2001\n"
              "\nAverage Tallyx data arrival rates on port " +
                  std::to_string(port) +
                  " are\n"
                  "1.10 datagrams/sec, 23.91 flows/datagram, 118.55 packets/flow\n\n");
    EXPECT_EQ(m.err, "");
}

// 40 datagrams wait before the first receive, taken in batches: the count of 35 ends inside the
// second. The five after it (of no known version) are never looked at, and the run ends at the
// kernel's arrival time of the 35th, before the five were even sent.
TEST_F(FlowrateMeasure, ACountEndingInsideABatchEndsAtTheArrivalOfTheLastCounted) {
    const std::vector<Bytes> counted(35, ClassicBuilder(5, 30).each(Field::dPkts, 1, 0));
    const std::vector<Bytes> after(5, Bytes{0, 2, 0, 0});
    const double start = tallyx::test::realNow();
    std::uint16_t port = 0;
    const Measured m = measureWithClock(counted, 35, {1000000000, 1000000010}, port, after);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.out.substr(m.out.find("\nAverage")),
              "\nAverage Tallyx data arrival rates on port " + std::to_string(port) +
                  " are\n3.50 datagrams/sec, 30.00 flows/datagram, 1.00 packets/flow\n\n");
    EXPECT_EQ(m.err, "");
    ASSERT_TRUE(m.endArrival.has_value());
    // The clock the kernel stamps with may run a little behind the one read here.
    EXPECT_GE(*m.endArrival, start - 0.005);
    EXPECT_LT(*m.endArrival, m.laterSent);
}

TEST_F(FlowrateMeasure, ARunOfOneSecondOrLessAsksForALargerCount) {
    struct Case {
        const char* name;
        std::int32_t count;
        std::int64_t elapsed;
    };
    const Case cases[] = {
        {"one second", 1, 1},
        {"within the second", 1, 0},
        // a negative count receives nothing
        {"a negative count", -3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        const Measured m = measureWithClock({ClassicBuilder(5, 30).each(Field::dPkts, 1, 0)},
                                            c.count, {1000000000, 1000000000 + c.elapsed}, port);
        EXPECT_EQ(m.status, 1);
        EXPECT_EQ(m.out, "started: Sun Sep  9 01:46:40 2001\nended: Sun Sep  9 01:46:4" +
                             std::to_string(c.elapsed) +
                             " 2001\nPlease increase flowcount and re-run\n");
        EXPECT_EQ(m.err, "exiting\n");
    }
}

TEST(FlowrateResult, TheProgramAveragesOverTheWholeSecondsItPrinted) {
    // Four datagrams of 30 flows with 2 packets each; the last two go out two seconds after the
    // start by the clock the tool reads, so that the run is long enough to give a result.
    const Bytes d = ClassicBuilder(5, 30).each(Field::dPkts, 2, 0);
    auto r = tallyx::test::startReceiver("flowrate", {"-c", "4"}, "started: ", utc());
    ASSERT_TRUE(r.child->waitForOut("\n"));
    const std::time_t started = printedTime(r.child->out(), "started: ");
    UdpSocket sender;
    sender.sendTo(r.port, d);
    sender.sendTo(r.port, d);
    while (std::time(nullptr) < started + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sender.sendTo(r.port, d);
    sender.sendTo(r.port, d);
    const auto res = r.child->wait();
    ASSERT_EQ(res.status, 0) << res.err;
    // 4 datagrams over the seconds the run took, as a busy machine may stretch it.
    const std::map<std::int64_t, std::string> perSecond = {{2, "2.00"}, {3, "1.33"}, {4, "1.00"},
                                                           {5, "0.80"}, {6, "0.67"}, {7, "0.57"},
                                                           {8, "0.50"}, {9, "0.44"}, {10, "0.40"}};
    const auto figure = perSecond.find(printedTime(res.out, "ended: ") - started);
    ASSERT_NE(figure, perSecond.end()) << res.out;
    EXPECT_EQ(res.out.substr(res.out.find("\nAverage")),
              "\nAverage Tallyx data arrival rates on port " + std::to_string(r.port) + " are\n" +
                  figure->second + " datagrams/sec, 30.00 flows/datagram, 2.00 packets/flow\n\n");
    EXPECT_EQ(res.err, "");
}

TEST(FlowrateResult, EndsAsSoonAsTheCountHasArrivedAndAveragesExactlyThose) {
    // Three datagrams of 10, 20 and 30 flows, sent two seconds after the start by the clock the
    // tool reads: the third ends the run, with nothing after it, and the result is 3 datagrams
    // and 20 flows a datagram.
    auto r = tallyx::test::startReceiver("flowrate", {"-c", "3"}, "started: ", utc());
    ASSERT_TRUE(r.child->waitForOut("\n"));
    const std::time_t started = printedTime(r.child->out(), "started: ");
    while (std::time(nullptr) < started + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    UdpSocket sender;
    for (int flows : {10, 20, 30}) {
        sender.sendTo(r.port, ClassicBuilder(5, flows).each(Field::dPkts, 3, 0).bytes());
    }
    // Far below the test's own time limit: a run still waiting for a fourth datagram fails here.
    const auto res = r.child->wait(std::chrono::seconds(10));
    ASSERT_FALSE(res.timedOut) << "still waiting after the count: " << res.out;
    ASSERT_EQ(res.status, 0) << res.err;
    const std::time_t elapsed = printedTime(res.out, "ended: ") - started;
    ASSERT_GE(elapsed, 2) << res.out;
    char perSecond[32];
    std::snprintf(perSecond, sizeof perSecond, "%.2f", 3.0 / static_cast<double>(elapsed));
    EXPECT_EQ(res.out.substr(res.out.find("\nAverage")),
              "\nAverage Tallyx data arrival rates on port " + std::to_string(r.port) + " are\n" +
                  perSecond + " datagrams/sec, 20.00 flows/datagram, 3.00 packets/flow\n\n");
    EXPECT_EQ(res.err, "");
}

TEST(FlowrateResult, ANegativeCountEndsAtOnceAskingForALargerCount) {
    auto r = tallyx::test::startReceiver("flowrate", {"-c", "-3"}, "started: ", utc());
    const auto res = r.child->wait();
    EXPECT_EQ(res.status, 1);
    const std::string time = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4}\n";
    EXPECT_TRUE(std::regex_match(res.out, std::regex("started: " + time + "ended: " + time +
                                                     "Please increase flowcount and re-run\n")))
        << res.out;
    EXPECT_EQ(res.err, "exiting\n");
}

struct FatalCase {
    const char* name;
    Bytes datagram;
    std::string message;  // after "<program>: "
};

TEST(FlowrateFatal, EachRefusedDatagramEndsTheRunWithItsMessage) {
    const FatalCase cases[] = {
        {"aggregation version 1", ClassicBuilder(8, 1, 1).header(Field::agg_version, 1),
         "Invalid aggregation version\n"},
        {"aggregation version 3", ClassicBuilder(8, 1, 6).header(Field::agg_version, 3),
         "Invalid aggregation version\n"},
        // the count is checked before the aggregation version
        {"PREPORTPROTOCOL count 36", ClassicBuilder(8, 36, 14).header(Field::agg_version, 1),
         "Invalid flow count\n"},
        {"v1 count 25", ClassicBuilder(1, 25), "Invalid flow count\n"},
        {"v5 count 31", ClassicBuilder(5, 30).count(31), "Invalid flow count\n"},
        {"version 6", ClassicBuilder(5, 1).header(Field::version, 6),
         "Received unknown or invalid datagram, version number = 6\n"},
        {"version 65535", ClassicBuilder(1, 1).header(Field::version, 65535),
         "Received unknown or invalid datagram, version number = 65535\n"},
        {"empty datagram", {}, "Received unknown or invalid datagram, version number = 0\n"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tallyx::test::startReceiver("flowrate", {"-c", "5"}, "started: ");
        UdpSocket().sendTo(r.port, c.datagram);
        const auto res = r.child->wait();
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, program() + ": " + c.message + "exiting\n");
        EXPECT_EQ(res.out.find("ended: "), std::string::npos);
    }
}

TEST(FlowrateSignals, SIGTERMWhileCountingEndsWith15AndNoResult) {
    auto r = tallyx::test::startReceiver("flowrate", {"-c", "3"}, "started: ");
    UdpSocket().sendTo(r.port, ClassicBuilder(1, 1).bytes());
    r.child->signal(SIGTERM);
    const auto res = r.child->wait();
    EXPECT_EQ(res.status, 15);
    EXPECT_EQ(res.err, "Received signal 15\nexiting\n");
    EXPECT_EQ(res.out.find("ended: "), std::string::npos);
}

TEST(FlowrateRates, SinglePrecisionAveragesAndTheirLine) {
    struct Case {
        std::int32_t count, flows, packets;
        std::int64_t elapsed;
        const char* values;
    };
    const Case cases[] = {
        {100, 3000, 3000, 10, "10.00 datagrams/sec, 30.00 flows/datagram, 1.00 packets/flow"},
        // version 9 only: flows but no packets
        {5, 20, 0, 2, "2.50 datagrams/sec, 4.00 flows/datagram, 0.00 packets/flow"},
        {7, 7, 22, 3, "2.33 datagrams/sec, 1.00 flows/datagram, 3.14 packets/flow"},
        // single precision: 16777217 flows become 16777216
        {1, 16777217, 16777217, 2,
         "0.50 datagrams/sec, 16777216.00 flows/datagram, 1.00 "
         "packets/flow"},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        tallyx::flowrate::printResult(
            out, 9991, tallyx::flowrate::averages(c.count, c.flows, c.packets, c.elapsed));
        std::fclose(out);
        EXPECT_EQ(std::string(text, size),
                  std::string("\nAverage Tallyx data arrival rates on port 9991 are\n") + c.values +
                      "\n\n");
        std::free(text);
    }
}

TEST(FlowrateRates, NoFlowsGiveAPacketsPerFlowThatIsNotANumber) {
    const tallyx::flowrate::Rates r = tallyx::flowrate::averages(3, 0, 0, 2);
    EXPECT_TRUE(std::isnan(r.packetsPerFlow));
    EXPECT_FLOAT_EQ(r.flowsPerDatagram, 0.0f);
}

const std::string kUsageTail =
    " [-p <udp port>] [-c <count>] [-s <soc buf>]\n\n"
    "  -h           : Help (this message)\n"
    "  -p <udp port>: UDP port to receive flows (default 9991)\n"
    "  -c <count>   : Number of flows to count (default 100)\n"
    "  -s <soc buf> : Receive socket buffer size (default 90000 bytes)\n\n";

TEST(FlowrateOptions, UsageTextForHelpUnknownOptionsAndZeroValues) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"-a"}, {"-c"}, {"-c", "0"}, {"-c", "none"}, {"-p", "65536"}, {"-s", "0"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto res = tallyx::test::runTool("flowrate", args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "\nUsage: " + program() + kUsageTail);
        EXPECT_EQ(res.out, "");
    }
}

TEST(FlowrateOptions, ConvertsValuesLikeAtoi) {
    struct Case {
        std::vector<std::string> args;
        std::uint16_t port;
        std::int32_t count;
        int socketBuffer;
    };
    const Case cases[] = {
        {{}, 9991, 100, 90000},
        {{"-c", "-5"}, 9991, -5, 90000},
        {{"-c", " 12x", "-p", "65537", "-s", "-1"}, 1, 12, -1},
        {{"-c", "4294967298"}, 9991, 2, 90000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flowrate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tallyx::test::Argv argv(args);
        tallyx::flowrate::Settings s;
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(tallyx::flowrate::parseOptions(argv.argc(), argv.argv(), s));
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.socketBuffer, c.socketBuffer);
    }
}

}  // namespace
