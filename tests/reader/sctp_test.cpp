// ingestd on the kernel's SCTP: exporters' messages through the daemon to a collector, with the
// exact header, port updates, notifications, the wants flag, the pool and its warnings, hostile
// exporters, messages too long for an entry, and the allocation-free receive and forward paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "ingestd/hub.hpp"
#include "ingestd/sctp.hpp"
#include "sctpsend/association.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/generated_payload.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd {
namespace {

using namespace std::chrono_literals;
using sctpsend::Association;
using tallyx::test::binPath;
using tallyx::test::Child;
using test::logLines;
using test::occurrences;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The emulated machine that runs these is slow: every wait is generous.
constexpr auto kWait = 60s;

// Every test runs in a network namespace of its own where the system allows one (as root in the
// test VM): the addresses that tests add to its loopback interface stay there.
bool inPrivateNetwork = false;
class PrivateNetwork : public testing::Environment {
    void SetUp() override { inPrivateNetwork = tallyx::test::privateNetwork(); }
};
[[maybe_unused]] testing::Environment* const privateNetworkForAll =
    testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::uint64_t nowMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return millisSinceEpoch(tv);
}

// SCTP ports that are free and differ from each other at the moment of the call.
std::vector<std::int32_t> freeSctpPorts(std::size_t n) {
    std::vector<tallyx::UniqueFd> held;
    std::vector<std::int32_t> ports;
    while (ports.size() < n) {
        tallyx::UniqueFd fd(::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP));
        sockaddr_in a = tallyx::test::socketAddress(0);
        socklen_t length = sizeof a;
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("no SCTP port to be had");
        }
        ports.push_back(ntohs(a.sin_port));
        held.push_back(std::move(fd));
    }
    return ports;
}

std::int32_t freeSctpPort() {
    return freeSctpPorts(1)[0];
}

// The SCTP endpoints of a process, as the kernel lists them (by the inodes of its sockets).
std::size_t sctpEndpointsOf(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream eps("/proc/net/sctp/eps");
    std::string line;
    std::getline(eps, line);  // ENDPT SOCK STY SST HBKT LPORT UID INODE LADDRS
    std::size_t n = 0;
    while (std::getline(eps, line)) {
        std::istringstream fields(line);
        std::string field[8];
        for (std::string& f : field) {
            fields >> f;
        }
        n += inodes.count(field[7]);
    }
    return n;
}

Bytes generated(std::size_t size, std::uint32_t number) {
    Bytes b(size);
    fillGeneratedPayload(b, number);
    return b;
}

