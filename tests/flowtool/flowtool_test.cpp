// The flow tools' port option and the one receive: whole datagrams, their sender, and the wake of
// a loop that polls for signals.
#include "tallyx/flowtool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::flowtool {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ToolOptions, APortKeepsItsLow16BitsAndRefusesZero) {
    std::uint16_t port = 0;
    EXPECT_TRUE(portOption("9995", port));
    EXPECT_EQ(port, 9995);
    EXPECT_TRUE(portOption("65537", port));
    EXPECT_EQ(port, 1);
    EXPECT_FALSE(portOption("65536", port));
    EXPECT_FALSE(portOption("x", port));
}

TEST(ToolReceive, ADatagramComesBeforeAWakeAndAWakeAloneReturnsWoken) {
    std::optional<Receiver> receiver = Receiver::open("flowtool", 0, kDefaultSocketBuffer);
    ASSERT_TRUE(receiver.has_value());
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
    const UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
    // Longer than any fixed-record datagram: it arrives whole.
    const Bytes sent = test::v9Datagram(9000, 0x5A);
    test::UdpSocket sender("127.0.0.2");
    sender.sendTo(receiver->port(), sent);
    ASSERT_EQ(::write(wakeWrite.get(), "x", 1), 1);

    const ReceiveWait wait{.wakeFd = wakeRead.get()};
    ASSERT_EQ(receiver->next(wait), Receiver::Outcome::datagram);
    EXPECT_EQ(Bytes(receiver->datagram().begin(), receiver->datagram().end()), sent);
    EXPECT_EQ(std::string(addressText(receiver->sender()).data()), "127.0.0.2");
    EXPECT_EQ(receiver->next(wait), Receiver::Outcome::woken);
    // The wake was taken: nothing is left to read until the next signal.
    pollfd p{wakeRead.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace tallyx::flowtool
