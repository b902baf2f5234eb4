// Batched sends keep the order and the exact count, whatever the batch boundaries and failures.
#include "tallyx/batch_send.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx {
namespace {

// Datagram i carries its number; sizes vary so that each one is told apart.
std::vector<std::vector<std::uint8_t>> numbered(std::size_t count) {
    std::vector<std::vector<std::uint8_t>> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].assign(4 + i % 7, 0xA5);
        putBe32(out[i].data(), static_cast<std::uint32_t>(i));
    }
    return out;
}

std::vector<std::span<const std::uint8_t>> views(const std::vector<std::vector<std::uint8_t>>& d) {
    return {d.begin(), d.end()};
}

// Receives exactly `count` datagrams and checks they are 0, 1, 2, ... with their sizes.
void expectNumberedInOrder(test::UdpSocket& receiver, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = receiver.receive();
        ASSERT_TRUE(d.has_value()) << "datagram " << i << " missing";
        ASSERT_EQ(d->size(), 4 + i % 7) << i;
        EXPECT_EQ(be32(d->data()), i);
    }
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(50)).has_value()) << "one too many";
}

TEST(BatchSender, SendsEveryDatagramInOrderAcrossBatchBoundaries) {
    for (const std::size_t count :
         {std::size_t{1}, BatchSender::kMaxBatch - 1, BatchSender::kMaxBatch,
          BatchSender::kMaxBatch + 1, 2 * BatchSender::kMaxBatch + 22}) {
        test::UdpSocket receiver;
        receiver.setReceiveBuffer(1 << 20);
        const UniqueFd fd = test::udpSender();
        const sockaddr_in to = test::socketAddress(receiver.port());
        BatchSender sender(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto datagrams = numbered(count);
        const BatchSender::Result r = sender.send(views(datagrams));
        EXPECT_EQ(r.sent, count);
        EXPECT_EQ(r.error, 0);
        expectNumberedInOrder(receiver, count);
    }
}

TEST(BatchSender, StopsAtTheFailingDatagramWithItsErrorAndTheExactCount) {
    // The kernel takes the batch up to the datagram too large for UDP, then refuses that one.
    for (const std::size_t bad : {std::size_t{0}, std::size_t{5}, BatchSender::kMaxBatch + 3}) {
        test::UdpSocket receiver;
        receiver.setReceiveBuffer(1 << 20);
        const UniqueFd fd = test::udpSender();
        const sockaddr_in to = test::socketAddress(receiver.port());
        BatchSender sender(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        auto datagrams = numbered(bad + 10);
        datagrams[bad].assign(70000, 0);
        const BatchSender::Result r = sender.send(views(datagrams));
        EXPECT_EQ(r.sent, bad);
        EXPECT_EQ(r.error, EMSGSIZE);
        expectNumberedInOrder(receiver, bad);
    }
}

}  // namespace
}  // namespace tallyx