// The header the collector must get for a message from 127.0.0.1, written out byte by byte.
Bytes expectedHeader(std::int32_t port, std::int32_t stream, std::uint64_t millis,
                     std::size_t length) {
    Bytes h(36);
    tallyx::ByteWriter w(h);
    w.bytes(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
    w.u32(static_cast<std::uint32_t>(port));
    w.u32(static_cast<std::uint32_t>(stream));
    w.u64(millis);
    w.u32(static_cast<std::uint32_t>(length));
    return h;
}

// The lines from `from` on that begin with one of the texts.
Lines linesStartingWith(const Lines& lines, const std::vector<std::string>& starts,
                        std::size_t from = 0) {
    Lines found;
    for (std::size_t i = from; i < lines.size(); ++i) {
        for (const std::string& start : starts) {
            if (lines[i].rfind(start, 0) == 0) {
                found.push_back(lines[i]);
            }
        }
    }
    return found;
}

bool containsInOrder(const Lines& lines, const Lines& run) {
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// True once the daemon has ended the association: notifications aside, the exporter reads the end.
bool associationEnds(Association& exporter) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{exporter.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            continue;
        }
        std::uint8_t byte[512];
        int flags = 0;
        sctp_sndrcvinfo info{};
        const int n =
            sctp_recvmsg(exporter.fd(), byte, sizeof byte, nullptr, nullptr, &info, &flags);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return true;
        }
        if (n > 0 && (flags & MSG_NOTIFICATION) == 0) {
            return false;
        }
    }
    return false;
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
    // Sends the port set and waits until the daemon has handled it whole: the table is rebuilt
    // before the first "checking" line after the update, so at least one port must end up open.
    void listenOn(std::vector<std::int32_t> ports) {
        const std::size_t before = updatesHandled();
        ASSERT_TRUE(collector_.updatePorts(ports));
        ASSERT_TRUE(waitUntil([&] {
            const std::string& out = daemon_->out();
            return updatesHandled() > before &&
                   out.find("checking tallyx listening ports",
                            out.rfind("message from hub: port update")) != std::string::npos;
        }));
    }
    // For a port set that leaves no port open (no "checking" line follows): an empty update after
    // it changes nothing, and the daemon reads it only once the first is done.
    void listenOnNothing(std::vector<std::int32_t> ports) {
        const std::size_t before = updatesHandled();
        ASSERT_TRUE(collector_.updatePorts(ports));
        ASSERT_TRUE(collector_.updatePorts({}));
        ASSERT_TRUE(waitUntil([&] { return updatesHandled() >= before + 2; }));
    }
    std::size_t updatesHandled() {
        return occurrences(daemon_->out(), "message from hub: port update");
    }
    template <typename F>
    bool waitUntil(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline || daemon_->exited()) {
                ADD_FAILURE() << "the daemon wrote:\n" << daemon_->out() << daemon_->err();
                return false;
            }
            daemon_->waitForOut(std::string(1, '\0'), 50ms);  // sleeps until more output comes
        }
        return true;
    }
    // Reads of a message or a notification: into an entry (each writes a "read" line) or into the
    // spare entry. The silent reads of the rest of a too long message do not count.
    std::size_t reads() {
        const std::string& out = daemon_->out();
        return occurrences(out, "] read ") + occurrences(out, "pool is empty, discarding packet");
    }
    bool waitForReads(std::size_t n) {
        return waitUntil([&] { return reads() >= n; });
    }
    // An association to the port, once the daemon has read its start.
    Association associate(std::int32_t port, std::uint16_t streams = 1,
                          const char* address = "127.0.0.1") {
        const std::size_t before = reads();
        Association a(address, static_cast<std::uint16_t>(port), streams);
        EXPECT_TRUE(waitForReads(before + 1));
        return a;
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
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    Association exporter = associate(port, 8);
    struct Sent {
        Bytes message;
        std::uint16_t stream;
    };
    const std::vector<Sent> sent{{generated(24, 1), 0},
                                 {generated(100, 2), 3},
                                 {generated(1464, 3), 7},
                                 {generated(1, 4), 3}};
    const std::size_t base = reads();
    const std::uint64_t before = nowMillis();
    for (const Sent& s : sent) {
        ASSERT_EQ(exporter.send(s.message, s.stream), 0);
    }
    ASSERT_TRUE(waitForReads(base + sent.size()));
    const std::uint64_t after = nowMillis();
    std::uint64_t previous = 0;
    for (const Sent& s : sent) {
        const hubsim::Packet p = next();
        EXPECT_EQ(p.payload, s.message);
        EXPECT_EQ(p.headerBytes,
                  expectedHeader(port, s.stream, p.header.timestampMillis, s.message.size()));
        EXPECT_GE(p.header.timestampMillis, before);
        EXPECT_LE(p.header.timestampMillis, after);
        EXPECT_GE(p.header.timestampMillis, previous);
        previous = p.header.timestampMillis;
    }
    EXPECT_EQ(stop().status, 0);
}

TEST_F(SctpDaemon, NothingIsReceivedBeforeTheFirstPortUpdate) {
    start();
    EXPECT_EQ(sctpEndpointsOf(daemon_->pid()), 0u);
    const std::int32_t port = freeSctpPort();
    EXPECT_THROW(Association("127.0.0.1", static_cast<std::uint16_t>(port), 1), std::runtime_error);
    listenOn({port});
    EXPECT_EQ(sctpEndpointsOf(daemon_->pid()), 1u);
}

