// ingestd on the kernel's SCTP: exporters' messages through the daemon to a collector, with the
// exact header, port updates, notifications, the wants flag, the pool under a flood, messages too
// long for an entry, and the allocation-free receive and forward paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "ingestd/hub.hpp"
#include "ingestd/sctp.hpp"
#include "ingestd/unique_fd.hpp"
#include "sctpsend/association.hpp"
#include "sctpsend/payload.hpp"
#include "tallyx/test/process.hpp"

namespace ingestd {
namespace {

using namespace std::chrono_literals;
using sctpsend::Association;
using tallyx::test::binPath;
using tallyx::test::Child;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The emulated machine that runs these is slow: every wait is generous.
constexpr auto kWait = 60s;

std::uint64_t nowMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return millisSinceEpoch(tv);
}

// An SCTP port that is free at the moment of the call.
std::uint16_t freeSctpPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("no SCTP port to be had");
    }
    return ntohs(a.sin_port);
}

Bytes generated(std::size_t size, std::uint32_t number) {
    Bytes b(size);
    sctpsend::fillPayload(b, number);
    return b;
}

Lines withoutPrefix(const std::string& text) {
    Lines lines;
    for (const std::string& line : test::splitLines(text)) {
        EXPECT_TRUE(test::hasTimePrefix(line)) << line;
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The real daemon with a collector in the test.
class SctpDaemon : public testing::Test {
  protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{binPath("ingestd"),
                                      "-forwardingport",
                                      std::to_string(collector_.port()),
                                      "-udpsocketbufsize",
                                      "262144",
                                      "-packetpoolsize",
                                      "100",
                                      "-maxpacketsize",
                                      "1464",
                                      "-debug"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon_.emplace(argv);
        ASSERT_TRUE(collector_.accept(kWait));
        ASSERT_TRUE(daemon_->waitForOut("waiting for input...", kWait));
    }
    // Sends the port set and waits until the daemon has handled it.
    void listenOn(std::vector<std::int32_t> ports) {
        const std::size_t before = occurrences(daemon_->out(), "message from hub: port update");
        ASSERT_TRUE(collector_.updatePorts(ports));
        ASSERT_TRUE(waitUntil([&] {
            return occurrences(daemon_->out(), "message from hub: port update") > before &&
                   daemon_->out().rfind("select returned") >
                       daemon_->out().rfind("message from hub: port update");
        }));
    }
    template <typename F>
    bool waitUntil(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline || daemon_->exited()) {
                return false;
            }
            daemon_->waitForOut("\n", 50ms);
        }
        return true;
    }
    // Waits until the daemon has read this many messages with data into entries or dropped
    // this many reads for want of one.
    bool waitForReads(std::size_t reads) {
        return waitUntil([&] {
            const std::string& out = daemon_->out();
            std::size_t n = occurrences(out, "pool is empty, discarding packet");
            for (char digit = '1'; digit <= '9'; ++digit) {
                n += occurrences(out, std::string("] read ") + digit);
            }
            return n >= reads;
        });
    }
    hubsim::Packet next() {
        hubsim::Packet p;
        EXPECT_TRUE(collector_.wantPacket());
        EXPECT_EQ(collector_.readPacket(p, kWait), hubsim::ReadEnd::packet);
        return p;
    }
    tallyx::test::RunResult stop() {
        collector_.closeLink();
        return daemon_->wait(kWait);
    }

    hubsim::CollectorLink collector_;
    std::optional<Child> daemon_;
};

