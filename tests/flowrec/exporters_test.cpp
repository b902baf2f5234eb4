// The real recorder at any number of exporters: each in its own datafile, written in turn, under a
// descriptor limit far below their number; IPv6 exporters by their usual text, in the datafile
// names, the summary lines and the capture.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/batch_send.hpp"
#include "tallyx/capture/reader.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using classic::Field;
using namespace std::chrono_literals;

// Exporter e's datagram of round r: both numbers in its header, so that a record in the wrong
// datafile or out of turn shows.
Bytes datagram(std::uint32_t e, std::uint32_t r) {
    return ClassicBuilder(5, 1).header(Field::flow_sequence, e).header(Field::unix_secs, r);
}

// Waits (bounded) until the socket on the port has nothing left to read.
void waitDrained(std::uint16_t port) {
    waitReceiveQueueEmpty(port, 0ms, 60s);
}

// Every exporter speaks once per round, in turn, each from an address of its own in 127.1.0.0/16
// (all of 127.0.0.0/8 is local); the sender waits for the recorder to empty its socket now and
// then, so that no datagram is lost whatever the machine's load.
void sendInTurn(std::uint16_t port, const std::vector<IpAddress>& exporters, std::uint32_t rounds) {
    const UniqueFd fd = udpSender(1 << 20);
    const SocketAddress to = SocketAddress::of(*IpAddress::parse("127.0.0.1"), port);
    BatchSender sender(fd.get(), to.get(), to.length);
    constexpr std::size_t kChunk = 256;
    for (std::uint32_t r = 0; r < rounds; ++r) {
        for (std::size_t first = 0; first < exporters.size(); first += kChunk) {
            const std::size_t n = std::min(kChunk, exporters.size() - first);
            std::vector<Bytes> datagrams;
            std::vector<std::span<const std::uint8_t>> views;
            for (std::size_t e = first; e < first + n; ++e) {
                datagrams.push_back(datagram(static_cast<std::uint32_t>(e), r));
            }
            views.assign(datagrams.begin(), datagrams.end());
            const BatchSender::Result sent =
                sender.send(views, std::span(exporters).subspan(first, n));
            ASSERT_EQ(sent.sent, n) << std::strerror(sent.error);
            waitDrained(port);
        }
    }
}

// One exporter, two, and many: many more than may be open at once under the descriptor limit,
// so that datafiles are closed and opened again for appending between the rounds.
TEST(RecorderExporters, RecordsEveryExporterInItsOwnDatafileWhateverTheirNumber) {
    privateNetwork();  // where allowed, no other test's traffic shares the loopback
    const struct {
        std::uint32_t exporters, rounds;
        int openFileLimit;  // 0: the one the test runs under
    } cases[] = {{1, 3, 0}, {2, 3, 0}, {300, 3, 64}, {5000, 2, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exporters << " exporters");
        const TempDir dir;
        std::vector<IpAddress> exporters;
        const IpAddress first = *IpAddress::parse("127.1.0.1");
        for (std::uint32_t e = 0; e < c.exporters; ++e) {
            exporters.push_back(*first.plus(e));
        }
        RunOptions opts;
        opts.openFileLimit = c.openFileLimit;
        Receiver rec = startReceiver(
            "flowrec", {"-c", std::to_string(c.rounds), "-s", "4194304", "-d", dir.path()},
            "Listening on", opts);
        sendInTurn(rec.port, exporters, c.rounds);
        const RunResult r = rec.child->wait(120s);
        EXPECT_EQ(r.status, 0);
        std::string summary;
        for (std::uint32_t e = 0; e < c.exporters; ++e) {
            const std::string file = dir.file(addressText(exporters[e]).data());
            summary += std::to_string(c.rounds) + " flows has been recorded in " + file + "\n";
            std::vector<Bytes> records;
            for (std::uint32_t round = 0; round < c.rounds; ++round) {
                records.push_back(fixedRecord(datagram(e, round), 1464));
            }
            ASSERT_EQ(readFile(file), concat(records)) << file;
        }
        EXPECT_EQ(r.err, summary + "Finished recording\n");
    }
}