TEST_F(SctpDaemon, PortUpdatesKeepKeptPortsAndTheirAssociations) {
    start();
    const std::vector<std::int32_t> free = freeSctpPorts(3);
    const std::int32_t kept = free[0];
    const std::int32_t low = std::min(free[1], free[2]);
    const std::int32_t high = std::max(free[1], free[2]);
    const std::int32_t aboveLow = 65536 + low;  // binds the port low
    listenOn({kept});
    Association keptExporter = associate(kept);

    // Out of order, with duplicates, and a number whose low 16 bits are taken by then.
    const std::size_t updateLine = logLines(daemon_->out()).size();
    listenOn({aboveLow, high, kept, low, low});
    EXPECT_EQ(linesStartingWith(logLines(daemon_->out()), {"adding", "removing"}, updateLine),
              (Lines{"adding listening port " + std::to_string(low),
                     "adding listening port " + std::to_string(high),
                     "adding listening port " + std::to_string(aboveLow)}));
    EXPECT_EQ(logLines(daemon_->err()),
              Lines{"error, can't bind to port " + std::to_string(aboveLow) +
                    ": Address already in use"});
    Association toLow = associate(low);
    Association toHigh = associate(high);
    struct Expected {
        Association& exporter;
        std::int32_t localPort;
    };
    std::uint32_t k = 0;
    for (const Expected& e :
         {Expected{keptExporter, kept}, Expected{toLow, low}, Expected{toHigh, high}}) {
        const std::size_t base = reads();
        ASSERT_EQ(e.exporter.send(generated(10, ++k), 0), 0);
        ASSERT_TRUE(waitForReads(base + 1));
        const hubsim::Packet p = next();
        EXPECT_EQ(p.header.localPort, e.localPort);
        EXPECT_EQ(p.payload, generated(10, k));
    }

    // The port moves above 65535. The kernel keeps a closed socket's port while associations on it
    // are still ending, so the last one ends first (its shutdown and its end are read).
    const std::size_t base = reads();
    { Association gone = std::move(toLow); }
    ASSERT_TRUE(waitForReads(base + 2));
    listenOn({kept, high, aboveLow});
    const Lines out = logLines(daemon_->out());
    EXPECT_TRUE(containsInOrder(
        out, {"message from hub: port update", "removing port " + std::to_string(low),
              "adding listening port " + std::to_string(aboveLow)}));
    EXPECT_EQ(logLines(daemon_->err()).size(), 1u);
    Association toAboveLow = associate(low);
    const std::size_t before = reads();
    ASSERT_EQ(toAboveLow.send(generated(12, 9), 0), 0);
    ASSERT_TRUE(waitForReads(before + 1));
    EXPECT_EQ(next().header.localPort, aboveLow);

    // Removal closes the sockets, which ends their associations.
    listenOnNothing({});
    EXPECT_TRUE(associationEnds(keptExporter));
    EXPECT_TRUE(associationEnds(toAboveLow));
    EXPECT_THROW(Association("127.0.0.1", static_cast<std::uint16_t>(kept), 1), std::runtime_error);
    EXPECT_EQ(stop().status, 0);
}

TEST_F(SctpDaemon, PortHeldByAnotherProgramIsTriedAgainByTheNextUpdate) {
    start();
    const std::int32_t port = freeSctpPort();
    tallyx::UniqueFd holder(::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP));
    const sockaddr_in a = tallyx::test::socketAddress(static_cast<std::uint16_t>(port), "0.0.0.0");
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    listenOnNothing({port});
    EXPECT_EQ(logLines(daemon_->err()), Lines{"error, can't bind to port " + std::to_string(port) +
                                              ": Address already in use"});
    holder.reset();
    listenOn({port});
    Association exporter = associate(port);
    ASSERT_EQ(exporter.send(generated(20, 5), 0), 0);
    EXPECT_EQ(next().payload, generated(20, 5));
}

TEST_F(SctpDaemon, NewPortAndReceiveWriteTheirDebugLinesInOrder) {
    start();
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    EXPECT_TRUE(containsInOrder(
        logLines(daemon_->out()),
        {"message from hub: port update", "adding listening port " + std::to_string(port),
         "setting socket buffer size: 262144", "Subscribing for SCTP Events",
         "checking tallyx listening ports"}));
    ASSERT_TRUE(collector_.wantPacket());
    ASSERT_TRUE(daemon_->waitForOut("message from hub: wants a packet", kWait));
    Association exporter = associate(port);
    ASSERT_EQ(exporter.send(generated(24, 1), 0), 0);
    hubsim::Packet p;
    ASSERT_EQ(collector_.readPacket(p, kWait), hubsim::ReadEnd::packet);
    ASSERT_TRUE(daemon_->waitForOut("sent 60 bytes to hub", kWait));
    const Lines all = logLines(daemon_->out());
    EXPECT_TRUE(
        containsInOrder(all, {"select returned 1 fd(s)...", "checking tallyx listening ports",
                              "fetching data from sctp datagram", "ignoring Notification Messages",
                              "read 0 bytes from 127.0.0.1"}))
        << testing::PrintToString(all);
    EXPECT_TRUE(
        containsInOrder(all, {"select returned 1 fd(s)...", "checking tallyx listening ports",
                              "fetching data from sctp datagram", "read 24 bytes from 127.0.0.1",
                              "sent 60 bytes to hub"}))
        << testing::PrintToString(all);
}

TEST_F(SctpDaemon, AssociationsWithoutDataQueueNothing) {
    start({"-logstats", "1"});
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    const std::size_t base = reads();
    for (int i = 0; i < 3; ++i) {
        Association idle("127.0.0.1", static_cast<std::uint16_t>(port), 4);
    }
    // Each brings its start, the shutdown and its end.
    ASSERT_TRUE(waitForReads(base + 9));
    EXPECT_EQ(occurrences(daemon_->out(), "ignoring Notification Messages"), 9u);
    Association exporter = associate(port);
    ASSERT_EQ(exporter.send(generated(30, 9), 0), 0);
    EXPECT_EQ(next().payload, generated(30, 9));
    ASSERT_TRUE(
        daemon_->waitForOut("1 packets received, 0 discarded, 1 forwarded, 1 wants from "
                            "HUB\n100/100 pool entries available\n",
                            kWait));
}

