// pktsynth's faults end to end: one exporter sends versions 5, 7, 8 and 9 with every 10th
// datagram never sent, every 7th twice and every 13th after the next one (-X gap:10,dup:7,swap:13),
// another sends the same without faults; flowprint, flowrate and flowrec with -L report exactly
// what the positions imply, each exporter's streams apart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using namespace std::chrono_literals;
using tallyx::test::binPath;

// 60 datagrams built: 10, 20, 30, 40, 50 and 60 never sent (60 is the last: never known to be
// lost); 7, 14, ..., 56 twice; 13, 26 and 52 after the next one, 39 in its place, as 40 that it
// waits for is never sent. 62 datagrams arrive. The faultless exporter sends 62.
constexpr char kReport[] =
    "sequence 127.0.0.1 version 5 engine 0/0: 62 datagrams, 150 records lost, 8 duplicates, 3 "
    "late, 0 restarts\n"
    "sequence 127.0.0.2 version 5 engine 0/0: 62 datagrams, 0 records lost, 0 duplicates, 0 late, "
    "0 restarts\n"
    "sequence 127.0.0.1 version 7: 62 datagrams, 135 records lost, 8 duplicates, 3 late, 0 "
    "restarts\n"
    "sequence 127.0.0.2 version 7: 62 datagrams, 0 records lost, 0 duplicates, 0 late, 0 "
    "restarts\n"
    "sequence 127.0.0.1 version 8 engine 0/0: 62 datagrams, 255 records lost, 8 duplicates, 3 "
    "late, 0 restarts\n"
    "sequence 127.0.0.2 version 8 engine 0/0: 62 datagrams, 0 records lost, 0 duplicates, 0 late, "
    "0 restarts\n"
    "sequence 127.0.0.1 version 9 source 0: 62 datagrams, 5 packets lost, 8 duplicates, 3 late, "
    "0 restarts\n"
    "sequence 127.0.0.2 version 9 source 0: 62 datagrams, 0 packets lost, 0 duplicates, 0 late, 0 "
    "restarts\n";

// Waits (bounded) until the receiver has taken everything from its socket, so that the next
// sender's datagrams find room.
void awaitDrained(std::uint16_t port) {
    tallyx::test::waitReceiveQueueEmpty(port, 0ms, 60s);
}

void sendPktsynth(std::uint16_t port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binPath("pktsynth"), "-d", "127.0.0.1", "-p",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    const tallyx::test::RunResult r = tallyx::test::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    awaitDrained(port);
}

// Both exporters, version after version.
void sendBoth(std::uint16_t port, const std::string& templates) {
    const std::vector<std::vector<std::string>> versions = {
        {"-v", "5"}, {"-v", "7"}, {"-v", "8", "-a", "AS"}, {"-v", "9", "-t", templates}};
    for (std::vector<std::string> v : versions) {
        std::vector<std::string> faulty = v;
        faulty.insert(faulty.end(),
                      {"-f", "60", "-b", "60", "-S", "127.0.0.1", "-X", "gap:10,dup:7,swap:13"});
        sendPktsynth(port, faulty);
        // The last run in two bursts two seconds apart: flowrate measures whole seconds and asks
        // for a larger count after a run of one second or less.
        const bool last = v == versions.back();
        v.insert(v.end(), {"-f", "62", "-b", last ? "31" : "62", "-i", "2000", "-S", "127.0.0.2"});
        sendPktsynth(port, v);
    }
}

std::string reportLines(const std::string& text) {
    std::istringstream in(text);
    std::string report;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("sequence ", 0) == 0) {
            report += line + "\n";
        }
    }
    return report;
}

TEST(PktsynthFaults, EachReceivingToolReportsWhatTheFaultPositionsImply) {
    const tallyx::test::TempDir dir;
    { std::ofstream(dir.file("templates")) << "Template 256\n    data 1[4],2[4],8[4],12[4]\n"; }
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* ready;
        bool reportOnErr;  // flowrec reports after its summary lines
    };
    const std::vector<Case> cases = {
        {"flowprint", {"-a", "-L"}, "Listening on", false},
        {"flowrate", {"-c", "496", "-L"}, "started: ", false},
        {"flowrec", {"-c", "248", "-d", dir.file("rec"), "-L"}, "Listening on", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-s", "4194304"});
        auto r = tallyx::test::startReceiver(c.tool, args, c.ready);
        sendBoth(r.port, dir.file("templates"));
        if (std::string(c.tool) == "flowprint") {  // it runs until a signal
            sendPktsynth(r.port, {"-v", "1", "-f", "1", "-S", "127.0.0.3"});
            ASSERT_TRUE(r.child->waitForOut("Received a version 1 flow from 127.0.0.3\n"))
                << r.child->err();
            r.child->signal(SIGINT);
        }
        const tallyx::test::RunResult res = r.child->wait();
        std::string expected = kReport;
        if (std::string(c.tool) == "flowprint") {
            expected += "sequence 127.0.0.3 version 1: 1 datagrams, no sequence numbers\n";
        } else {
            EXPECT_EQ(res.status, 0) << res.err;
        }
        EXPECT_EQ(reportLines(c.reportOnErr ? res.err : res.out), expected) << res.out << res.err;
    }
}

}  // namespace
