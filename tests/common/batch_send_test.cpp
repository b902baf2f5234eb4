// Batched sends keep the order and the exact count, whatever the batch boundaries and failures.
#include "tallyx/batch_send.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx {
namespace {

// Datagram i carries its number; sizes vary so that each one is told apart.
std::vector<std::vector<std::uint8_t>> numbered(std::size_t count) {
    // Each of the count slots starts empty and is filled in the loop below.
    std::vector<std::vector<std::uint8_t>> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The size cycles through 4 to 10 bytes: 4 + i % 7 gives 4 for i = 0, 10 for i = 6 and 4
        // again for i = 7, so neighbouring datagrams differ in length. The filler byte is 0xA5.
        out[i].assign(4 + i % 7, 0xA5);
        // The first four bytes are then replaced by i, so each datagram must be at least 4 bytes
        // long. expectNumberedInOrder reads the number back with be32.
        putBe32(out[i].data(), static_cast<std::uint32_t>(i));
    }
    return out;
}

// Builds one span per datagram with the range constructor. The spans point into d, so d must
// outlive them, and each test keeps its datagrams alive until send returns.
std::vector<std::span<const std::uint8_t>> views(const std::vector<std::vector<std::uint8_t>>& d) {
    return {d.begin(), d.end()};
}

// Receives exactly `count` datagrams and checks they are 0, 1, 2, ... with their sizes.
void expectNumberedInOrder(test::UdpSocket& receiver, std::size_t count) {
    // Datagrams are read one by one in the order sent, and each must carry the next number. ASSERT
    // stops at the first missing one, so only the first gap is reported.
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = receiver.receive();
        ASSERT_TRUE(d.has_value()) << "datagram " << i << " missing";
        // The size check also catches a datagram sent with another datagram's span, even when its
        // first four bytes happen to match.
        ASSERT_EQ(d->size(), 4 + i % 7) << i;
        EXPECT_EQ(be32(d->data()), i);
    }
    // After exactly count datagrams, nothing more may arrive within 50 ms. This catches a batch
    // that was sent twice.
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(50)).has_value()) << "one too many";
}

