// flowrate end to end on 127.0.0.1: the result of a known stream, the too-short run, the fatal
// paths, the signal exit; the rate arithmetic and the options in-process.
#include "flowrate/flowrate.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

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

// The result line as the system words it, from the port and three single-precision values.
std::string resultLine(std::uint16_t port, float perSec, float perDatagram, float perFlow) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\nAverage Tallyx data arrival rates on port %d are\n%2.2f datagrams/sec, %3.2f "
                  "flows/datagram, %3.2f packets/flow\n\n",
                  int{port}, double{perSec}, double{perDatagram}, double{perFlow});
    return text;
}

// Datagrams with what each must add to the flows and the packets by the counting rules.
struct Stream {
    std::vector<Bytes> datagrams;
    std::int64_t flows = 0;
    std::int64_t packets = 0;

    void add(const Bytes& d, std::int64_t f, std::int64_t p) {
        datagrams.push_back(d);
        flows += f;
        packets += p;
    }
};

Stream knownStream() {
    Stream s;
    s.add(ClassicBuilder(5, 30).each(Field::dPkts, 1000, 0), 30, 30 * 1000);
    // the same count with one record: the other 29 add nothing, not what the one before left
    s.add(ClassicBuilder(5, 30).each(Field::dPkts, 1, 0).cut(24 + 48), 30, 1);
    s.add(ClassicBuilder(1, 24).each(Field::dPkts, 1, 1), 24, 24 * 25 / 2);
    s.add(ClassicBuilder(7, 27).each(Field::dPkts, 3, 0), 27, 27 * 3);
    // dPkts sits at its own offset in schemes 6, 7 and 8
    s.add(ClassicBuilder(8, 45, 6).each(Field::dPkts, 4, 0), 45, 45 * 4);
    s.add(ClassicBuilder(8, 36, 7).each(Field::dPkts, 5, 0).each(Field::extraPkts, 100, 0), 36,
          36 * 5);
    s.add(ClassicBuilder(8, 32, 8).each(Field::dPkts, 6, 0).each(Field::dOctets, 100, 0), 32,
          32 * 6);
    s.add(ClassicBuilder(8, 35, 14).each(Field::dPkts, 7, 0).each(Field::flows, 100, 0).padTo(1468),
          35, 35 * 7);
    // an unknown scheme is counted as a datagram and nothing else, whatever its header says
    s.add(ClassicBuilder(8, 7, 15).header(Field::agg_version, 1), 0, 0);
    // version 9 adds its flowset count to the flows and nothing to the packets
    s.add(V9Builder().templates({{256, {{1, 4}}}}).flowset(256, Bytes(8, 9)).count(4).bytes(), 4,
          0);
    s.add(ClassicBuilder(1, 0), 0, 0);
    return s;
}

TEST(FlowrateResult, AveragesAKnownStreamOverTheWholeSecondsItPrinted) {
    const Stream s = knownStream();
    const auto count = static_cast<std::int32_t>(s.datagrams.size());
    auto r =
        tallyx::test::startReceiver("flowrate", {"-c", std::to_string(count)}, "started: ", utc());
    ASSERT_TRUE(r.child->waitForOut("\n"));
    const std::time_t started = printedTime(r.child->out(), "started: ");
    UdpSocket sender;
    const std::size_t half = s.datagrams.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        sender.sendTo(r.port, s.datagrams[i]);
    }
    // The rest goes out two seconds later by the clock the tool reads, so that the run is long
    // enough to give a result.
    while (std::time(nullptr) < started + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::size_t i = half; i < s.datagrams.size(); ++i) {
        sender.sendTo(r.port, s.datagrams[i]);
    }
    const auto res = r.child->wait();
    ASSERT_EQ(res.status, 0) << res.err;
    const std::time_t ended = printedTime(res.out, "ended: ");
    const std::int64_t elapsed = ended - started;
    ASSERT_GE(elapsed, 2);
    const float n = static_cast<float>(count);
    const float flows = static_cast<float>(s.flows);
    const std::string expected = resultLine(r.port, n / static_cast<float>(elapsed), flows / n,
                                            static_cast<float>(s.packets) / flows);
    EXPECT_EQ(res.out.substr(res.out.find("\nAverage")), expected);
    EXPECT_EQ(res.err, "");
}

TEST(FlowrateResult, ARunOfOneSecondOrLessAsksForALargerCount) {
    // A negative count receives nothing and ends at once; a count of 1 gets its datagram once the
    // clock has moved one second past the start, so that the run lasts exactly one second.
    for (const char* count : {"-3", "1"}) {
        SCOPED_TRACE(count);
        auto r = tallyx::test::startReceiver("flowrate", {"-c", count}, "started: ", utc());
        ASSERT_TRUE(r.child->waitForOut("\n"));
        const std::time_t started = printedTime(r.child->out(), "started: ");
        while (std::time(nullptr) < started + 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        UdpSocket().sendTo(r.port, ClassicBuilder(5, 30).each(Field::dPkts, 1, 0).bytes());
        const auto res = r.child->wait();
        const std::int64_t elapsed =
            printedTime(res.out, "ended: ") - printedTime(res.out, "started: ");
        if (elapsed >= 2) {
            // a very slow machine: the run was long enough after all
            EXPECT_EQ(res.status, 0);
            continue;
        }
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out.rfind("started: ", 0), 0u) << res.out;
        const std::size_t ended = res.out.find("\nended: ");
        ASSERT_NE(ended, std::string::npos) << res.out;
        EXPECT_EQ(res.out.substr(res.out.find('\n', ended + 1) + 1),
                  "Please increase flowcount and re-run\n");
        EXPECT_EQ(res.err, "exiting\n");
    }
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
        flowrate::printResult(out, 9991,
                              flowrate::averages(c.count, c.flows, c.packets, c.elapsed));
        std::fclose(out);
        EXPECT_EQ(std::string(text, size),
                  std::string("\nAverage Tallyx data arrival rates on port 9991 are\n") + c.values +
                      "\n\n");
        std::free(text);
    }
}

TEST(FlowrateRates, NoFlowsGiveAPacketsPerFlowThatIsNotANumber) {
    const flowrate::Rates r = flowrate::averages(3, 0, 0, 2);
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
        flowrate::Settings s;
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(flowrate::parseOptions(argv.argc(), argv.argv(), s));
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.socketBuffer, c.socketBuffer);
    }
}

}  // namespace