TEST_F(SctpDaemon, SeveralWantsWhileNothingIsQueuedCountOnce) {
    start();
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    Association exporter = associate(port);
    collector_.sendRaw(Bytes{0, 0, 0});
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(daemon_->out(), "message from hub: wants a packet") == 3; }));
    const std::size_t base = reads();
    ASSERT_EQ(exporter.send(generated(40, 1), 0), 0);
    ASSERT_EQ(exporter.send(generated(41, 2), 0), 0);
    hubsim::Packet p;
    ASSERT_EQ(collector_.readPacket(p, kWait), hubsim::ReadEnd::packet);
    EXPECT_EQ(p.payload, generated(40, 1));
    ASSERT_TRUE(waitForReads(base + 2));
    EXPECT_FALSE(collector_.readable(500ms));
    EXPECT_EQ(next().payload, generated(41, 2));
}

TEST_F(SctpDaemon, PoolWarnsDropsAndRecoversAtItsLevels) {
    struct Phase {
        std::uint32_t send;   // messages, read before the collector asks
        std::uint32_t drain;  // packets the collector then asks for
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Phase> phases;
        Lines warnings;      // standard error
        Lines recoveries;    // the pool's lines on standard output
        std::string report;  // the counters and queue lines once all phases are done
    };
    const std::string low50 =
        "Warning, the packet pool reserve has reached 50 percent of 4 entries.";
    const std::string empty = "Warning, the packet pool is empty; some packets may be discarded.";
    const std::string recovered75 = "The packet pool reserve has recovered to 75 percent.";
    const std::string total =
        "Total number of packets discarded due to insufficient pool entries: ";
    const std::vector<Case> cases{
        {"two episodes: the total at each recovery runs from start-up",
         {"-packetpoolsize", "4", "-poolusagewarnpct", "50", "-cancelpoolusagewarnpct", "75"},
         {{7, 4}, {6, 4}},
         {low50, empty, low50, empty},
         {recovered75, total + "3", recovered75, total + "5"},
         "8 packets received, 5 discarded, 8 forwarded, 8 wants from HUB\n"
         "4/4 pool entries available\n0 queued packets waiting, high water mark=4\n"},
        {"pool 0: every read is dropped, the association's start too; no recovery",
         {"-packetpoolsize", "0"},
         {{3, 0}},
         {empty},
         {},
         "0 packets received, 4 discarded, 0 forwarded, 0 wants from HUB\n"
         "0/0 pool entries available\n0 queued packets waiting, high water mark=0\n"},
        {"warning at 0 percent: only a receive that empties the pool warns",
         {"-packetpoolsize", "4", "-poolusagewarnpct", "0"},
         {{3, 3}, {4, 4}},
         {"Warning, the packet pool reserve has reached 0 percent of 4 entries."},
         {"The packet pool reserve has recovered to 50 percent."},
         "7 packets received, 0 discarded, 7 forwarded, 7 wants from HUB\n"
         "4/4 pool entries available\n0 queued packets waiting, high water mark=4\n"},
        {"warning and cancel at 100 percent: the first read warns, nothing cancels",
         {"-packetpoolsize", "4", "-poolusagewarnpct", "100", "-cancelpoolusagewarnpct", "100"},
         {{2, 2}},
         {"Warning, the packet pool reserve has reached 100 percent of 4 entries."},
         {},
         "2 packets received, 0 discarded, 2 forwarded, 2 wants from HUB\n"
         "4/4 pool entries available\n0 queued packets waiting, high water mark=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-logstats", "1"});
        start(args);
        const std::int32_t port = freeSctpPort();
        listenOn({port});
        Association exporter = associate(port);
        std::uint32_t k = 0;
        for (const Phase& phase : c.phases) {
            const std::size_t base = reads();
            for (std::uint32_t i = 0; i < phase.send; ++i) {
                ASSERT_EQ(exporter.send(generated(64, k++), 0), 0);
            }
            ASSERT_TRUE(waitForReads(base + phase.send));
            std::uint32_t previous = 0;
            for (std::uint32_t i = 0; i < phase.drain; ++i) {
                const Bytes payload = next().payload;
                ASSERT_EQ(payload.size(), 64u);
                EXPECT_TRUE(isWholeGeneratedPayload(payload));
                const std::uint32_t number = tallyx::be32(payload.data());
                EXPECT_TRUE(i == 0 || number > previous) << "oldest first";
                previous = number;
            }
        }
        EXPECT_TRUE(daemon_->waitForOut(c.report, kWait)) << daemon_->out();
        const auto r = stop();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(logLines(r.err), c.warnings);
        EXPECT_EQ(linesStartingWith(logLines(r.out, true), {"The packet pool", "Total number"}),
                  c.recoveries);
    }
}