TEST(BatchSender, SendsEveryDatagramInOrderAcrossBatchBoundaries) {
    // The counts sit on every kind of batch edge: a single datagram, one under a full batch,
    // exactly one batch, one over, and two full batches plus 22.
    for (const std::size_t count :
         {std::size_t{1}, BatchSender::kMaxBatch - 1, BatchSender::kMaxBatch,
          BatchSender::kMaxBatch + 1, 2 * BatchSender::kMaxBatch + 22}) {
        test::UdpSocket receiver;
        // A 1 MiB receive buffer holds every datagram, because none is read until send returns.
        // The largest run is 2 * kMaxBatch + 22 datagrams of up to 10 bytes each.
        receiver.setReceiveBuffer(1 << 20);
        const UniqueFd fd = test::udpSender();
        const sockaddr_in to = test::socketAddress(receiver.port());
        BatchSender sender(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto datagrams = numbered(count);
        const BatchSender::Result r = sender.send(views(datagrams));
        // On full success, sent equals the number of views given and error stays 0.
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
        // Ten datagrams follow the bad one, and none of them may be sent.
        auto datagrams = numbered(bad + 10);
        // 70000 bytes is above the largest UDP payload, which is bounded by the 16-bit length
        // field, so the kernel refuses this datagram with EMSGSIZE.
        datagrams[bad].assign(70000, 0);
        const BatchSender::Result r = sender.send(views(datagrams));
        // For bad = 5, datagrams 0 to 4 go out, so sent is 5. The error is the one for datagram 5.
        EXPECT_EQ(r.sent, bad);
        EXPECT_EQ(r.error, EMSGSIZE);
        // The final "one too many" check in the helper also proves that nothing after the bad
        // datagram was sent.
        expectNumberedInOrder(receiver, bad);
    }
}

// Receives one datagram on fd and returns its number and its sender's address as text.
std::pair<std::uint32_t, std::string> numberAndSender(int fd) {
    // 64 bytes is plenty, since numbered datagrams are at most 10 bytes long.
    std::array<std::uint8_t, 64> buffer{};
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // recvfrom blocks. On a socket from loopbackReceiver, the 10-second SO_RCVTIMEO turns a
    // missing datagram into -1 instead of a hang.
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Fewer than four bytes, including -1 from a timeout, gives a number the tests never send and
    // an empty sender, so the caller's comparison fails.
    if (n < 4) {
        return {0xffffffff, ""};
    }
    const auto a = IpAddress::of(reinterpret_cast<const sockaddr*>(&from), fromLength);
    // A sender whose family IpAddress::of cannot read is shown as "?".
    return {be32(buffer.data()), a ? addressText(*a).data() : "?"};
}

// A socket of the family bound to the loopback address, with the port the kernel chose.
std::pair<UniqueFd, SocketAddress> loopbackReceiver(const char* address) {
    // The dereference assumes the literal parses. Only fixed loopback literals are passed in.
    const IpAddress a = *IpAddress::parse(address);
    UniqueFd fd(socket(a.addressFamily(), SOCK_DGRAM, 0));
    // Port 0 asks the kernel to choose a free port.
    SocketAddress bound = SocketAddress::of(a, 0);
    EXPECT_EQ(bind(fd.get(), bound.get(), bound.length), 0);
    // getsockname takes the length as in/out, so it is reset to the full storage size before the
    // call. The call then writes back the true length and the chosen port.
    bound.length = sizeof bound.storage;
    EXPECT_EQ(getsockname(fd.get(), bound.get(), &bound.length), 0);
    const int size = 1 << 20;
    // SO_RCVBUF is raised so that kMaxBatch + 5 unread datagrams fit. The result is not checked.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval wait{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The descriptor is moved out because UniqueFd owns it, and bound goes out as a copy.
    return {std::move(fd), bound};
}

TEST(BatchSender, SendsEachDatagramFromItsOwnSourceAddress) {
    struct Case {
        const char* name;
        int senderFamily;
        const char* receiver;  // bound here; the destination, mapped for an IPv6 sender
        std::vector<const char*> sources;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}},
        {"IPv4 through an IPv6 socket", AF_INET6, "127.0.0.1", {"127.0.0.5", "127.0.0.6"}},
        {"IPv6", AF_INET6, "::1", {"::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [receiver, bound] = loopbackReceiver(c.receiver);
        const UniqueFd fd(socket(c.senderFamily, SOCK_DGRAM, 0));
        // The destination address is read back from the bound socket address.
        const IpAddress to = *IpAddress::of(bound.get(), bound.length);
        // An IPv6 sender gets its destination from SocketAddress::mapped. For an IPv4 address this
        // is the ::ffff: form, as the ip_address test shows, and it keeps the receiver's port.
        const SocketAddress destination = c.senderFamily == AF_INET6
                                              ? SocketAddress::mapped(to, bound.port())
                                              : SocketAddress::of(to, bound.port());
        BatchSender sender(fd.get(), destination.get(), destination.length);
        // Five datagrams past one batch, so the source rotation must carry on correctly across the
        // batch boundary.
        const std::size_t count = BatchSender::kMaxBatch + 5;
        const auto datagrams = numbered(count);
        std::vector<IpAddress> sources;
        for (std::size_t i = 0; i < count; ++i) {
            // Sources rotate by index. With three sources, i = 4 gets sources[1], which is
            // 127.0.0.3.
            sources.push_back(*IpAddress::parse(c.sources[i % c.sources.size()]));
        }
        const BatchSender::Result r = sender.send(views(datagrams), sources);
        EXPECT_EQ(r.sent, count);
        EXPECT_EQ(r.error, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [number, from] = numberAndSender(receiver.get());
            ASSERT_EQ(number, i);
            // The receiver is bound to the family of the receiver literal, so even the IPv6-socket
            // case must see the plain IPv4 text of its source.
            EXPECT_EQ(from, c.sources[i % c.sources.size()]) << i;
        }
    }
}

TEST(BatchSender, StopsAtASourceTheHostCannotSendFrom) {
    auto [receiver, bound] = loopbackReceiver("127.0.0.1");
    const UniqueFd fd = test::udpSender();
    BatchSender sender(fd.get(), bound.get(), bound.length);
    const auto datagrams = numbered(8);
    std::vector<IpAddress> sources(8, *IpAddress::parse("127.0.0.9"));
    sources[3] = *IpAddress::parse("192.0.2.1");  // a documentation address, on no interface
    const BatchSender::Result r = sender.send(views(datagrams), sources);
    // Datagrams 0, 1 and 2 are sent. Index 3 fails on its source, and the five after it are not
    // sent.
    EXPECT_EQ(r.sent, 3u);
    EXPECT_NE(r.error, 0);  // the kernel names it (EINVAL, ENETUNREACH, ...)
    // The three that were sent arrive in order, from the source they were given.
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(numberAndSender(receiver.get()), std::make_pair(i, std::string("127.0.0.9")));
    }
}

}  // namespace
}  // namespace tallyx