// IPv6 exporters beside an IPv4 one on the same port, in a network of the test's own with IPv6
// addresses on its loopback: datafiles and summary lines by the address's usual text, a capture
// with an IPv6 header for each IPv6 exporter that flowprint -r prints back by the same text.
TEST(RecorderExporters, NamesAnIpv6ExportersDatafileAfterItsTextAndCapturesItOverIpv6) {
    if (!privateNetwork() || !addLoopbackAddress("2001:db8::7") ||
        !addLoopbackAddress("2001:db8::8")) {
        GTEST_SKIP() << "no network namespace of the test's own";
    }
    const TempDir dir;
    const std::string capturePath = dir.file("rec.pcap");
    Receiver rec =
        startReceiver("flowrec", {"-c", "2", "-d", dir.path(), "-w", capturePath}, "Listening on");
    UdpSocket a("2001:db8::7"), b("127.0.0.2"), c("2001:db8::8");
    const struct {
        UdpSocket& from;
        std::string source, to;
        Bytes datagram;
    } sent[] = {{a, "2001:db8::7", "::1", datagram(1, 0)},
                {b, "127.0.0.2", "127.0.0.1", datagram(2, 0)},
                {c, "2001:db8::8", "2001:db8::7", v9Datagram(300, 3)},
                {a, "2001:db8::7", "2001:db8::8", datagram(1, 1)},
                {b, "127.0.0.2", "127.0.0.3", datagram(2, 1)},
                {c, "2001:db8::8", "::1", v9Datagram(1400, 4)}};
    for (const auto& s : sent) {
        s.from.sendTo(rec.port, s.datagram, s.to);
    }
    const RunResult r = rec.child->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "2 flows has been recorded in " + dir.file("2001:db8::7") + "\n" +
                         "2 flows has been recorded in " + dir.file("127.0.0.2") + "\n" +
                         "2 flows has been recorded in " + dir.file("2001:db8::8") +
                         "\nFinished recording\n");
    EXPECT_EQ(readFile(dir.file("2001:db8::7")),
              concat({fixedRecord(datagram(1, 0), 1464), fixedRecord(datagram(1, 1), 1464)}));
    EXPECT_EQ(readFile(dir.file("127.0.0.2")),
              concat({fixedRecord(datagram(2, 0), 1464), fixedRecord(datagram(2, 1), 1464)}));
    EXPECT_EQ(readFile(dir.file("2001:db8::8")),
              concat({v9Record(v9Datagram(300, 3)), v9Record(v9Datagram(1400, 4))}));

    capture::Reader reader;
    ASSERT_TRUE(reader.open(capturePath.c_str())) << reader.error();
    capture::Packet p;
    std::string acknowledged;
    for (const auto& s : sent) {
        SCOPED_TRACE(s.source);
        ASSERT_EQ(reader.next(p), capture::Reader::Next::packet);
        ASSERT_EQ(p.verdict, capture::Verdict::datagram);
        EXPECT_STREQ(addressText(p.datagram.source).data(), s.source.c_str());
        EXPECT_EQ(p.datagram.sourcePort, s.from.port());
        EXPECT_STREQ(addressText(p.datagram.destination).data(), s.to.c_str());
        EXPECT_EQ(p.datagram.destinationPort, rec.port);
        EXPECT_EQ(Bytes(p.datagram.payload.begin(), p.datagram.payload.end()), s.datagram);
        acknowledged +=
            "Received a version " + std::to_string(s.datagram[1]) + " flow from " + s.source + "\n";
    }
    EXPECT_EQ(reader.next(p), capture::Reader::Next::end);
    const RunResult printed = runTool("flowprint", {"-a", "-r", capturePath});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, acknowledged);
}

}  // namespace
}  // namespace tallyx::test
