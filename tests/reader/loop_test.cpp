// The event loop in-process, with UDP sockets standing in for the SCTP ones: request handling,
// the wants flag, oldest-first forwarding, port changes and the end of the link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "ingestd/TallyxSctpReader.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::ingestd {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Waits (bounded) until the condition holds.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
    // Returns true at once if the condition already holds. Otherwise it polls every 2 ms and gives
    // up once the deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class LoopTest : public testing::Test {
  protected:
    void start(bool debug = false) {
        // The pool has 16 entries of up to 1464 bytes, and the receive buffer size is 65536.
        const char* argv[] = {"ingestd", "-forwardingport", "1",  "-udpsocketbufsize",
                              "65536",   "-packetpoolsize", "16", "-maxpacketsize",
                              "1464"};
        settings_ = *parseArgs(9, argv);
        log_.emplace(debug);
        pool_.emplace(settings_, log_->log());
        ports_.emplace(ops_, log_->log(), settings_.udpsocketbufsize, pool_->counters());
        // The daemon's end is a TCP socket connected to the collector's port. The accept must
        // succeed before the channel and hub are built on that socket.
        daemonEnd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = tallyx::test::socketAddress(collector_.port());
        ASSERT_EQ(::connect(daemonEnd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(collector_.accept(10s));
        ports_->setHubSocket(daemonEnd_.get());
        channel_.emplace(daemonEnd_.get());
        hub_.emplace(*channel_, log_->log(), pool_->counters());
        // The loop runs on its own thread, and status_ is read only after the join in finish.
        thread_ = std::thread([this] {
            status_ = serve(daemonEnd_.get(), *hub_, *ports_, *pool_, source_, log_->log());
        });
    }
    // A test may call finish itself and TearDown calls it again. The second join is skipped
    // because the thread is no longer joinable.
    void TearDown() override { finish(); }
    int finish() {
        collector_.closeLink();
        if (thread_.joinable()) {
            thread_.join();
        }
        return status_;
    }

    const Counters& counters() const { return pool_->counters(); }
    // Sends the port set, then a request whose handling shows that the update was handled.
    void listenOn(const std::vector<std::int32_t>& ports) {
        // The counter is read before sending, so one more wants shows the loop got past the update
        // that came before it. That request stays pending, since no packet is queued yet.
        const auto wants = counters().wantsReceived_.load();
        ASSERT_TRUE(collector_.updatePorts(ports));
        ASSERT_TRUE(collector_.wantPacket());
        ASSERT_TRUE(eventually([&] { return counters().wantsReceived_.load() == wants + 1; }));
    }
    void send(std::uint16_t port, std::uint8_t mark) {
        // Mark 3 gives 13 bytes that all equal 3, which lets nextMark check the length against the
        // first byte.
        const std::vector<std::uint8_t> datagram(10 + mark, mark);
        exporter_.sendTo(port, datagram);
    }
    // The next packet's payload mark (its first byte).
    int nextMark() {
        hubsim::Packet p;
        // Returns -1 on a timeout, on any other end, or on an empty payload, so the comparison
        // fails visibly.
        if (collector_.readPacket(p, 20s) != hubsim::ReadEnd::packet || p.payload.empty()) {
            return -1;
        }
        EXPECT_EQ(p.payload.size(), 10u + p.payload[0]);
        lastHeader_ = p.header;
        return p.payload[0];
    }

    Settings settings_;
    std::optional<test::CapturedLog> log_;
    std::optional<PacketPool> pool_;
    test::UdpListenerOps ops_;
    std::optional<ListeningPorts> ports_;
    test::UdpSource source_;
    hubsim::CollectorLink collector_;
    tallyx::UniqueFd daemonEnd_;
    std::optional<SocketChannel> channel_;
    std::optional<Hub> hub_;
    std::thread thread_;
    int status_ = -1;
    tallyx::test::UdpSocket exporter_;
    LinkHeader lastHeader_;
};

TEST_F(LoopTest, ForwardsOldestFirstOnePacketPerRequest) {
    start();
    const std::uint16_t port = tallyx::test::freeUdpPort();
    listenOn({port});  // leaves one request pending
    for (std::uint8_t mark = 1; mark <= 3; ++mark) {
        send(port, mark);
    }
    // The request left pending by listenOn lets the first packet go as soon as it arrives.
    EXPECT_EQ(nextMark(), 1);
    EXPECT_EQ(lastHeader_.localPort, port);
    EXPECT_EQ(lastHeader_.streamId, 9);
    EXPECT_EQ(lastHeader_.address, *IpAddress::parse("127.0.0.1"));
    const auto firstTime = lastHeader_.timestampMillis;
    // Waiting for all three receptions makes the readable check below show that queued packets
    // wait for a request.
    ASSERT_TRUE(eventually([&] { return counters().packetsReceived_.load() == 3; }));
    EXPECT_FALSE(collector_.readable(200ms));  // nothing without a request
    collector_.wantPacket();
    EXPECT_EQ(nextMark(), 2);
    collector_.wantPacket();
    EXPECT_EQ(nextMark(), 3);
    EXPECT_GE(lastHeader_.timestampMillis, firstTime);
    // The loop counts a packet once its send returned, which may be after the collector read it.
    EXPECT_TRUE(eventually([&] { return counters().packetsForwarded_.load() == 3u; }));
}

TEST_F(LoopTest, SeveralRequestsWhileNothingIsQueuedCountOnce) {
    start();
    const std::uint16_t port = tallyx::test::freeUdpPort();
    listenOn({port});
    // Two more wants arrive in one write while nothing is queued, bringing the count to 3. Only
    // one packet follows the datagrams, because the flag does not count requests.
    collector_.sendRaw(std::vector<std::uint8_t>{0, 0});
    ASSERT_TRUE(eventually([&] { return counters().wantsReceived_.load() == 3; }));
    send(port, 1);
    send(port, 2);
    EXPECT_EQ(nextMark(), 1);
    ASSERT_TRUE(eventually([&] { return counters().packetsReceived_.load() == 2; }));
    EXPECT_FALSE(collector_.readable(300ms));
    collector_.wantPacket();
    EXPECT_EQ(nextMark(), 2);
}

TEST_F(LoopTest, TwoRequestsArrivingTogetherBringTwoPackets) {
    start();
    const std::uint16_t port = tallyx::test::freeUdpPort();
    listenOn({port});
    send(port, 1);
    EXPECT_EQ(nextMark(), 1);
    send(port, 2);
    send(port, 3);
    ASSERT_TRUE(eventually([&] { return counters().packetsReceived_.load() == 3; }));
    // Two requests in one write are both handled, and the two queued packets go out oldest first.
    collector_.sendRaw(std::vector<std::uint8_t>{0, 0});
    EXPECT_EQ(nextMark(), 2);
    EXPECT_EQ(nextMark(), 3);
}

TEST_F(LoopTest, RemovedPortIsNoLongerRead) {
    start();
    const std::uint16_t kept = tallyx::test::freeUdpPort();
    const std::uint16_t removed = tallyx::test::freeUdpPort();
    listenOn({kept, removed});
    // The second update drops the other port. A datagram sent there is never received, so
    // packetsReceived stays 1 after the kept port's packet arrives.
    listenOn({kept});
    send(removed, 1);
    send(kept, 2);
    EXPECT_EQ(nextMark(), 2);
    EXPECT_EQ(lastHeader_.localPort, kept);
    EXPECT_EQ(counters().packetsReceived_.load(), 1u);
}

TEST_F(LoopTest, CollectorClosingTheLinkEndsWithStatusZero) {
    start(true);
    const std::uint16_t port = tallyx::test::freeUdpPort();
    listenOn({port});
    send(port, 4);
    EXPECT_EQ(nextMark(), 4);
    // The collector closes the link, and serve returns status 0.
    EXPECT_EQ(finish(), 0);
    const Lines out = log_->outLines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "exiting");
    // The iteration that received and forwarded the message, in its fixed order.
    const Lines iteration{"select returned 1 fd(s)...", "checking tallyx listening ports",
                          "fetching data from sctp datagram", "sent 50 bytes to hub"};
    // The four lines must appear consecutively somewhere in the output.
    EXPECT_NE(std::search(out.begin(), out.end(), iteration.begin(), iteration.end()), out.end())
        << testing::PrintToString(out);
}

}  // namespace
}  // namespace tallyx::ingestd