TEST_F(SctpDaemon, MessageLongerThanAnEntryIsDroppedWhole) {
    for (const char* exporterAddress : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(exporterAddress);
        start({"-maxpacketsize", "100", "-logstats", "1"});
        const std::int32_t port = freeSctpPort();
        listenOn({port});
        Association exporter = associate(port, 1, exporterAddress);
        ASSERT_EQ(exporter.send(generated(300, 1), 0), 0);
        ASSERT_EQ(exporter.send(generated(100, 2), 0), 0);
        EXPECT_EQ(next().payload, generated(100, 2));
        EXPECT_TRUE(daemon_->waitForErr(
            std::string("warning, discarding a message longer than 100 bytes from ") +
                exporterAddress + "\n",
            kWait));
        ASSERT_TRUE(daemon_->waitForOut("1 packets received, 1 discarded, 1 forwarded", kWait));
        ASSERT_TRUE(daemon_->waitForOut("100/100 pool entries available", kWait));
        EXPECT_EQ(stop().status, 0);
    }
}

// Exporters of both families on one port at once, each from an address of its own: every packet's
// header, and every debug line, names the exporter that sent its message. The many case is 1000
// associations at once from 1000 addresses. Few IPv6 addresses: the daemon's wildcard socket
// offers every one of its addresses to each exporter, which then keeps a path to each of them.
TEST_F(SctpDaemon, EachExporterOfEitherFamilyIsNamedInItsPackets) {
    if (!inPrivateNetwork) {
        GTEST_SKIP() << "needs a network namespace of its own for its IPv6 addresses";
    }
    struct Case {
        const char* name;
        std::uint64_t ipv4;
        std::uint64_t ipv6;
    };
    const std::vector<Case> cases{{"one IPv6 exporter", 0, 1},
                                  {"an IPv4 and an IPv6 exporter", 1, 1},
                                  {"1000 exporters, 10 of them IPv6", 990, 10}};
    const IpAddress firstV4 = *IpAddress::parse("127.1.0.1");
    const IpAddress firstV6 = *IpAddress::parse("fd00::1:ffff");
    // The kernel takes no SCTP association from these to ::1: they go to an address of their own.
    const char* destinationV6 = "fd00::1";
    ASSERT_TRUE(tallyx::test::addLoopbackAddress(*IpAddress::parse(destinationV6)));
    for (std::uint64_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(tallyx::test::addLoopbackAddress(*firstV6.plus(i)));
    }
    constexpr int kRounds = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IpAddress> addresses;
        for (std::uint64_t i = 0; i < c.ipv4; ++i) {
            addresses.push_back(*firstV4.plus(i));
        }
        for (std::uint64_t i = 0; i < c.ipv6; ++i) {
            addresses.push_back(*firstV6.plus(i));
        }
        const std::size_t n = addresses.size();
        start({"-packetpoolsize", std::to_string(kRounds * n)});
        const std::int32_t port = freeSctpPort();
        listenOn({port});
        std::size_t base = reads();
        std::vector<Association> exporters;
        for (const IpAddress& a : addresses) {
            exporters.emplace_back(a.isV4() ? "127.0.0.1" : destinationV6,
                                   static_cast<std::uint16_t>(port), 1, a);
            daemon_->out();  // takes its debug lines: a full pipe would stop the daemon
        }
        ASSERT_TRUE(waitForReads(base + n));  // each association's start
        base = reads();
        // Message k comes from exporter k % n.
        for (std::uint32_t k = 0; k < kRounds * n; ++k) {
            ASSERT_EQ(exporters[k % n].send(generated(20, k), 0), 0);
        }
        ASSERT_TRUE(waitForReads(base + kRounds * n));
        std::vector<int> packetsFrom(n);
        for (std::size_t j = 0; j < kRounds * n; ++j) {
            const hubsim::Packet p = next();
            daemon_->out();  // its debug lines, as above
            ASSERT_GE(p.payload.size(), 4u);
            ASSERT_TRUE(isWholeGeneratedPayload(p.payload));
            const std::size_t from = tallyx::be32(p.payload.data()) % n;
            EXPECT_EQ(p.header.address, addresses[from])
                << addressText(p.header.address).data() << " for "
                << addressText(addresses[from]).data();
            ++packetsFrom[from];
        }
        EXPECT_EQ(packetsFrom, std::vector<int>(n, kRounds));
        for (const IpAddress& a : {addresses.front(), addresses.back()}) {
            EXPECT_NE(daemon_->out().find(std::string("] read 20 bytes from ") +
                                          addressText(a).data() + "\n"),
                      std::string::npos);
        }
        exporters.clear();
        EXPECT_EQ(stop().status, 0);
    }
}

