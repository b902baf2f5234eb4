// Port updates: removals before additions, kept ports untouched, the table in ascending order,
// every failure of a new socket, and the selection set the event loop waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "ingestd/ports.hpp"

namespace tallyx::ingestd {
namespace {

using test::CapturedLog;
using test::FakeOps;
using Lines = std::vector<std::string>;

// The hub socket is in the selection set whatever the ports. The fake hands out descriptors from
// 100, so 7 is always the lowest.
constexpr int kHub = 7;

class PortsTest : public testing::Test {
  protected:
    // 65536 is the receive buffer size each new socket asks for. The hub is set before any update,
    // so every selection set includes it.
    PortsTest() : ports_(ops_, log_.log(), 65536, counters_) { ports_.setHubSocket(kHub); }

    // Clears the recorded calls, so each test sees only what this update did.
    bool update(const portSet_t& set) {
        ops_.calls.clear();
        return ports_.updatePorts(set);
    }
    // Scans every descriptor up to and including maxFileDesc, so a maximum set too low would hide
    // the highest socket.
    std::vector<int> selected() const {
        std::vector<int> fds;
        for (int fd = 0; fd <= ports_.maxFileDesc(); ++fd) {
            if (FD_ISSET(fd, &ports_.selectionSet())) {
                fds.push_back(fd);
            }
        }
        return fds;
    }
    // The table, the map, the set and the selection set all tell the same story.
    void expectTable(const std::vector<std::int32_t>& ports) {
        EXPECT_EQ(ports_.ports(), ports);
        EXPECT_EQ(ports_.portSocketCount(), static_cast<int>(ports.size()));
        EXPECT_EQ(ports_.portSet(), portSet_t(ports.begin(), ports.end()));
        std::vector<int> fds{kHub};
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports_.sockets()[i], ports_.portToSocketMap().at(ports[i]));
            fds.push_back(ports_.sockets()[i]);
        }
        std::sort(fds.begin(), fds.end());
        EXPECT_EQ(selected(), fds);
        EXPECT_EQ(ports_.maxFileDesc(), fds.back());
        // Every socket still open is a listed one.
        EXPECT_EQ(ops_.open, std::set<int>(ports_.sockets().begin(), ports_.sockets().end()));
    }

    CapturedLog log_{true};
    FakeOps ops_;
    Counters counters_;
    // Declared last, so the fake operations, log and counters its constructor takes already exist
    // when it is built.
    ListeningPorts ports_;
};

// Each new socket goes through create, receive buffer, event subscription, bind and listen, in
// that order.
TEST_F(PortsTest, NewPortIsSetUpInOrderAndListed) {
    ASSERT_TRUE(update({2055}));
    EXPECT_EQ(ops_.calls, (Lines{"create 100", "rcvbuf 100 65536", "subscribe 100", "bind 100 2055",
                                 "listen 100"}));
    EXPECT_EQ(log_.outLines(),
              (Lines{"adding listening port 2055", "setting socket buffer size: 65536",
                     "Subscribing for SCTP Events"}));
    expectTable({2055});
}

TEST_F(PortsTest, TableIsInAscendingOrderAndDuplicatesCollapse) {
    ASSERT_TRUE(update({9996, 2055, 2055, 4739}));
    expectTable({2055, 4739, 9996});
    // The fourth call of the first socket is its bind, and it belongs to 2055, the lowest port.
    EXPECT_EQ(ops_.calls[3], "bind 100 2055");  // opened in ascending order too
}

TEST_F(PortsTest, KeptPortKeepsItsSocketAndOnlyTheNewOneOpens) {
    ASSERT_TRUE(update({2055}));
    const int kept = ports_.sockets()[0];
    ASSERT_TRUE(update({2055, 9996}));
    // Only port 9996 is opened, as descriptor 101; port 2055 sees no call at all.
    EXPECT_EQ(ops_.calls, (Lines{"create 101", "rcvbuf 101 65536", "subscribe 101", "bind 101 9996",
                                 "listen 101"}));
    expectTable({2055, 9996});
    EXPECT_EQ(ports_.sockets()[0], kept);
    EXPECT_FALSE(ports_.addedByLastUpdate(0));
    EXPECT_TRUE(ports_.addedByLastUpdate(1));
}

