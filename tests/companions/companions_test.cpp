// The test companions without SCTP: generated payloads and their check, sctpsend's datafile
// input and command line, hubsim's command line, and hubsim the program against a stand-in
// daemon on loopback TCP.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "hubsim/hubsim.hpp"
#include "sctpsend/sender.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/generated_payload.hpp"
#include "tallyx/signals.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"

namespace tallyx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(Payload, WholePayloadsPassAndAnyChangeIsSeen) {
    for (const std::size_t size :
         {std::size_t{4}, std::size_t{5}, std::size_t{100}, std::size_t{1464}}) {
        Bytes p(size);
        // The seed differs with each size, so no two cases share a number.
        fillGeneratedPayload(p, 0x01020304u + static_cast<std::uint32_t>(size));
        EXPECT_TRUE(isWholeGeneratedPayload(p)) << size;
        Bytes changed = p;
        // Flipping the final byte changes the pattern for every size above 4; with 4 bytes it
        // changes only the number.
        changed.back() ^= 1;
        // A change in the number makes the pattern wrong too (sizes above 4).
        EXPECT_EQ(isWholeGeneratedPayload(changed), size == 4) << size;
        Bytes shifted(p.begin() + 1, p.end());  // a packet that starts one byte late
        shifted.push_back(0);
        // As the expectations show, a four-byte payload passes both changes, since no pattern
        // follows the number to disagree with it.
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
    // The second argument selects the length-prefixed version 9 reading; false below reads records
    // of fixed size.
    const auto v9 = sctpsend::readRecords(dir.file("v9"), true);
    EXPECT_EQ(v9.error, "");
    EXPECT_EQ(v9.records, (std::vector<Bytes>{v9a, v9b}));

    const Bytes v5 = test::ClassicBuilder(5, 30).bytes();
    const std::size_t size = datafile::fixedRecordSize(5);
    f = std::fopen(dir.file("v5").c_str(), "wb");
    for (int i = 0; i < 3; ++i) {
        // The same datagram is written three times, each padded or cut to size.
        ASSERT_TRUE(datafile::writeFixedRecord(f, v5, size));
    }
    std::fclose(f);
    const auto classic = sctpsend::readRecords(dir.file("v5"), false);
    EXPECT_EQ(classic.error, "");
    ASSERT_EQ(classic.records.size(), 3u);
    // The third record comes back at the full fixed size.
    EXPECT_EQ(classic.records[2].size(), size);

    // A cut file is refused whole rather than sent in part.
    const Bytes all = test::readFile(dir.file("v9"));
    // Dropping the last byte leaves the second record short by one.
    test::writeFile(dir.file("cut"), std::span(all).first(all.size() - 1));
    EXPECT_NE(sctpsend::readRecords(dir.file("cut"), true).error, "");
    // A file that does not exist gives an error too, not an empty list of records.
    EXPECT_NE(sctpsend::readRecords(dir.file("missing"), true).error, "");
}

// Puts a program name in front of the arguments, so the parsers see the same layout main receives.
std::vector<const char*> argv(const std::vector<const char*>& args) {
    std::vector<const char*> v{"program"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

TEST(CommandLines, CompanionsRefuseWhatTheyCannotDo) {
    // The refused lines include -v9 without -file (the accepted line pairs them), -assocs 0 and
    // 100001 (100000 is accepted below), a source that is not an address and one with a prefix
    // length, and -port with no value.
    const std::vector<std::vector<const char*>> sctpsendRefused{{},
                                                                {"-count", "5"},
                                                                {"-port", "0"},
                                                                {"-port", "70000"},
                                                                {"-port", "9", "-size", "1,x"},
                                                                {"-port", "9", "-v9"},
                                                                {"-port", "9", "-streams", "65535"},
                                                                {"-port", "9", "-size", "1,,2"},
                                                                {"-port", "9", "-rate", "nan"},
                                                                {"-port", "5,6"},
                                                                {"-port", "9", "-assocs", "0"},
                                                                {"-port", "9", "-assocs", "100001"},
                                                                {"-port", "9", "-source", "x"},
                                                                {"-port", "9", "-source", "::1/64"},
                                                                {"-port"}};
    for (const auto& args : sctpsendRefused) {
        const auto a = argv(args);
        // A failure names its case only by the argument count.
        EXPECT_FALSE(sctpsend::parseArgs(static_cast<int>(a.size()), a.data())) << a.size();
    }
    const auto ok = argv({"-port", "2055", "-size", "100,1464", "-streams", "0,3", "-assocs", "2",
                          "-count", "0", "-file", "x", "-v9"});
    const auto o = sctpsend::parseArgs(static_cast<int>(ok.size()), ok.data());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sizes, (std::vector<int>{100, 1464}));
    EXPECT_EQ(o->count, 0);
    EXPECT_TRUE(o->version9);
    // With no -source given, the source stays unset.
    EXPECT_FALSE(o->source);
    const auto many =
        argv({"-port", "2055", "-host", "::1", "-assocs", "100000", "-source", "fd00::ffff"});
    const auto m = sctpsend::parseArgs(static_cast<int>(many.size()), many.data());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->assocs, 100000);
    EXPECT_EQ(m->source, IpAddress::parse("fd00::ffff"));

    const std::vector<std::vector<const char*>> hubsimRefused{{},
                                                              {"-ports", "1"},
                                                              {"-port", "x"},
                                                              {"-port", "1", "-ports", "1,a"},
                                                              {"-port", "65536"},
                                                              {"-port", "1", "-count", "-1"},
                                                              {"-port", "1", "-rate", "-1"},
                                                              {"-port", "1", "-rate", "nan"},
                                                              {"-port", "1", "-rate"}};
    for (const auto& args : hubsimRefused) {
        const auto a = argv(args);
        EXPECT_FALSE(hubsim::parseArgs(static_cast<int>(a.size()), a.data())) << a.size();
    }
    const auto h =
        argv({"-port", " 0", "-ports", "9996,2055 70000", "-check", "-quiet", "-rate", "2.5"});
    const auto ho = hubsim::parseArgs(static_cast<int>(h.size()), h.data());
    ASSERT_TRUE(ho);
    EXPECT_EQ(*ho->ports, (std::vector<std::int32_t>{9996, 2055, 70000}));
    EXPECT_EQ(ho->rate, 2.5);
    const auto empty = argv({"-port", "0", "-ports", ""});
    // An empty -ports gives an empty list that is present, not an absent one.
    EXPECT_TRUE(hubsim::parseArgs(static_cast<int>(empty.size()), empty.data())->ports->empty());
}

TEST(CommandLines, BadOnesGiveTheUsageTextAndStatusOne) {
    const struct {
        const char* program;
        const char* usage;
    } cases[] = {{"hubsim", hubsim::kUsage}, {"sctpsend", sctpsend::kUsage}};
    for (const auto& c : cases) {
        // -port with no value is a bad line for both programs: status 1, the exact usage text on
        // stderr and nothing on stdout.
        const auto r = test::run({test::binPath(c.program), "-port"});
        EXPECT_EQ(r.status, 1) << c.program;
        EXPECT_EQ(r.err, c.usage);
        EXPECT_EQ(r.out, "");
    }
}

// The daemon's end of the link to hubsim the real program: connects to the port that hubsim
// printed, reads its requests and sends packets made here.
class StandInDaemon {
  public:
    // Waits for the listening text and then a newline, so the whole port number has been printed
    // before it is parsed; a hubsim that never prints it throws instead of hanging the test.
    explicit StandInDaemon(test::Child& hub) {
        const std::string listening = "hubsim: listening on 127.0.0.1 port ";
        if (!hub.waitForOut(listening) || !hub.waitForOut("\n")) {
            throw std::runtime_error("hubsim did not listen");
        }
        const std::string& out = hub.out();
        // stoi reads the digits after the listening text and stops at the newline.
        const int port = std::stoi(out.substr(out.find(listening) + listening.size()));
        const sockaddr_in a = test::socketAddress(static_cast<std::uint16_t>(port));
        // fd_ was already made by its member initializer before this body runs.
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("can't connect to hubsim");
        }
    }