// The metrics file: in the interval of a report the report's figures, the discards by cause, and
// the associations open, counted from their notifications; those of a removed port go with it.
TEST_F(SctpDaemon, MetricsFileCountsAssociationsAndDiscardsByCause) {
    tallyx::test::TempDir dir;
    const std::string path = dir.file("ingestd.prom");
    start(
        {"-packetpoolsize", "3", "-maxpacketsize", "100", "-logstats", "1", "-metricsfile", path});
    const auto metric = [&](const std::string& name) {
        const test::Metrics m = test::readMetrics(path);
        EXPECT_EQ(m.error, "");
        const auto it = m.samples.find(name);
        return it == m.samples.end() ? -1.0 : it->second;
    };
    const auto metricBecomes = [&](const std::string& name, double value) {
        return waitUntil([&] { return metric(name) == value; });
    };
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    Association first = associate(port);
    Association second = associate(port);
    ASSERT_TRUE(metricBecomes("ingestd_associations", 2));
    // One too long while entries are free, then five for three entries.
    std::size_t base = reads();
    ASSERT_EQ(first.send(generated(300, 0), 0), 0);
    ASSERT_TRUE(waitForReads(base + 1));
    base = reads();
    for (std::uint32_t k = 1; k <= 5; ++k) {
        ASSERT_EQ(second.send(generated(20, k), 0), 0);
    }
    ASSERT_TRUE(waitForReads(base + 5));
    const std::string report =
        "3 packets received, 3 discarded, 0 forwarded, 0 wants from HUB\n"
        "0/3 pool entries available\n"
        "3 queued packets waiting, high water mark=3\n";
    ASSERT_TRUE(waitUntil([&] { return occurrences(daemon_->out(), report) >= 2; }));
    std::string why;
    EXPECT_TRUE(test::metricsMatchReport(test::readMetrics(path), test::lastReport(daemon_->out()),
                                         true, why))
        << why;
    EXPECT_EQ(metric("ingestd_messages_discarded_total{cause=\"too_long\"}"), 1);
    EXPECT_EQ(metric("ingestd_messages_discarded_total{cause=\"pool_empty\"}"), 2);
    EXPECT_EQ(metric("ingestd_associations"), 2);

    for (int i = 0; i < 3; ++i) {
        next();
    }
    { Association gone = std::move(second); }  // its shutdown and its end are notifications
    ASSERT_TRUE(metricBecomes("ingestd_associations", 1));
    listenOnNothing({});  // closing the socket ends the other one
    ASSERT_TRUE(metricBecomes("ingestd_associations", 0));
    EXPECT_EQ(stop().status, 0);
    EXPECT_EQ(metric("ingestd_collector_link_up"), 0);
}

// Associations without data, an empty message, messages too long for an entry and a flood of a
// small pool, all at once: nothing crashes and no entry goes astray.
TEST_F(SctpDaemon, HostileExportersNeverCostAnEntry) {
    start({"-packetpoolsize", "3", "-maxpacketsize", "50", "-logstats", "1"});
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    std::vector<Association> exporters;
    for (int i = 0; i < 4; ++i) {
        exporters.push_back(associate(port, 2));
    }
    EXPECT_EQ(exporters[0].send(Bytes{}, 0), EINVAL);  // the kernel refuses empty messages
    const std::size_t base = reads();
    std::uint32_t k = 0;
    for (int round = 0; round < 5; ++round) {
        for (Association& a : exporters) {
            ASSERT_EQ(a.send(generated(round == 2 ? 400 : 30, k++), 1), 0);
        }
        Association("127.0.0.1", static_cast<std::uint16_t>(port), 1);  // no data
    }
    // 20 messages; each association without data brings three notifications.
    ASSERT_TRUE(waitForReads(base + 20 + 5 * 3));
    // Nothing moves any more: the report shows every entry, all of them holding a message.
    ASSERT_TRUE(daemon_->waitForOut(
        "0/3 pool entries available\n3 queued packets waiting, high water mark=3\n", kWait));
    for (int i = 0; i < 3; ++i) {
        const Bytes payload = next().payload;
        EXPECT_EQ(payload.size(), 30u);
        EXPECT_TRUE(isWholeGeneratedPayload(payload));
    }
    ASSERT_TRUE(daemon_->waitForOut("3/3 pool entries available\n0 queued packets waiting", kWait));
    // Every drop counted once, a too long one too, whether it met an empty pool or not.
    const std::size_t discarded = occurrences(daemon_->out(), "pool is empty, discarding packet") +
                                  occurrences(daemon_->err(), "warning, discarding a message");
    EXPECT_TRUE(daemon_->waitForOut("3 packets received, " + std::to_string(discarded) +
                                        " discarded, 3 forwarded, 3 wants from HUB",
                                    kWait));
    // The daemon still serves the exporter whose long message went.
    ASSERT_EQ(exporters[2].send(generated(30, 99), 1), 0);
    EXPECT_EQ(next().payload, generated(30, 99));
    EXPECT_EQ(stop().status, 0);
}