TEST_F(SctpDaemon, MessagesArriveUnchangedOldestFirstBehindTheirHeaders) {
    start();
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    Association exporter("127.0.0.1", port, 8);
    struct Sent {
        Bytes message;
        std::uint16_t stream;
    };
    const std::vector<Sent> sent{{generated(24, 1), 0},
                                 {generated(100, 2), 3},
                                 {generated(1464, 3), 7},
                                 {generated(1, 4), 3}};
    const std::uint64_t before = nowMillis();
    for (const Sent& s : sent) {
        ASSERT_EQ(exporter.send(s.message, s.stream), 0);
    }
    ASSERT_TRUE(waitForReads(sent.size()));
    const std::uint64_t after = nowMillis();
    std::uint64_t previous = 0;
    for (const Sent& s : sent) {
        const hubsim::Packet p = next();
        EXPECT_EQ(p.payload, s.message);
        const Bytes prefix(p.headerBytes.begin(), p.headerBytes.begin() + 16);
        EXPECT_EQ(prefix, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
        EXPECT_EQ(p.header.localPort, port);
        EXPECT_EQ(p.header.streamId, s.stream);
        EXPECT_EQ(p.header.payloadLength, static_cast<std::int32_t>(s.message.size()));
        EXPECT_GE(p.header.timestampMillis, before);
        EXPECT_LE(p.header.timestampMillis, after);
        EXPECT_GE(p.header.timestampMillis, previous);
        previous = p.header.timestampMillis;
    }
    EXPECT_EQ(stop().status, 0);
}

TEST_F(SctpDaemon, NothingIsReceivedBeforeTheFirstPortUpdate) {
    start();
    const std::uint16_t port = freeSctpPort();
    EXPECT_THROW(Association("127.0.0.1", port, 1), std::runtime_error);
}

TEST_F(SctpDaemon, PortUpdatesKeepKeptPortsAndTheirAssociations) {
    start();
    const std::uint16_t first = freeSctpPort();
    listenOn({first});
    Association kept("127.0.0.1", first, 1);
    const std::uint16_t second = freeSctpPort();
    listenOn({second, first, first, 65536 + second});
    // 65536 + second binds the same port as second and fails; the duplicate of first collapses.
    EXPECT_EQ(occurrences(daemon_->out(), "adding listening port " + std::to_string(first)), 1u);
    EXPECT_EQ(withoutPrefix(daemon_->err()),
              Lines{"error, can't bind to port " + std::to_string(65536 + second) +
                    ": Address already in use"});
    ASSERT_EQ(kept.send(generated(10, 1), 0), 0);  // the association from before the update
    Association added("127.0.0.1", second, 1);
    ASSERT_EQ(added.send(generated(11, 2), 0), 0);
    ASSERT_TRUE(waitForReads(2));
    EXPECT_EQ(next().header.localPort, first);
    EXPECT_EQ(next().header.localPort, second);

    // The port moves above 65535: its socket is closed, the new number keeps its high bits.
    listenOn({first, 65536 + second});
    EXPECT_NE(daemon_->out().find("removing port " + std::to_string(second)), std::string::npos);
    Association high("127.0.0.1", second, 1);
    ASSERT_EQ(high.send(generated(12, 3), 0), 0);
    ASSERT_TRUE(waitForReads(3));
    EXPECT_EQ(next().header.localPort, 65536 + second);

    listenOn({});
    EXPECT_THROW(Association("127.0.0.1", first, 1), std::runtime_error);
    EXPECT_EQ(stop().status, 0);
}

TEST_F(SctpDaemon, PortHeldByAnotherProgramIsTriedAgainByTheNextUpdate) {
    start();
    const std::uint16_t port = freeSctpPort();
    std::optional<UniqueFd> holder(UniqueFd(::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(holder->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    listenOn({port});
    EXPECT_EQ(
        withoutPrefix(daemon_->err()),
        Lines{"error, can't bind to port " + std::to_string(port) + ": Address already in use"});
    holder.reset();
    listenOn({port});
    Association exporter("127.0.0.1", port, 1);
    ASSERT_EQ(exporter.send(generated(20, 5), 0), 0);
    ASSERT_TRUE(waitForReads(1));
    EXPECT_EQ(next().payload, generated(20, 5));
}

TEST_F(SctpDaemon, NewPortAndReceiveWriteTheirDebugLinesInOrder) {
    start();
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    const Lines out = withoutPrefix(daemon_->out());
    const Lines adding{"message from hub: port update",
                       "adding listening port " + std::to_string(port),
                       "setting socket buffer size: 262144", "Subscribing for SCTP Events"};
    EXPECT_NE(std::search(out.begin(), out.end(), adding.begin(), adding.end()), out.end());
    collector_.wantPacket();
    {
        Association exporter("127.0.0.1", port, 1);
        ASSERT_EQ(exporter.send(generated(24, 1), 0), 0);
        ASSERT_TRUE(waitForReads(1));
        hubsim::Packet p;
        ASSERT_EQ(collector_.readPacket(p, kWait), hubsim::ReadEnd::packet);
    }
    ASSERT_TRUE(waitUntil(
        [&] { return daemon_->out().find("sent 60 bytes to hub") != std::string::npos; }));
    const Lines all = withoutPrefix(daemon_->out());
    const Lines receiving{"select returned 1 fd(s)...", "checking tallyx listening ports",
                          "fetching data from sctp datagram", "read 24 bytes from 127.0.0.1",
                          "sent 60 bytes to hub"};
    EXPECT_NE(std::search(all.begin(), all.end(), receiving.begin(), receiving.end()), all.end())
        << testing::PrintToString(all);
}

TEST_F(SctpDaemon, AssociationsWithoutDataQueueNothing) {
    start({"-logstats", "1"});
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    for (int i = 0; i < 3; ++i) {
        Association idle("127.0.0.1", port, 4);
    }
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(daemon_->out(), "ignoring Notification Messages") >= 6; }));
    Association exporter("127.0.0.1", port, 1);
    ASSERT_EQ(exporter.send(generated(30, 9), 0), 0);
    EXPECT_EQ(next().payload, generated(30, 9));
    ASSERT_TRUE(
        daemon_->waitForOut("1 packets received, 0 discarded, 1 forwarded, 1 wants from "
                            "HUB\n100/100 pool entries available\n",
                            kWait));
}

TEST_F(SctpDaemon, SeveralWantsWhileNothingIsQueuedCountOnce) {
    start();
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    collector_.sendRaw(Bytes{0, 0, 0});
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(daemon_->out(), "message from hub: wants a packet") == 3; }));
    Association exporter("127.0.0.1", port, 1);
    ASSERT_EQ(exporter.send(generated(40, 1), 0), 0);
    ASSERT_EQ(exporter.send(generated(41, 2), 0), 0);
    hubsim::Packet p;
    ASSERT_EQ(collector_.readPacket(p, kWait), hubsim::ReadEnd::packet);
    EXPECT_EQ(p.payload, generated(40, 1));
    ASSERT_TRUE(waitForReads(2));
    EXPECT_FALSE(collector_.readable(500ms));
    EXPECT_EQ(next().payload, generated(41, 2));
}