TEST_F(PortsTest, RemovalsHappenBeforeAdditions) {
    ASSERT_TRUE(update({2055}));
    log_.outLines();
    ASSERT_TRUE(update({9996}));
    EXPECT_EQ(ops_.calls.front(), "close 100");
    expectTable({9996});
    const Lines out = log_.outLines();
    ASSERT_GE(out.size(), 5u);
    // The first update left three lines, so this update's lines start at index 3: the removal,
    // then the addition.
    EXPECT_EQ(out[3], "removing port 2055");
    EXPECT_EQ(out[4], "adding listening port 9996");
}

TEST_F(PortsTest, EmptyUpdateClosesEverySocket) {
    ASSERT_TRUE(update({2055, 9996}));
    ASSERT_TRUE(update({}));
    // Sockets are closed in ascending port order, and with none left the highest descriptor is the
    // hub's.
    EXPECT_EQ(ops_.calls, (Lines{"close 100", "close 101"}));
    expectTable({});
    EXPECT_EQ(ports_.maxFileDesc(), kHub);
}

TEST_F(PortsTest, PortAbove65535BindsItsLowBitsAndKeepsItsNumber) {
    ASSERT_TRUE(update({65536 + 2055}));
    // Only the low 16 bits reach bind (67591 − 65536 = 2055), while the table keeps the number it
    // was given.
    EXPECT_EQ(ops_.calls[3], "bind 100 2055");
    expectTable({67591});
}

TEST_F(PortsTest, BindFailureSkipsThePortUntilTheNextUpdate) {
    ops_.bindRefused = {2055};
    ASSERT_TRUE(update({2055, 9996}));
    EXPECT_EQ(log_.errLines(), Lines{"error, can't bind to port 2055: Address already in use"});
    // The socket whose bind failed is closed right after it, and the other port is still set up.
    EXPECT_EQ(ops_.calls[4], "close 100");
    expectTable({9996});
    ops_.bindRefused.clear();
    ASSERT_TRUE(update({2055, 9996}));
    // The next update tries the port again, with a fresh descriptor.
    EXPECT_EQ(ops_.calls.front(), "create 102");
    expectTable({2055, 9996});
}

TEST_F(PortsTest, SocketCreationFailureSkipsThePort) {
    ops_.createErrno = ESOCKTNOSUPPORT;
    // A failed socket creation is logged with the error text, and the update carries on and still
    // succeeds.
    ASSERT_TRUE(update({2055, 9996}));
    EXPECT_EQ(log_.errLines(),
              Lines{"can't create socket for port 2055: Socket type not supported"});
    expectTable({9996});
}

TEST_F(PortsTest, RefusedReceiveBufferOnlyWarns) {
    ops_.receiveBufferErrno = ENOBUFS;
    ASSERT_TRUE(update({2055}));
    EXPECT_EQ(log_.errLines(), Lines{"warning, can't set socket receive buffer size to 65536: "
                                     "No buffer space available"});
    expectTable({2055});
}

// Only a failed subscription makes the update return false, and the socket is closed first, so
// nothing stays open.
TEST_F(PortsTest, FailedEventSubscriptionEndsTheDaemon) {
    ops_.subscribeFails = true;
    EXPECT_FALSE(update({2055}));
    EXPECT_EQ(log_.errLines(), Lines{"Error: setsockopt SCTP EVENTS"});
    EXPECT_TRUE(ops_.open.empty());
}

TEST_F(PortsTest, DescriptorThatSelectCannotWatchIsRefused) {
    // A descriptor at FD_SETSIZE cannot go into the selection set. It is closed at once and
    // reported as too many open files.
    ops_.nextFd = FD_SETSIZE;
    ASSERT_TRUE(update({2055}));
    EXPECT_EQ(log_.errLines(), Lines{"can't create socket for port 2055: Too many open files"});
    EXPECT_EQ(ops_.calls, (Lines{"create 1024", "close 1024"}));
    expectTable({});
}

}  // namespace
}  // namespace tallyx::ingestd
