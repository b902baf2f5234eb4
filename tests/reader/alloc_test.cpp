// The receive and forward paths allocate nothing: a message read from a listening socket into a
// pool entry and sent to the collector, over real loopback sockets, a thousand times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "counting_new.hpp"
#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "ingestd/hub.hpp"
#include "ingestd/unique_fd.hpp"
#include "tallyx/test/net.hpp"

namespace ingestd {
namespace {

using namespace std::chrono_literals;

TEST(AllocationFree, ReceiveAndForwardAllocateNothing) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "with debug lines" : "without debug lines");
        const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                              "65536",   "-packetpoolsize", "8", "-maxpacketsize",
                              "1464"};
        const Settings settings = *parseArgs(9, argv);
        std::FILE* sink = std::fopen("/dev/null", "w");
        ASSERT_NE(sink, nullptr);
        const Log log(sink, sink, debug);
        PacketPool pool(settings, log);
        test::UdpListenerOps ops;
        ListeningPorts ports(ops, log, settings.udpsocketbufsize);
        hubsim::CollectorLink collector;
        UniqueFd daemonEnd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(collector.port());
        ASSERT_EQ(::connect(daemonEnd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(collector.accept(10s));
        ports.setHubSocket(daemonEnd.get());
        const std::uint16_t port = tallyx::test::freeUdpPort();
        ASSERT_TRUE(ports.updatePorts({port}));
        SocketChannel channel(daemonEnd.get());
        Hub hub(channel, log, pool.counters());
        test::UdpSource source;
        tallyx::test::UdpSocket exporter;
        const std::vector<std::uint8_t> message(1464, 0x5A);
        hubsim::Packet packet;

        std::size_t allocations = 0;
        for (int i = 0; i < 1000; ++i) {
            exporter.sendTo(port, message);
            pollfd p{ports.sockets()[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            allocations += test::allocationsDuring([&] {
                pool.receive(source, ports.sockets()[0], port, ports.droppingRest(p.fd));
                hub.forwardPacket(pool);
            });
            ASSERT_EQ(collector.readPacket(packet, 10s), hubsim::ReadEnd::packet);
            ASSERT_EQ(packet.payload, message);
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(pool.counters().packetsForwarded_.load(), 1000u);
        std::fclose(sink);
    }
}

}  // namespace
}  // namespace ingestd