TEST_F(SctpDaemon, FloodOfASmallPoolWarnsDropsAndRecovers) {
    start({"-packetpoolsize", "4", "-poolusagewarnpct", "50", "-cancelpoolusagewarnpct", "75"});
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    Association exporter("127.0.0.1", port, 1);
    for (std::uint32_t k = 0; k < 7; ++k) {
        ASSERT_EQ(exporter.send(generated(64, k), 0), 0);
    }
    ASSERT_TRUE(waitForReads(7));
    for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(next().payload, generated(64, k));  // the first four; the rest were dropped
    }
    const auto r = stop();
    EXPECT_EQ(withoutPrefix(r.err),
              (Lines{"Warning, the packet pool reserve has reached 50 percent of 4 entries.",
                     "Warning, the packet pool is empty; some packets may be discarded."}));
    const Lines out = withoutPrefix(r.out);
    const Lines recovery{"The packet pool reserve has recovered to 75 percent.",
                         "Total number of packets discarded due to insufficient pool entries: 3"};
    EXPECT_NE(std::search(out.begin(), out.end(), recovery.begin(), recovery.end()), out.end());
    EXPECT_EQ(occurrences(r.out, "pool is empty, discarding packet"), 3u);
}

TEST_F(SctpDaemon, MessageLongerThanAnEntryIsDroppedWhole) {
    start({"-maxpacketsize", "100", "-logstats", "1"});
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    Association exporter("127.0.0.1", port, 1);
    ASSERT_EQ(exporter.send(generated(300, 1), 0), 0);
    ASSERT_EQ(exporter.send(generated(100, 2), 0), 0);
    EXPECT_EQ(next().payload, generated(100, 2));
    EXPECT_TRUE(daemon_->waitForErr(
        "warning, discarding a message longer than 100 bytes from 127.0.0.1", kWait));
    ASSERT_TRUE(daemon_->waitForOut("1 packets received, 1 discarded, 1 forwarded", kWait));
    ASSERT_TRUE(daemon_->waitForOut("100/100 pool entries available", kWait));
}

