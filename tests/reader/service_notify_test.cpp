// ingestd under systemd: readiness once the collector link is up and the counters of each
// statistics report as the status line, both sent to the notification socket that systemd names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/service_notify.hpp"
#include "ingestd/settings.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd {
namespace {

using namespace std::chrono_literals;
using tallyx::test::binPath;
using tallyx::test::Child;

// The service manager's end: a datagram socket in a temporary folder, named in NOTIFY_SOCKET for
// this process while it lives (children get the name through their own environment).
class NotifySocket {
  public:
    NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), path_(dir_.file("n")) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot bind the notification socket");
        }
    }

    const std::string& path() const { return path_; }

    // The next message, or "" when none came in time.
    std::string next(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return "";
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

    bool empty() {
        char buf[1];
        return ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

  private:
    tallyx::test::TempDir dir_;
    tallyx::UniqueFd fd_;
    std::string path_;
};

Settings settingsFor(int pool) {
    const std::string p = std::to_string(pool);
    const char* argv[] = {"ingestd", "-forwardingport", "1",       "-udpsocketbufsize",
                          "1",       "-packetpoolsize", p.c_str(), "-maxpacketsize",
                          "100"};
    return *parseArgs(9, argv);
}

TEST(ServiceNotify, StatusLineHoldsTheCountersOfTheReport) {
    NotifySocket manager;
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    const Settings settings = settingsFor(1000);
    test::CapturedLog log;
    test::ScriptedSource source;
    PacketPool pool(settings, log.log());
    ListenerState listener;
    for (int i = 0; i < 6; ++i) {
        source.message({1, 2, 3});
        pool.receive(source, 5, 2055, listener);
    }
    pool.giveBack(pool.takeOldest());
    pool.giveBack(pool.takeOldest());
    // Every figure differs from the others, so that none can stand in another's place.
    Counters& c = pool.counters();
    c.packetsReceived_ = 7;
    c.packetsDiscarded_ = 2;
    c.packetsForwarded_ = 1;
    c.wantsReceived_ = 9;
    notifyStatus(statsFigures(pool));
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.next(),
              "STATUS=7 packets received, 2 discarded, 1 forwarded, 9 wants from HUB; "
              "996/1000 pool entries available; 4 queued packets waiting, high water mark=6");
}

TEST(ServiceNotify, DaemonIsReadyOnlyOnceConnectedAndReportsItsCountersAsStatus) {
    NotifySocket manager;
    // Bound but refusing at first: the daemon retries every 2 seconds.
    tallyx::UniqueFd hub(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = tallyx::test::socketAddress(0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(hub.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(hub.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    tallyx::test::RunOptions opts;
    opts.env = {"NOTIFY_SOCKET=" + manager.path()};
    Child d({binPath("ingestd"), "-forwardingport", port, "-udpsocketbufsize", "65536",
             "-packetpoolsize", "100", "-maxpacketsize", "1464", "-logstats", "1", "-debug"},
            opts);
    // The second attempt's line comes after the first attempt failed: nothing may be sent so far.
    const std::string attempt = "opening socket to hub at port " + port + "\n";
    ASSERT_TRUE(d.waitForOut(attempt + "[")) << d.out();
    EXPECT_EQ(test::occurrences(d.out(), attempt), 2u);
    EXPECT_TRUE(manager.empty());
    ASSERT_EQ(::listen(hub.get(), 1), 0);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(),
              "STATUS=0 packets received, 0 discarded, 0 forwarded, 0 wants from HUB; "
              "100/100 pool entries available; 0 queued packets waiting, high water mark=0");
    const tallyx::UniqueFd link(::accept4(hub.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(link);
    EXPECT_EQ(::shutdown(link.get(), SHUT_RDWR), 0);
    const auto r = d.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tallyx::ingestd