// ingestd with a pool of that size, connected to the collector port of a hubsim that listens.
std::vector<std::string> ingestdBeside(Child& hub, const char* poolSize) {
    const std::string out = hub.out();
    const std::string hubPort = out.substr(out.rfind(' ') + 1, out.find('\n') - out.rfind(' ') - 1);
    return {binPath("ingestd"),
            "-forwardingport",
            hubPort,
            "-udpsocketbufsize",
            "262144",
            "-packetpoolsize",
            poolSize,
            "-maxpacketsize",
            "1464"};
}

TEST_F(SctpDaemon, ProgramsTogetherDeliverEveryMessageWhole) {
    Child hub({binPath("hubsim"), "-port", "0", "-count", "300", "-check", "-quiet", "-ports",
               std::to_string(freeSctpPort())});
    ASSERT_TRUE(hub.waitForOut("listening on 127.0.0.1 port ", kWait) &&
                hub.waitForOut("\n", kWait));
    Child reader(ingestdBeside(hub, "1000"));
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

// hubsim, ingestd and two sctpsend runs at once, one over IPv6 and one over IPv4, each from three
// consecutive addresses: hubsim prints every exporter's own address for each of its messages.
TEST(SctpPrograms, HubsimSeesEachExporterOfEitherFamily) {
    if (!inPrivateNetwork) {
        GTEST_SKIP() << "needs a network namespace of its own for its IPv6 addresses";
    }
    for (const char* a : {"fd00::1", "fd00::2:1", "fd00::2:2", "fd00::2:3"}) {
        ASSERT_TRUE(tallyx::test::addLoopbackAddress(*IpAddress::parse(a)));
    }
    const std::string sctpPort = std::to_string(freeSctpPort());
    Child hub({binPath("hubsim"), "-port", "0", "-count", "12", "-check", "-ports", sctpPort});
    ASSERT_TRUE(hub.waitForOut("listening on 127.0.0.1 port ", kWait) &&
                hub.waitForOut("\n", kWait));
    Child reader(ingestdBeside(hub, "100"));
    ASSERT_TRUE(hub.waitForOut("sent port set ", kWait));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (sctpEndpointsOf(reader.pid()) == 0) {  // until ingestd listens
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << reader.err();
        std::this_thread::sleep_for(50ms);
    }
    tallyx::test::RunOptions options;
    options.timeout = kWait;
    const auto sendFrom = [&](const char* host, const char* source) {
        return tallyx::test::run({binPath("sctpsend"), "-port", sctpPort, "-host", host, "-source",
                                  source, "-assocs", "3", "-count", "6"},
                                 options);
    };
    const auto v6 = sendFrom("fd00::1", "fd00::2:1");
    EXPECT_EQ(v6.status, 0) << v6.err;
    const auto v4 = sendFrom("127.0.0.1", "127.0.0.21");
    EXPECT_EQ(v4.status, 0) << v4.err;
    const auto got = hub.wait(kWait);
    EXPECT_EQ(got.status, 0) << got.err;
    for (const char* exporter :
         {"fd00::2:1", "fd00::2:2", "fd00::2:3", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
        EXPECT_EQ(occurrences(got.out, std::string(": from ") + exporter + " port " + sctpPort), 2u)
            << exporter << " in\n"
            << got.out;
    }
    EXPECT_EQ(reader.wait(kWait).status, 0);

    // A source address must be of the destination's family.
    const auto mixed = tallyx::test::run(
        {binPath("sctpsend"), "-port", sctpPort, "-host", "::1", "-source", "127.0.0.1"}, options);
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "sctpsend: source address 127.0.0.1 is not of the family of ::1\n");
}

// sctpsend -file sends the datafile's records themselves, in file order and repeated up to -count.
TEST_F(SctpDaemon, SctpsendSendsTheRecordsOfADatafile) {
    start();
    const std::int32_t port = freeSctpPort();
    listenOn({port});
    const std::vector<Bytes> records{
        tallyx::test::V9Builder().sequence(1).bytes(),
        tallyx::test::V9Builder().sequence(2).flowset(256, Bytes(1200, 7)).bytes()};
    tallyx::test::TempDir dir;
    std::FILE* f = std::fopen(dir.file("v9").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const Bytes& r : records) {
        ASSERT_TRUE(tallyx::datafile::writeV9Record(f, r));
    }
    ASSERT_EQ(std::fclose(f), 0);
    tallyx::test::RunOptions options;
    options.timeout = kWait;
    const auto sent = tallyx::test::run({binPath("sctpsend"), "-port", std::to_string(port),
                                         "-file", dir.file("v9"), "-v9", "-count", "3"},
                                        options);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(next().payload, records[0]);
    EXPECT_EQ(next().payload, records[1]);
    EXPECT_EQ(next().payload, records[0]);
    EXPECT_EQ(stop().status, 0);
}

// The listening socket where IPv6 sockets are refused (a host without IPv6, or a sandbox such as
// systemd's RestrictAddressFamilies, which refuses them the same way): the IPv4 socket of old,
// which serves IPv4 exporters as before.
int ipv4FallbackServesIpv4Exporters() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return 3;
#endif
    // socket(AF_INET6, ...) fails with EAFNOSUPPORT; every other call passes.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "no system call filter: %s\n", std::strerror(errno));
        return 1;
    }
    SctpListenerOps ops;
    test::LoopbackParts parts(ops, false);
    const std::int32_t port = freeSctpPort();
    if (!parts.ports.updatePorts({port}) || parts.ports.sockets().size() != 1) {
        std::fprintf(stderr, "no listening socket\n");
        return 1;
    }
    const int fd = parts.ports.sockets()[0];
    int family = 0;
    socklen_t length = sizeof family;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    if (family != AF_INET) {
        std::fprintf(stderr, "the listening socket is of family %d\n", family);
        return 1;
    }
    Association exporter("127.0.0.1", static_cast<std::uint16_t>(port), 1,
                         IpAddress::parse("127.0.0.9"));
    if (exporter.send(generated(33, 1), 0) != 0) {
        return 1;
    }
    SctpMessageSource source(parts.log);
    while (!parts.pool.hasQueued()) {  // the association's start, then the message
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) {
            std::fprintf(stderr, "nothing to read\n");
            return 1;
        }
        parts.pool.receive(source, fd, port, parts.ports.listener(fd));
    }
    hubsim::Packet packet;
    if (!parts.collector.wantPacket() || parts.hub.handleRequest(parts.ports) != Outcome::carryOn ||
        parts.hub.forwardPacket(parts.pool) != Outcome::carryOn ||
        parts.collector.readPacket(packet, kWait) != hubsim::ReadEnd::packet) {
        std::fprintf(stderr, "no packet for the collector\n");
        return 1;
    }
    if (packet.header.address != *IpAddress::parse("127.0.0.9") ||
        packet.payload != generated(33, 1)) {
        std::fprintf(stderr, "packet from %s\n", addressText(packet.header.address).data());
        return 1;
    }
    return 0;
}