TEST_F(SctpDaemon, HostileExportersNeverCostAnEntry) {
    start({"-packetpoolsize", "3", "-maxpacketsize", "50", "-logstats", "1"});
    const std::uint16_t port = freeSctpPort();
    listenOn({port});
    std::vector<Association> exporters;
    for (int i = 0; i < 4; ++i) {
        exporters.emplace_back("127.0.0.1", port, 2);
    }
    EXPECT_EQ(exporters[0].send(Bytes{}, 0), EINVAL);  // the kernel refuses empty messages
    std::uint32_t k = 0;
    for (int round = 0; round < 5; ++round) {
        for (Association& a : exporters) {
            ASSERT_EQ(a.send(generated(round == 2 ? 400 : 30, k++), 1), 0);
        }
        Association("127.0.0.1", port, 1);  // opened and closed without data
    }
    ASSERT_TRUE(waitForReads(20));
    // Whatever was kept comes out whole; then every entry is free again.
    int kept = 0;
    for (;;) {
        collector_.wantPacket();
        hubsim::Packet p;
        if (collector_.readPacket(p, 3s) != hubsim::ReadEnd::packet) {
            break;
        }
        EXPECT_EQ(p.payload.size(), 30u);
        EXPECT_TRUE(sctpsend::payloadIsWhole(p.payload));
        ++kept;
    }
    EXPECT_GE(kept, 3);
    ASSERT_TRUE(daemon_->waitForOut("3/3 pool entries available\n0 queued packets waiting", kWait));
    const auto r = stop();
    EXPECT_EQ(r.status, 0);
    // In every report the free and the queued entries add up to the pool.
    const Lines lines = test::splitLines(r.out);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        unsigned free = 0, size = 0, queued = 0;
        if (std::sscanf(lines[i].c_str(), "%u/%u pool entries available", &free, &size) == 2) {
            ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "%u queued", &queued), 1);
            EXPECT_EQ(free + queued, 3u) << lines[i] << " / " << lines[i + 1];
        }
    }
}

TEST_F(SctpDaemon, ProgramsTogetherDeliverEveryMessageWhole) {
    Child hub({binPath("hubsim"), "-port", "0", "-count", "300", "-check", "-quiet", "-ports",
               std::to_string(freeSctpPort())});
    ASSERT_TRUE(hub.waitForOut("listening on 127.0.0.1 port ", kWait));
    ASSERT_TRUE(hub.waitForOut("\n", kWait));
    const std::string out = hub.out();
    const std::string hubPort = out.substr(out.rfind(' ') + 1, out.find('\n') - out.rfind(' ') - 1);
    Child reader({binPath("ingestd"), "-forwardingport", hubPort, "-udpsocketbufsize", "262144",
                  "-packetpoolsize", "1000", "-maxpacketsize", "1464"});
    ASSERT_TRUE(hub.waitForOut("sent port set ", kWait));
    const std::string set = hub.out().substr(hub.out().find("sent port set ") + 14);
    const std::string sctpPort = set.substr(0, set.find('\n'));
    tallyx::test::RunOptions options;
    options.timeout = kWait;
    const auto sent =
        tallyx::test::run({binPath("sctpsend"), "-port", sctpPort, "-count", "300", "-size",
                           "100,1464,1", "-streams", "0,5,9", "-assocs", "3"},
                          options);
    EXPECT_EQ(sent.status, 0) << sent.err;
    const auto got = hub.wait(kWait);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("hubsim: 300 packets, "), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(", 0 bad"), std::string::npos);
    EXPECT_EQ(reader.wait(kWait).status, 0);
}

TEST(SctpAllocationFree, ReceiveAndForwardAllocateNothing) {
    const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                          "262144",  "-packetpoolsize", "8", "-maxpacketsize",
                          "1464"};
    const Settings settings = *parseArgs(9, argv);
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    const Log log(sink, sink, false);
    PacketPool pool(settings, log);
    SctpListenerOps ops;
    ListeningPorts ports(ops, log, settings.udpsocketbufsize);
    hubsim::CollectorLink collector;
    UniqueFd daemonEnd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(collector.port());
    ASSERT_EQ(::connect(daemonEnd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(collector.accept(kWait));
    ports.setHubSocket(daemonEnd.get());
    const std::uint16_t port = freeSctpPort();
    ASSERT_TRUE(ports.updatePorts({port}));
    SocketChannel channel(daemonEnd.get());
    Hub hub(channel, log, pool.counters());
    SctpMessageSource source(log);
    Association exporter("127.0.0.1", port, 1);
    const Bytes message = generated(1464, 7);
    hubsim::Packet packet;
    std::size_t allocations = 0;
    const int fd = ports.sockets()[0];
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(exporter.send(message, 0), 0);
        // Association events come first; each read takes one message or one notification.
        while (!pool.hasQueued()) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1);
            allocations += test::allocationsDuring(
                [&] { pool.receive(source, fd, port, ports.droppingRest(fd)); });
        }
        allocations += test::allocationsDuring([&] { hub.forwardPacket(pool); });
        ASSERT_EQ(collector.readPacket(packet, kWait), hubsim::ReadEnd::packet);
        ASSERT_EQ(packet.payload, message);
    }
    EXPECT_EQ(allocations, 0u);
    std::fclose(sink);
}

}  // namespace
}  // namespace ingestd
