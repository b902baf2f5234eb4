// Kernel SCTP on 127.0.0.1 the way the daemon uses it: one-to-many sockets with event
// subscription, messages on chosen streams, notifications told apart from data. Where the host's
// kernel has no SCTP this runs in the test VM, so it also shows that the VM gives working SCTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tallyx/test/net.hpp"
#include "tallyx/unique_fd.hpp"

namespace {

// A one-to-many SCTP socket.
int sctpSocket() {
    return socket(AF_INET, SOCK_SEQPACKET | SOCK_CLOEXEC, IPPROTO_SCTP);
}

struct Message {
    std::string bytes;
    int flags = 0;
    sctp_sndrcvinfo info{};
    bool notification() const { return (flags & MSG_NOTIFICATION) != 0; }
    std::uint16_t notificationType() const {
        sctp_notification n{};
        std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
        return n.sn_header.sn_type;
    }
    std::uint16_t associationState() const {
        sctp_assoc_change c{};
        std::memcpy(&c, bytes.data(), std::min(bytes.size(), sizeof c));
        return c.sac_state;
    }
};

// The next message on the socket, data or notification; nullopt after ten seconds of silence.
std::optional<Message> receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
        return std::nullopt;
    }
    std::vector<char> buf(65536);
    Message m;
    const int n = sctp_recvmsg(fd, buf.data(), buf.size(), nullptr, nullptr, &m.info, &m.flags);
    if (n < 0) {
        ADD_FAILURE() << "sctp_recvmsg: " << std::strerror(errno);
        return std::nullopt;
    }
    EXPECT_TRUE(m.flags & MSG_EOR) << "a message larger than the buffer";
    m.bytes.assign(buf.data(), static_cast<std::size_t>(n));
    return m;
}

// A listening one-to-many socket on 127.0.0.1 that reports data details and association changes,
// and a second one-to-many socket that sends to it.
class SctpLoopback : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(receiver_.get(), 0) << "no SCTP socket: " << std::strerror(errno);
        ASSERT_GE(sender_.get(), 0) << std::strerror(errno);
        sctp_event_subscribe events{};
        events.sctp_data_io_event = 1;
        events.sctp_association_event = 1;
        ASSERT_EQ(setsockopt(receiver_.get(), IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events), 0)
            << std::strerror(errno);
        const sockaddr_in any = tallyx::test::socketAddress(0);
        ASSERT_EQ(bind(receiver_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
            << std::strerror(errno);
        ASSERT_EQ(listen(receiver_.get(), 8), 0) << std::strerror(errno);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(receiver_.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
        port_ = ntohs(bound.sin_port);
        // More outbound streams than the default ten, so that a high stream number is usable.
        sctp_initmsg init{};
        init.sinit_num_ostreams = kStreams;
        init.sinit_max_instreams = kStreams;
        ASSERT_EQ(setsockopt(sender_.get(), IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init), 0)
            << std::strerror(errno);
    }

    void send(const std::string& payload, std::uint16_t stream, std::uint32_t ppid = 0) {
        sockaddr_in to = tallyx::test::socketAddress(port_);
        const int n =
            sctp_sendmsg(sender_.get(), payload.data(), payload.size(),
                         reinterpret_cast<sockaddr*>(&to), sizeof to, htonl(ppid), 0, stream, 0, 0);
        ASSERT_EQ(n, static_cast<int>(payload.size())) << std::strerror(errno);
    }

    static constexpr std::uint16_t kStreams = 32;
    tallyx::UniqueFd receiver_{sctpSocket()};
    tallyx::UniqueFd sender_{sctpSocket()};
    std::uint16_t port_ = 0;
};

TEST_F(SctpLoopback, DeliversEachMessageWholeOnItsStreamAfterTheAssociationNotice) {
    struct Case {
        std::uint16_t stream;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {0, "a"},
        {3, "on stream three"},
        {kStreams - 1, std::string(1464, 'x')},
    };
    for (const Case& c : cases) {
        send(c.payload, c.stream, 7);
    }

    const std::optional<Message> first = receive(receiver_.get());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->notification()) << "data came before the association notice";
    EXPECT_EQ(first->notificationType(), SCTP_ASSOC_CHANGE);
    EXPECT_EQ(first->associationState(), SCTP_COMM_UP);

    // Streams are independent of each other: match the messages by stream, not by order.
    std::map<std::uint16_t, std::string> byStream;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::optional<Message> m = receive(receiver_.get());
        ASSERT_TRUE(m) << "message " << i << " did not arrive";
        ASSERT_FALSE(m->notification()) << "type " << m->notificationType();
        EXPECT_EQ(ntohl(m->info.sinfo_ppid), 7u);
        EXPECT_TRUE(byStream.emplace(m->info.sinfo_stream, m->bytes).second)
            << "two messages on stream " << m->info.sinfo_stream;
    }
    for (const Case& c : cases) {
        EXPECT_EQ(byStream[c.stream], c.payload) << "stream " << c.stream;
    }
}

TEST_F(SctpLoopback, FlagsTheEndOfAnAssociationAsANotification) {
    send("last words", 1);
    std::vector<Message> got;
    // Up, the message, then the shutdown once the sender has gone.
    for (int i = 0; i < 2; ++i) {
        std::optional<Message> m = receive(receiver_.get());
        ASSERT_TRUE(m);
        got.push_back(*m);
    }
    sender_.reset();
    const std::optional<Message> last = receive(receiver_.get());
    ASSERT_TRUE(last);
    got.push_back(*last);

    EXPECT_TRUE(got[0].notification());
    EXPECT_FALSE(got[1].notification());
    EXPECT_EQ(got[1].bytes, "last words");
    EXPECT_EQ(got[1].info.sinfo_stream, 1);
    ASSERT_TRUE(got[2].notification()) << "the end came as data: " << got[2].bytes;
    EXPECT_EQ(got[2].notificationType(), SCTP_ASSOC_CHANGE);
    EXPECT_EQ(got[2].associationState(), SCTP_SHUTDOWN_COMP);
}

}  // namespace