    // The next n bytes hubsim sends, or fewer when it closed the link or the wait ran out.
    Bytes read(std::size_t n) {
        Bytes got;
        // One 30-second limit covers the whole read, not each poll.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            // Polling in 100 ms steps lets the loop check the deadline even when hubsim sends
            // nothing.
            if (::poll(&p, 1, 100) != 1) {
                continue;
            }
            std::uint8_t buf[256];
            // Never asks for more than is still wanted, so bytes meant for the next read stay in
            // the socket.
            const ssize_t r = ::recv(fd_.get(), buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) {
                // Only an orderly close (0) sets closed_; a receive error stops the read but
                // leaves closed_ false.
                closed_ = r == 0;
                break;
            }
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // True when hubsim closed the link within the wait, with nothing more sent.
    bool closedByHub() { return read(1).empty() && closed_; }
    // The assertion sits in a function returning void, as gtest's fatal assertions require.
    void send(const Bytes& bytes) { ASSERT_TRUE(writeAll(fd_.get(), bytes.data(), bytes.size())); }
    void close() { fd_.reset(); }

  private:
    // SOCK_CLOEXEC keeps this socket from passing to processes started later by the test.
    UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    bool closed_ = false;
};

// The packet header of a 24-byte message from 10.1.2.3 on port 999, stream 3, received at
// 2006-01-01 00:00:00.250 UTC, byte by byte.
const Bytes kExampleHeader{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                           0x0a, 0x01, 0x02, 0x03, 0x00, 0x00, 0x03, 0xe7, 0x00, 0x00, 0x00, 0x03,
                           0x00, 0x00, 0x01, 0x08, 0x83, 0x43, 0x6c, 0xfa, 0x00, 0x00, 0x00, 0x18};

TEST(Hubsim, PrintsAndChecksWhatTheDaemonSends) {
    test::Child hub(
        {test::binPath("hubsim"), "-port", "0", "-ports", "2055,9996", "-count", "3", "-check"});
    StandInDaemon daemon(hub);
    // The port set, then a request for one packet.
    EXPECT_EQ(daemon.read(14), (Bytes{1, 0, 0, 0, 2, 0, 0, 0x08, 0x07, 0, 0, 0x27, 0x0c, 0}));
    Bytes payload(24);
    fillGeneratedPayload(payload, 7);
    // The 24-byte payload matches the message length in kExampleHeader.
    daemon.send(test::concat({kExampleHeader, payload}));
    // The next request comes once the packet is read whole.
    EXPECT_EQ(daemon.read(1), Bytes{0});
    Bytes changed = payload;
    // One changed byte makes packet 2 fail the check; hubsim reports it and keeps going to packet
    // 3.
    changed[10] ^= 1;
    daemon.send(test::concat({kExampleHeader, changed}));
    EXPECT_EQ(daemon.read(1), Bytes{0});
    // An IPv6 exporter fills the whole address field.
    Bytes fromIpv6 = kExampleHeader;
    const Bytes ipv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    std::copy(ipv6.begin(), ipv6.end(), fromIpv6.begin());
    daemon.send(test::concat({fromIpv6, payload}));
    // The third packet reaches the count, so hubsim closes the link without sending another
    // request.
    EXPECT_TRUE(daemon.closedByHub());
    const auto r = hub.wait();
    // A single bad packet makes the exit status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hubsim: packet 2 is not a whole generated payload\n");
    const std::string packet = " port 999 stream 3 time 1136073600250 length 24\n";
    const std::string expected =
        "hubsim: ingestd connected\nhubsim: sent port set 2055 9996\n"
        "packet 1: from 10.1.2.3" +
        packet + "packet 2: from 10.1.2.3" + packet + "packet 3: from 2001:db8::7" + packet +
        "hubsim: 3 packets, 72 payload bytes, 1 bad, in ";
    // find rather than equality, since the summary line ends with a measured time.
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

TEST(Hubsim, EndsInOrderOnSignalsCommandsAndTheDaemonLeaving) {
    enum class How { sigint, sigterm, closeCommand, daemonCloses };
    const struct Case {
        const char* name;
        How how;
        int status;
        std::string end;  // the end of standard output
    } cases[] = {
        {"SIGINT", How::sigint, 0, "hubsim: 0 packets, 0 payload bytes, 0 bad, in 0.000 s\n"},
        {"SIGTERM", How::sigterm, 0, "hubsim: 0 packets, 0 payload bytes, 0 bad, in 0.000 s\n"},
        {"close typed after a port set", How::closeCommand, 0,
         "hubsim: sent port set 7\nhubsim: 0 packets, 0 payload bytes, 0 bad, in 0.000 s\n"},
        {"the daemon closes the link", How::daemonCloses, 1,
         "hubsim: link closed by ingestd\n"
         "hubsim: 0 packets, 0 payload bytes, 0 bad, in 0.000 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Child hub({test::binPath("hubsim"), "-port", "0"});
        StandInDaemon daemon(hub);
        // The first request shows hubsim has the link before the ending is triggered.
        ASSERT_EQ(daemon.read(1), Bytes{0});
        switch (c.how) {
            case How::sigint:
                hub.signal(SIGINT);
                break;
            case How::sigterm:
                hub.signal(SIGTERM);
                break;
            case How::closeCommand:
                // These are commands written to hubsim's standard input: a port set for port 7,
                // then close.
                hub.write("ports 7\nclose\n");
                EXPECT_EQ(daemon.read(9), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 7}));
                break;
            case How::daemonCloses:
                daemon.close();
                break;
        }
        // When the daemon closes first, the link is already gone on this side, so there is nothing
        // to wait for.
        if (c.how != How::daemonCloses) {
            EXPECT_TRUE(daemon.closedByHub());
        }
        const auto r = hub.wait();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        ASSERT_GE(r.out.size(), c.end.size()) << r.out;
        // Only the tail is compared, since the earlier lines carry the port that was chosen.
        EXPECT_EQ(r.out.substr(r.out.size() - c.end.size()), c.end);
    }
}

TEST(Hubsim, SignalBeforeTheDaemonConnectsEndsQuietly) {
    test::Child hub({test::binPath("hubsim"), "-port", "0"});
    // The first newline ends the listening line, so the signal arrives before any daemon connects.
    ASSERT_TRUE(hub.waitForOut("\n"));
    hub.signal(SIGTERM);
    const auto r = hub.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("hubsim: listening on 127.0.0.1 port "), 0u);
    // The only newline is the last character, so the listening line is the whole output, with no
    // summary.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tallyx
