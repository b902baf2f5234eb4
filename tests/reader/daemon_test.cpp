// The real ingestd on this host: its command line, start-up, the collector connection with its
// retries, the statistics report and every exit path that needs no SCTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "ingestd/TallyxSctpReader.hpp"
#include "ingestd/settings.hpp"
#include "sctpsend/association.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"

namespace tallyx::ingestd {
namespace {

using namespace std::chrono_literals;
using tallyx::test::binPath;
using tallyx::test::Child;
using tallyx::test::run;
using test::logLines;
using test::occurrences;
using Lines = std::vector<std::string>;

// These four options are the least a good command line needs; the usage cases below show that
// leaving out -maxpacketsize is refused. Extra options go after them, and where an option is given
// twice, the later value takes effect, as the 7/7 pool in the statistics test shows.
std::vector<std::string> daemon(std::uint16_t hubPort, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{binPath("ingestd"),
                                  "-forwardingport",
                                  std::to_string(hubPort),
                                  "-udpsocketbufsize",
                                  "65536",
                                  "-packetpoolsize",
                                  "100",
                                  "-maxpacketsize",
                                  "1464"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// A TCP port on 127.0.0.1 that is bound but not listening: connecting to it is refused, and no
// other program can take it meanwhile.
class RefusingPort {
  public:
    // SOCK_CLOEXEC keeps this socket out of any program the test starts with exec, such as the
    // daemon.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Port 0 lets the kernel choose a free port; getsockname then reads back the port it
        // chose.
        sockaddr_in a = tallyx::test::socketAddress(0);
        socklen_t length = sizeof a;
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length);
        // sin_port is in network byte order.
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // From now on the daemon's next attempt is accepted.
    void startListening() { ::listen(fd_.get(), 1); }
    // The listening socket, from which the metrics test accepts the daemon's connection once
    // startListening has been called.
    int fd() const { return fd_.get(); }

  private:
    // Closed when the RefusingPort is destroyed, so the port stays taken for the whole test.
    tallyx::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// The cases: no options at all, -maxpacketsize missing, an unknown option, -debug given a value,
// -logstats without its value, and -metricsfile without -logstats.
TEST(Daemon, BadCommandLinesGiveTheUsageTextAndStatusOne) {
    const std::vector<std::vector<std::string>> cases{
        {binPath("ingestd")},
        {binPath("ingestd"), "-forwardingport", "1", "-udpsocketbufsize", "1", "-packetpoolsize",
         "1"},
        daemon(1, {"-poolusagewarnpct", "60"}),
        daemon(1, {"-debug", "5"}),
        daemon(1, {"-logstats"}),
        daemon(1, {"-metricsfile", "/tmp/ingestd.prom"}),  // without -logstats
    };
    for (const auto& argv : cases) {
        const auto r = run(argv);
        // Streaming the argument count shows which case failed.
        EXPECT_EQ(r.status, 1) << argv.size();
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Daemon, StartsConnectsAndEndsWithStatusZeroWhenTheCollectorCloses) {
    hubsim::CollectorLink collector;
    // -debug makes the daemon write the progress lines that waitForOut waits for.
    Child d(daemon(collector.port(), {"-debug"}));
    ASSERT_TRUE(collector.accept(30s));
    ASSERT_TRUE(d.waitForOut("waiting for input..."));
    // One request for a packet; the daemon logs it before the link is closed.
    collector.wantPacket();
    ASSERT_TRUE(d.waitForOut("wants a packet"));
    // The collector closing the link is what ends the daemon, with status 0.
    collector.closeLink();
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // logLines removes the time prefix from each line and fails on any line without one.
    EXPECT_EQ(logLines(r.out),
              (Lines{"starting up SCTP Tallyx reader...",
                     "opening socket to hub at port " + std::to_string(collector.port()),
                     "connected to hub", "waiting for input...", "select returned 1 fd(s)...",
                     "message from hub: wants a packet", "select returned 1 fd(s)...", "exiting"}));
}

TEST(Daemon, WithoutDebugOnlyTheStartAndEndAreWritten) {
    hubsim::CollectorLink collector;
    Child d(daemon(collector.port()));
    ASSERT_TRUE(collector.accept(30s));
    collector.wantPacket();
    collector.closeLink();
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    // Without -debug, the request for a packet and the link ending write nothing between these two
    // lines.
    EXPECT_EQ(logLines(r.out), (Lines{"starting up SCTP Tallyx reader...", "exiting"}));
}

// The first byte is the request code: code 1 begins a port update, and an update cut short or
// announcing more ports than arrive ends quietly with status 0 when the link closes; codes 2 and
// 255 end with status 1 and one line on stderr.
TEST(Daemon, HostileCollectorsEndTheDaemonThroughItsExitPaths) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int status;
        Lines out, err;
    };
    const Case cases[] = {
        {"request code 2",
         {2},
         1,
         {"starting up SCTP Tallyx reader..."},
         {"unexpected request from hub: 2, exiting"}},
        {"request code 255 after a want",
         {0, 255},
         1,
         {"starting up SCTP Tallyx reader..."},
         {"unexpected request from hub: 255, exiting"}},
        {"half a port update, then close",
         {1, 0, 0, 0, 2, 0, 0},
         0,
         {"starting up SCTP Tallyx reader...", "exiting"},
         {}},
        {"a huge port count, then close",
         {1, 0x7f, 0xff, 0xff, 0xff, 0, 0, 8, 7},
         0,
         {"starting up SCTP Tallyx reader...", "exiting"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubsim::CollectorLink collector;
        Child d(daemon(collector.port()));
        ASSERT_TRUE(collector.accept(30s));
        // The bytes go out as they stand, with no framing added.
        collector.sendRaw(c.bytes);
        collector.closeLink();
        const auto r = d.wait();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(logLines(r.out), c.out);
        EXPECT_EQ(logLines(r.err), c.err);
    }
}

TEST(Daemon, ReachesACollectorThatStartsListeningAfterSomeAttempts) {
    RefusingPort hub;
    Child d(daemon(hub.port(), {"-debug"}));
    const std::string attempt = "opening socket to hub at port " + std::to_string(hub.port());
    // The first attempt has started; it is refused because the port is bound but not listening.
    ASSERT_TRUE(d.waitForOut(attempt));
    // Wait for the second attempt: the first was refused, the next comes about 2 seconds later.
    const auto secondAttempt = [&] { return occurrences(d.out(), attempt) >= 2; };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!secondAttempt() && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms for more output, so the loop polls without spinning; the result is
        // not needed.
        d.waitForOut("\n", 100ms);
    }
    ASSERT_TRUE(secondAttempt());
    // From here on, the port accepts one pending connection, so the daemon's next attempt
    // succeeds.
    hub.startListening();
    ASSERT_TRUE(d.waitForOut("connected to hub", 30s));
    EXPECT_EQ(d.err(), "");
}

TEST(Daemon, GivesUpAfterThirtyAttemptsTwoSecondsApart) {
    RefusingPort hub;
    const auto started = std::chrono::steady_clock::now();
    tallyx::test::RunOptions options;
    // Giving up takes about a minute, so the default time limit would be too short.
    options.timeout = 120s;
    const auto r = run(daemon(hub.port(), {"-debug"}), options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logLines(r.err), Lines{"error, can't connect to hub, giving up"});
    Lines expected{"starting up SCTP Tallyx reader..."};
    // One logged attempt for each of the 30; between them are 29 pauses, 58 seconds in all, and
    // the check below allows a second of slack.
    for (int i = 0; i < 30; ++i) {
        expected.push_back("opening socket to hub at port " + std::to_string(hub.port()));
    }
    EXPECT_EQ(logLines(r.out), expected);
    EXPECT_GE(took, 57s);  // 29 pauses of 2 seconds
}

TEST(DaemonDeathTest, CollectorSocketThatCannotBeCreatedEndsWithStatusOne) {
    // In a child of this test, where no further descriptor may be opened (a whole program could
    // not even load its libraries under such a limit).
    const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                          "1",       "-packetpoolsize", "1", "-maxpacketsize",
                          "1"};
    // nine arguments; the * takes the parsed settings, which this command line is known to yield.
    const Settings settings = *parseArgs(9, argv);
    const auto connectWithoutDescriptors = [&settings] {
        rlimit none{};
        // A limit of 3 leaves only descriptors 0 to 2, which are already open, so creating the hub
        // socket fails with EMFILE.
        none.rlim_cur = none.rlim_max = 3;
        setrlimit(RLIMIT_NOFILE, &none);
        // Logs to this child's stdout and stderr, without debug lines.
        const Log log(stdout, stderr, false);
        // No clean-up at exit: the sanitizers' checks there need descriptors too.
        _exit(connectToHub(settings, log) ? 0 : 1);
    };
    // EXPECT_EXIT runs the lambda in a child process; the pattern requires exactly one line on
    // stderr: a bracketed time, then the message.
    EXPECT_EXIT(connectWithoutDescriptors(), testing::ExitedWithCode(1),
                R"(^\[[^]]+\] error, can't create hub socket: Too many open files, exiting
$)");
}

TEST(Daemon, PoolThatDoesNotFitInMemoryEndsWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than this test allows";
#else
    // ulimit -v caps the address space at 400000 KiB; exec replaces the shell, so the status seen
    // is the daemon's own.
    std::string command = "ulimit -v 400000 && exec";
    // 100000 entries of 65000 bytes is about 6.5 GB, far beyond the cap, so allocating the pool
    // fails.
    for (const std::string& a : {binPath("ingestd"), std::string("-forwardingport 1"),
                                 std::string("-udpsocketbufsize 1 -packetpoolsize 100000"),
                                 std::string("-maxpacketsize 65000")}) {
        command += " " + a;
    }
    const auto r = run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logLines(r.err), Lines{"can't allocate buffer: out of memory, exiting"});
    EXPECT_EQ(logLines(r.out), Lines{"starting up SCTP Tallyx reader..."});
#endif
}

TEST(Daemon, StatisticsReportComesEveryIntervalWithoutTimePrefix) {
    hubsim::CollectorLink collector;
    // A reporting interval of 1 and a pool of 7 entries, which the report shows as 7/7.
    Child d(daemon(collector.port(), {"-logstats", "1", "-packetpoolsize", "7"}));
    ASSERT_TRUE(collector.accept(30s));
    collector.wantPacket();
    const std::string report =
        "0 packets received, 0 discarded, 0 forwarded, 1 wants from HUB\n"
        "7/7 pool entries available\n"
        "0 queued packets waiting, high water mark=0\n";
    ASSERT_TRUE(d.waitForOut(report, 30s));
    // The report followed by an empty line means the next report has begun, so at least one full
    // report is in the output.
    ASSERT_TRUE(d.waitForOut(report + "\n", 30s));
    collector.closeLink();
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    // Each report: an empty line, a ctime text, the three lines of figures.
    const Lines lines = test::splitLines(r.out);
    // Each report begins with an empty line; this finds the first one.
    const auto at = std::find(lines.begin(), lines.end(), "");
    ASSERT_NE(at, lines.end());
    // The empty line, the time text and the three lines of figures: at least 5 lines from here.
    ASSERT_GE(lines.end() - at, 5);
    // The time text is written without brackets; wrapping it as a log prefix lets hasTimePrefix
    // check its ctime layout.
    EXPECT_TRUE(test::hasTimePrefix("[" + at[1] + "] ")) << at[1];
    EXPECT_EQ(at[2], "0 packets received, 0 discarded, 0 forwarded, 1 wants from HUB");
}

// -metricsfile: the file shows the link down from the start, then with each report the report's
// figures and the link up, then the link down once it has ended; read again and again meanwhile,
// it is always whole.
TEST(Daemon, MetricsFileFollowsTheReportsAndTheLink) {
    tallyx::test::TempDir dir;
    const std::string path = dir.file("ingestd.prom");
    RefusingPort hub;
    Child d(daemon(hub.port(),
                   {"-packetpoolsize", "7", "-logstats", "1", "-metricsfile", path, "-debug"}));
    // Written before the first attempt to connect.
    ASSERT_TRUE(d.waitForOut("opening socket to hub at port "));
    // readMetrics fails the parse if the file is cut off or malformed; error is empty only for a
    // whole file.
    const test::Metrics before = test::readMetrics(path);
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(before.samples.at("ingestd_collector_link_up"), 0);
    // All 7 entries of the pool are free before any message arrives.
    EXPECT_EQ(before.samples.at("ingestd_pool_entries{state=\"free\"}"), 7);
    EXPECT_EQ(before.samples.at("ingestd_messages_received_total"), 0);

    hub.startListening();
    // Takes the daemon's connection from the backlog; the daemon's attempt was made while the port
    // was listening.
    const tallyx::UniqueFd link(::accept4(hub.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(link);
    const std::uint8_t wants[3] = {0, 0, 0};
    // Three zero bytes, each a want request: the reports below count 3 wants from HUB.
    ASSERT_EQ(::send(link.get(), wants, sizeof wants, 0), 3);
    // Two reports alike: the file written after the first of them holds the same figures.
    const std::string report =
        "0 packets received, 0 discarded, 0 forwarded, 3 wants from HUB\n"
        "7/7 pool entries available\n"
        "0 queued packets waiting, high water mark=0\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Until two equal reports have been written, the file is read and parsed again and again, and
    // every read must be whole, with all 11 samples.
    while (occurrences(d.out(), report) < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << d.out();
        const std::string text = test::readText(path);
        const test::Metrics m = test::parseMetrics(text);
        ASSERT_EQ(m.error, "") << text;
        ASSERT_EQ(m.samples.size(), 11u) << text;
    }
    std::string why;
    // true: while the link is open, the file must show it up, along with the figures of the last
    // report.
    EXPECT_TRUE(
        test::metricsMatchReport(test::readMetrics(path), test::lastReport(d.out()), true, why))
        << why;

    // Ending the connection ends the daemon, which must then show the link as down in the file.
    ASSERT_EQ(::shutdown(link.get(), SHUT_RDWR), 0);
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        test::metricsMatchReport(test::readMetrics(path), test::lastReport(r.out), false, why))
        << why;
}

TEST(Daemon, WithoutSctpInTheKernelAPortCannotBeOpened) {
    // With SCTP present, opening the port would succeed, and this failure path could not be
    // reached.
    if (sctpsend::kernelHasSctp()) {
        GTEST_SKIP() << "this kernel has SCTP; the SCTP tests cover ports";
    }
    hubsim::CollectorLink collector;
    Child d(daemon(collector.port()));
    ASSERT_TRUE(collector.accept(30s));
    const std::int32_t ports[] = {2055};
    // One port update for 2055; without SCTP, creating its socket fails.
    collector.updatePorts(ports);
    // Waits for the one error line before closing the link.
    ASSERT_TRUE(d.waitForErr("\n"));
    collector.closeLink();
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    // ESOCKTNOSUPPORT's text, after the port number.
    EXPECT_EQ(logLines(r.err),
              Lines{"can't create socket for port 2055: Socket type not supported"});
}

}  // namespace
}  // namespace tallyx::ingestd
