// flowprint -L: the report of two exporters' streams, one with faults at fixed positions, counts
// exactly what the positions imply; the report comes on every end, after the datagrams.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/faulty_exporter.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using tallyx::classic::Field;
using tallyx::test::ClassicBuilder;
using Bytes = std::vector<std::uint8_t>;

std::string program() {
    return tallyx::test::binPath("flowprint");
}

// Versions 5, 7, 8 and 9 from two exporters, acknowledged; a version 1 datagram from a third
// exporter last, so that the test knows when all have arrived.
TEST(FlowprintSequence, ReportsWhatTheFaultPositionsImplyPerExporterAndStream) {
    auto r = tallyx::test::startReceiver("flowprint", {"-a", "-L"}, "Listening on");
    tallyx::test::sendInTurn(r.port, tallyx::test::twoExporters());
    tallyx::test::sendInTurn(r.port, {{"127.0.0.3", {ClassicBuilder(1, 1)}}});
    ASSERT_TRUE(r.child->waitForOut("Received a version 1 flow from 127.0.0.3\n"))
        << r.child->err();
    r.child->signal(SIGINT);
    const auto res = r.child->wait();
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "Received signal 2\nexiting\n");
    const std::size_t report = res.out.find("\nsequence ");
    ASSERT_NE(report, std::string::npos) << res.out;
    EXPECT_EQ(res.out.substr(report + 1),
              std::string(tallyx::test::kTwoExportersReport) +
                  "sequence 127.0.0.3 version 1: 1 datagrams, no sequence numbers\n");
}

// A refused datagram (content printed), a capture's end (acknowledged): the report follows what
// was printed before.
TEST(FlowprintSequence, ReportsAfterARefusedDatagramAndAtTheEndOfACapture) {
    const std::string line =
        "sequence 127.0.0.1 version 5 engine 0/0: 2 datagrams, 30 records lost, 0 duplicates, 0 "
        "late, 0 restarts\n";
    const std::vector<Bytes> datagrams = {
        ClassicBuilder(5, 30).header(Field::flow_sequence, 0),
        ClassicBuilder(5, 30).header(Field::flow_sequence, 60),
    };
    {
        tallyx::test::RunOptions utc;
        utc.env = {"TZ=UTC0"};
        auto r = tallyx::test::startReceiver("flowprint", {"-L"}, "Listening on", utc);
        tallyx::test::UdpSocket sender;
        for (const Bytes& d : datagrams) {
            sender.sendTo(r.port, d);
        }
        sender.sendTo(r.port, Bytes{0, 2, 0, 0});
        const auto res = r.child->wait();
        EXPECT_EQ(res.status, 1);
        // the second datagram's table, then the report
        const std::string lastRow =
            "        0.0.0.0         0.0.0.0     0     0     0      0     0"
            "          0          0     0     0\n";
        EXPECT_EQ(res.out.substr(res.out.size() - lastRow.size() - line.size()), lastRow + line);
        EXPECT_EQ(res.out.find("Flowstat 2 [60] from 127.0.0.1 MNE, Thu Jan  1 00:00:00 1970\n"),
                  res.out.rfind("Flowstat"));
        EXPECT_EQ(res.err,
                  program() +
                      ": Received datagram with unknown or invalid version number = 2\nexiting\n");
    }
    {
        namespace frames = tallyx::capture::test;
        std::vector<frames::CapturedFrame> captured;
        for (const Bytes& d : datagrams) {
            frames::Ipv4Packet ip;
            ip.source = {127, 0, 0, 1};
            captured.push_back({frames::ethernet(0x0800, ip(frames::udp(2055, 9991, d))), 1});
        }
        const tallyx::test::TempDir dir;
        frames::writePcap(dir.file("in.pcap"), DLT_EN10MB, captured);
        const auto res = tallyx::test::run({program(), "-a", "-L", "-r", dir.file("in.pcap")});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out,
                  "Received a version 5 flow from 127.0.0.1\n"
                  "Received a version 5 flow from 127.0.0.1\n" +
                      line);
        EXPECT_EQ(res.err, "");
    }
}

}  // namespace