TEST(SctpListener, WithoutIpv6TheIpv4SocketServesAsBefore) {
    EXPECT_EXIT(std::exit(ipv4FallbackServesIpv4Exporters()), testing::ExitedWithCode(0), "");
}

// The real SCTP reads, into entries and into the spare, the pool's warning and recovery lines,
// and the forwards: none allocates, with or without debug lines.
TEST(SctpAllocationFree, ReceiveDropAndForwardAllocateNothing) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "with debug lines" : "without debug lines");
        SctpListenerOps ops;
        test::LoopbackParts parts(ops, debug);
        const std::int32_t port = freeSctpPort();
        ASSERT_TRUE(parts.ports.updatePorts({port}));
        SctpMessageSource source(parts.log);
        Association exporter("127.0.0.1", static_cast<std::uint16_t>(port), 1);
        const Bytes message = generated(1464, 7);
        const int fd = parts.ports.sockets()[0];
        std::size_t allocations = 0;
        const auto readOne = [&] {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1);
            allocations += tallyx::test::allocationsDuring(
                [&] { parts.pool.receive(source, fd, port, parts.ports.listener(fd)); });
        };
        readOne();  // the association's start
        hubsim::Packet packet;
        // Ten messages for eight entries, three times over: the lists wrap around, two messages
        // a round go to the spare entry, and each round warns and recovers.
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(exporter.send(message, 0), 0);
            }
            for (int i = 0; i < 10; ++i) {
                readOne();
            }
            for (int i = 0; i < 8; ++i) {
                allocations +=
                    tallyx::test::allocationsDuring([&] { parts.hub.forwardPacket(parts.pool); });
                ASSERT_EQ(parts.collector.readPacket(packet, kWait), hubsim::ReadEnd::packet);
                ASSERT_EQ(packet.payload, message);
            }
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(parts.pool.counters().packetsForwarded_.load(), 24u);
        EXPECT_EQ(parts.pool.counters().packetsDiscarded_.load(), 6u);
    }
}

}  // namespace
}  // namespace tallyx::ingestd
