// The flow tools' port option and the one receive: whole datagrams in batches, handed out in the
// order they came with their sender, arrival time and local address; the wake of a loop that
// polls for signals; an interrupted wait; a failed receive; and no allocation per datagram.
#include "tallyx/receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::flowtool {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Datagram i of a burst: its number first, and a length of its own, so that a datagram handed
// out from the wrong slot, or with the length of another, shows.
Bytes numbered(std::uint32_t i) {
    Bytes d(8 + (i * 37) % 1500, static_cast<std::uint8_t>(i));
    putBe32(d.data(), i);
    return d;
}

// A wake pipe as a signal catch makes it.
struct WakePipe {
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read = UniqueFd(fds[0]);
            write = UniqueFd(fds[1]);
        }
    }
    void wake() const { EXPECT_EQ(::write(write.get(), "x", 1), 1); }
    UniqueFd read, write;
};

class ToolReceive : public ::testing::Test {
  protected:
    // Datagrams from several sockets reach the socket in the order they were sent.
    void SetUp() override { tallyx::test::stayOnThisCpu(); }
};

TEST(ToolOptions, APortKeepsItsLow16BitsAndRefusesZero) {
    std::uint16_t port = 0;
    EXPECT_TRUE(portOption("9995", port));
    EXPECT_EQ(port, 9995);
    EXPECT_TRUE(portOption("65537", port));
    EXPECT_EQ(port, 1);
    EXPECT_FALSE(portOption("65536", port));
    EXPECT_FALSE(portOption("x", port));
}

TEST_F(ToolReceive, ADatagramComesBeforeAWakeAndAWakeAloneReturnsWoken) {
    std::optional<Receiver> receiver = Receiver::open("flowtool", {.port = 0});
    ASSERT_TRUE(receiver.has_value());
    const WakePipe wake;
    // Longer than any fixed-record datagram: it arrives whole.
    const Bytes sent = test::v9Datagram(9000, 0x5A);
    test::UdpSocket sender("127.0.0.2");
    sender.sendTo(receiver->port(), sent);
    wake.wake();

    const ReceiveWait wait{.wakeFd = wake.read.get()};
    ASSERT_EQ(receiver->next(wait), Receiver::Outcome::datagram);
    EXPECT_EQ(Bytes(receiver->datagram().begin(), receiver->datagram().end()), sent);
    EXPECT_EQ(std::string(addressText(receiver->sender().address).data()), "127.0.0.2");
    EXPECT_EQ(receiver->next(wait), Receiver::Outcome::woken);
    // The wake was taken: nothing is left to read until the next signal.
    pollfd p{wake.read.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// Bursts below, at and above the batch, the last batch partial, through every way of waiting:
// each datagram once, in the order sent, with its own length and sender, and nothing after.
TEST_F(ToolReceive, HandsOutEveryDatagramOfABurstInOrderWhateverItsSizeAgainstTheBatch) {
    const std::size_t bursts[] = {
        1, 5, kReceiveBatch - 1, kReceiveBatch, kReceiveBatch + 1, 3 * kReceiveBatch + 5};
    enum class Wait { blocking, flushWhenIdle, wakeFd };
    test::UdpSocket a("127.0.0.1"), b("127.0.0.2");
    for (const Wait how : {Wait::blocking, Wait::flushWhenIdle, Wait::wakeFd}) {
        for (const std::size_t burst : bursts) {
            SCOPED_TRACE(testing::Message() << "burst " << burst << ", wait " << int(how));
            std::optional<Receiver> receiver =
                Receiver::open("flowtool", {.port = 0, .socketBuffer = 4 * 1024 * 1024});
            ASSERT_TRUE(receiver.has_value());
            const WakePipe wake;
            ReceiveWait wait;
            if (how == Wait::flushWhenIdle) {
                wait.flushWhenIdle = stdout;
            } else if (how == Wait::wakeFd) {
                wait.wakeFd = wake.read.get();
            }
            for (std::uint32_t i = 0; i < burst; ++i) {
                (i % 3 == 2 ? b : a).sendTo(receiver->port(), numbered(i));
            }
            for (std::uint32_t i = 0; i < burst; ++i) {
                ASSERT_EQ(receiver->next(wait), Receiver::Outcome::datagram) << "datagram " << i;
                const auto d = receiver->datagram();
                ASSERT_EQ(Bytes(d.begin(), d.end()), numbered(i)) << "datagram " << i;
                EXPECT_EQ(std::string(addressText(receiver->sender().address).data()),
                          i % 3 == 2 ? "127.0.0.2" : "127.0.0.1");
                EXPECT_EQ(receiver->sender().port, (i % 3 == 2 ? b : a).port());
            }
            // Nothing more: a waiting receive is woken, or finds the next burst's first datagram.
            if (how == Wait::wakeFd) {
                wake.wake();
            } else {
                a.sendTo(receiver->port(), numbered(99999));
            }
            const Receiver::Outcome after = receiver->next(wait);
            if (how == Wait::wakeFd) {
                EXPECT_EQ(after, Receiver::Outcome::woken);
            } else {
                ASSERT_EQ(after, Receiver::Outcome::datagram);
                EXPECT_EQ(be32(receiver->datagram().data()), 99999u);
            }
        }
    }
}

// Three datagrams 30 ms apart, all waiting before the first receive (one batch): each has the
// kernel's time of its own arrival, and the address it was sent to.
TEST_F(ToolReceive, ReportsEachDatagramsOwnArrivalTimeAndLocalAddress) {
    std::optional<Receiver> receiver =
        Receiver::open("flowtool", {.port = 0, .arrivalTimes = true, .localAddresses = true});
    ASSERT_TRUE(receiver.has_value());
    test::UdpSocket sender;
    const char* to[] = {"127.0.0.1", "127.0.0.3", "127.0.0.1"};
    std::vector<double> sentAt;
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(30ms);  // the gap measured, not a synchronisation
        }
        sentAt.push_back(test::realNow());
        sender.sendTo(receiver->port(), numbered(i), to[i]);
    }
    const double allSent = test::realNow();
    std::vector<double> arrived;
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(receiver->next(), Receiver::Outcome::datagram);
        EXPECT_EQ(be32(receiver->datagram().data()), i);
        EXPECT_STREQ(addressText(receiver->local()).data(), to[i]);
        const timespec& t = receiver->arrival();
        arrived.push_back(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // The clock the kernel stamps with may run a little behind the one read here.
        EXPECT_GE(arrived[i], sentAt[i] - 0.005) << i;
        EXPECT_LE(arrived[i], (i + 1 < 3 ? sentAt[i + 1] : allSent) + 0.005) << i;
    }
    EXPECT_GE(arrived[2] - arrived[1], 0.025);
    EXPECT_GE(arrived[1] - arrived[0], 0.025);
}

