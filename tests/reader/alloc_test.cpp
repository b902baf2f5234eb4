// The receive and forward paths allocate nothing: a message read from a listening socket into a
// pool entry and sent to the collector, over real loopback sockets, a thousand times.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "fixtures.hpp"
#include "hubsim/link.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::ingestd {
namespace {

using namespace std::chrono_literals;

TEST(AllocationFree, ReceiveAndForwardAllocateNothing) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "with debug lines" : "without debug lines");
        test::UdpListenerOps ops;
        test::LoopbackParts parts(ops, debug);
        const std::uint16_t port = tallyx::test::freeUdpPort();
        ASSERT_TRUE(parts.ports.updatePorts({port}));
        test::UdpSource source;
        tallyx::test::UdpSocket exporter;
        const std::vector<std::uint8_t> message(1464, 0x5A);
        hubsim::Packet packet;

        std::size_t allocations = 0;
        for (int i = 0; i < 1000; ++i) {
            exporter.sendTo(port, message);
            pollfd p{parts.ports.sockets()[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            allocations += tallyx::test::allocationsDuring([&] {
                parts.pool.receive(source, p.fd, port, parts.ports.listener(p.fd));
                parts.hub.forwardPacket(parts.pool);
            });
            ASSERT_EQ(parts.collector.readPacket(packet, 10s), hubsim::ReadEnd::packet);
            ASSERT_EQ(packet.payload, message);
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(parts.pool.counters().packetsForwarded_.load(), 1000u);
    }
}

}  // namespace
}  // namespace tallyx::ingestd