// The descriptor of this process's socket bound to the port, or -1.
int socketOnPort(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        SocketAddress local;
        local.length = sizeof local.storage;
        if (::getsockname(fd, local.get(), &local.length) == 0 &&
            (local.storage.ss_family == AF_INET || local.storage.ss_family == AF_INET6) &&
            local.port() == port) {
            return fd;
        }
    }
    return -1;
}

// A receive that fails (the socket replaced by a file, which no receive call takes) names the
// call the tools have always reported, in each way of waiting, and ends the wait as failed.
TEST(ToolReceiveFailure, AFailedReceiveWritesTheRecvfromMessage) {
    const WakePipe wake;
    const ReceiveWait waits[] = {{}, {.flushWhenIdle = stdout}, {.wakeFd = wake.read.get()}};
    for (const ReceiveWait& wait : waits) {
        std::optional<Receiver> receiver = Receiver::open("flowtool", {.port = 0});
        ASSERT_TRUE(receiver.has_value());
        const int fd = socketOnPort(receiver->port());
        ASSERT_GE(fd, 0);
        const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::dup2(file.get(), fd), fd);
        testing::internal::CaptureStderr();
        const Receiver::Outcome outcome = receiver->next(wait);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "flowtool: recvfrom() failed, Socket operation on non-socket\n");
        EXPECT_EQ(outcome, Receiver::Outcome::failed);
    }
}

// A wake descriptor that becomes readable after the seconds given: a receive waiting beside it
// returns woken instead of waiting forever for a datagram that never comes.
UniqueFd giveUpAfter(int seconds) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    const itimerspec at{{0, 0}, {seconds, 0}};
    EXPECT_EQ(::timerfd_settime(timer.get(), 0, &at, nullptr), 0);
    return timer;
}

// One socket for both families: IPv4 senders as always (never as ::ffff:a.b.c.d), IPv6 senders in
// their usual text, each with its port and the local address it was sent to, in a network of the
// test's own with IPv6 addresses on its loopback.
TEST(ToolReceiveDualStack, TakesIpv4AndIpv6OnOneSocketWithTheirSendersAndLocalAddresses) {
    if (!test::privateNetwork() || !test::addLoopbackAddress("2001:db8::7") ||
        !test::addLoopbackAddress("2001:db8::8")) {
        GTEST_SKIP() << "no network namespace of the test's own";
    }
    std::optional<Receiver> receiver =
        Receiver::open("flowtool", {.port = 0, .arrivalTimes = true, .localAddresses = true});
    ASSERT_TRUE(receiver.has_value());
    const struct {
        std::string from, to;
    } cases[] = {{"127.0.0.2", "127.0.0.3"},
                 {"2001:db8::7", "2001:db8::8"},
                 {"::1", "::1"},
                 {"127.0.0.1", "127.0.0.1"},
                 {"2001:db8::8", "::1"}};
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].from);
        test::UdpSocket sender(cases[i].from);
        const double sentAt = test::realNow();
        sender.sendTo(receiver->port(), numbered(i), cases[i].to);
        const UniqueFd timer = giveUpAfter(10);
        ASSERT_EQ(receiver->next({.wakeFd = timer.get()}), Receiver::Outcome::datagram);
        EXPECT_EQ(Bytes(receiver->datagram().begin(), receiver->datagram().end()), numbered(i));
        EXPECT_STREQ(addressText(receiver->sender().address).data(), cases[i].from.c_str());
        EXPECT_EQ(receiver->sender().port, sender.port());
        EXPECT_STREQ(addressText(receiver->local()).data(), cases[i].to.c_str());
        const timespec& t = receiver->arrival();
        EXPECT_GE(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9,
                  sentAt - 0.005);
    }
}

extern "C" void noteInterruption(int) {}

// The state letter of a thread of this process ('S' while it sleeps in a call).
char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// A signal whose handler returns interrupts the waiting receive; it waits again and hands out the
// datagram that comes next, not a receive failure.
TEST_F(ToolReceive, AnInterruptedWaitGoesOnToTheNextDatagram) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = noteInterruption;  // no SA_RESTART: the waiting call returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    std::optional<Receiver> receiver = Receiver::open("flowtool", {.port = 0});
    ASSERT_TRUE(receiver.has_value());
    std::atomic<pid_t> tid{0};
    Receiver::Outcome outcome = Receiver::Outcome::failed;
    Bytes got;
    std::thread waiting([&] {
        tid = ::gettid();
        outcome = receiver->next();
        if (outcome == Receiver::Outcome::datagram) {
            got.assign(receiver->datagram().begin(), receiver->datagram().end());
        }
    });
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while ((tid == 0 || threadState(tid) != 'S') && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    ::pthread_kill(waiting.native_handle(), SIGUSR1);
    // Once the handler has run, the thread is back asleep in the receive.
    while (threadState(tid) != 'S' && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    test::UdpSocket().sendTo(receiver->port(), numbered(7));
    waiting.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(outcome, Receiver::Outcome::datagram);
    EXPECT_EQ(got, numbered(7));
}

// After start-up the ring is all a receive needs, in each way of waiting and with what the kernel
// reports about each datagram.
TEST_F(ToolReceive, ReceivesWithoutAllocating) {
    std::optional<Receiver> receiver = Receiver::open(
        "flowtool",
        {.port = 0, .socketBuffer = 4 * 1024 * 1024, .arrivalTimes = true, .localAddresses = true});
    ASSERT_TRUE(receiver.has_value());
    const WakePipe wake;
    test::UdpSocket sender;
    const std::size_t burst = 2 * kReceiveBatch + 3;
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < burst; ++i) {
        sent.push_back(numbered(i));
    }
    const ReceiveWait waits[] = {{}, {.flushWhenIdle = stdout}, {.wakeFd = wake.read.get()}};
    for (const ReceiveWait& wait : waits) {
        for (const Bytes& d : sent) {
            sender.sendTo(receiver->port(), d);
        }
        std::size_t received = 0;
        const std::size_t allocations = test::allocationsDuring([&] {
            for (std::size_t i = 0; i < burst; ++i) {
                received += receiver->next(wait) == Receiver::Outcome::datagram ? 1 : 0;
            }
        });
        EXPECT_EQ(received, burst);
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
}  // namespace tallyx::flowtool
