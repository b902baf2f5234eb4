// The player's batched sends, in process, with a stand-in for the kernel's sendmmsg that records
// every call and can take only part of a batch or refuse a datagram; what it passes on goes to a
// real receiver on loopback.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "flowplay/outbox.hpp"
#include "flowplay/player.hpp"
#include "flowplay/replay.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace {

// What the stand-in does with the calls of one test.
struct KernelScript {
    // The most datagrams one call takes; the rest of the batch is left to the next call.
    unsigned takeAtMost = std::numeric_limits<unsigned>::max();
    // The datagram (counted over the whole test) that the kernel refuses, every time it is
    // offered, with `error`; -1 for none.
    long refuse = -1;
    int error = 0;
};

KernelScript script;
long offered = 0;  // datagrams the stand-in passed on so far
// The batch size of every call, without allocating.
std::array<unsigned, 4096> calls{};
std::size_t callCount = 0;

void resetKernel(const KernelScript& s) {
    script = s;
    offered = 0;
    callCount = 0;
}

std::vector<unsigned> recordedCalls() {
    return {calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callCount)};
}

}  // namespace

// Stands in for the C library's sendmmsg in this test program: the player's calls come here, and
// what the script lets through goes to the kernel's own call.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    if (callCount < calls.size()) {
        calls[callCount++] = count;
    }
    unsigned take = std::min(count, script.takeAtMost);
    if (script.refuse >= offered && script.refuse < offered + static_cast<long>(take)) {
        take = static_cast<unsigned>(script.refuse - offered);
        if (take == 0) {
            errno = script.error;
            return -1;
        }
    }
    const long n = ::syscall(SYS_sendmmsg, fd, messages, take, flags);
    if (n > 0) {
        offered += n;
    }
    return static_cast<int>(n);
}

namespace tallyx::flowplay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ClassicBuilder;

// n version 5 (or 7) records, each told apart by its export time.
std::vector<Bytes> numbered(std::uint16_t version, int n) {
    std::vector<Bytes> r;
    for (int i = 0; i < n; ++i) {
        r.push_back(test::fixedRecord(
            ClassicBuilder(version, 1).header(classic::Field::unix_secs, 1000 + i),
            version == 5 ? 1464 : 1428));
    }
    return r;
}

// The datagrams as the frames of a capture: Ethernet, IPv4, UDP.
std::vector<capture::test::CapturedFrame> framesOf(const std::vector<Bytes>& datagrams) {
    std::vector<capture::test::CapturedFrame> frames;
    for (const Bytes& d : datagrams) {
        frames.push_back({capture::test::ethernet(0x0800, capture::test::Ipv4Packet{}(
                                                              capture::test::udp(40000, 2055, d))),
                          1'765'879'200'000'000'000});
    }
    return frames;
}

struct Played {
    int status;
    std::string out;
    std::string err;
};

class PlayerSends : public ::testing::Test {
  protected:
    PlayerSends() { receiver_.setReceiveBuffer(4 << 20); }

    Played play(const std::vector<Bytes>& records, int burst) {
        test::writeFile(datafile_, test::concat(records));
        return playFile(datafile_, burst);
    }

    Played playCaptured(const std::vector<Bytes>& datagrams, int burst) {
        const std::string path = dir_.file("replay.pcap");
        capture::test::writePcap(path, DLT_EN10MB, framesOf(datagrams));
        return playFile(path, burst);
    }

    Played playFile(const std::string& file, int burst) {
        Settings s;
        s.destination = "127.0.0.1";
        s.port = receiver_.port();
        s.datafile = file;
        s.burst = burst;
        s.delay = 1;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = run(s, flowtool::ToolContext{"flowplay", nullptr});
        std::fflush(stdout);
        std::fflush(stderr);
        Played p{status, ::testing::internal::GetCapturedStdout(),
                 ::testing::internal::GetCapturedStderr()};
        return p;
    }

    // Exactly these datagrams, in this order, and nothing after them.
    void expectReceived(const std::vector<Bytes>& expected) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto d = receiver_.receive();
            ASSERT_TRUE(d.has_value()) << "datagram " << i << " missing";
            ASSERT_EQ(*d, expected[i]) << "datagram " << i;
        }
        EXPECT_FALSE(receiver_.receive(std::chrono::milliseconds(100)).has_value())
            << "one too many";
    }

    test::TempDir dir_;
    std::string datafile_ = dir_.file("127.0.0.9");
    test::UdpSocket receiver_;
};

TEST_F(PlayerSends, HandsEachBurstOverInBatchesOfAtMost64InOrder) {
    struct Case {
        const char* name;
        int records;
        int burst;
        KernelScript kernel;
        std::vector<unsigned> calls;  // the batch size of every call, in order
    };
    const Case cases[] = {
        {"a burst larger than a batch", 200, 150, {}, {64, 64, 22, 50}},
        {"a burst smaller than a batch", 25, 10, {}, {10, 10, 5}},
        {"a burst that is never full", 70, -1, {}, {64, 6}},
        // The kernel takes 6 of each call: the rest of the batch goes in the calls after it.
        {"batches the kernel takes in part", 20, 20, {.takeAtMost = 6}, {20, 14, 8, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetKernel(c.kernel);
        const std::vector<Bytes> records = numbered(5, c.records);
        const Played p = play(records, c.burst);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out.find(", " + std::to_string(c.records) + " flows sent.\n"),
                  std::string::npos)
            << p.out;
        EXPECT_EQ(recordedCalls(), c.calls);
        expectReceived(records);
    }
}

TEST_F(PlayerSends, ARefusedDatagramInTheMiddleOfABatchEndsTheRunAfterThoseBeforeIt) {
    struct Case {
        std::uint16_t version;
        long refuse;
        std::string err;
    };
    // Version 5 shows the error number on a line of its own first.
    const Case cases[] = {
        {5, 13, "105\nflowplay: sendto() failed, No buffer space available\n"},
        {7, 13, "flowplay: sendto() failed, No buffer space available\n"},
        {5, 0, "105\nflowplay: sendto() failed, No buffer space available\n"},
        {7, 25, "flowplay: sendto() failed, No buffer space available\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " refusing " + std::to_string(c.refuse));
        resetKernel({.refuse = c.refuse, .error = ENOBUFS});
        const std::vector<Bytes> records = numbered(c.version, 30);
        const Played p = play(records, 20);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out.find("flows sent"), std::string::npos) << p.out;
        expectReceived({records.begin(), records.begin() + c.refuse});
    }
}

TEST_F(PlayerSends, ARefusedDatagramOfACaptureEndsTheReplayAfterThoseBeforeIt) {
    // Versions mixed as they come: the refused datagram's own version decides the error number's
    // line.
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 30; ++i) {
        datagrams.push_back(
            ClassicBuilder(i % 3 == 0 ? 5 : 7, 2).header(classic::Field::unix_secs, 1000 + i));
    }
    struct Case {
        long refuse;
        std::string err;
    };
    const Case cases[] = {
        {12, "105\nflowplay: sendto() failed, No buffer space available\n"},
        {13, "flowplay: sendto() failed, No buffer space available\n"},
        {0, "105\nflowplay: sendto() failed, No buffer space available\n"},
        {29, "flowplay: sendto() failed, No buffer space available\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("refusing " + std::to_string(c.refuse));
        resetKernel({.refuse = c.refuse, .error = ENOBUFS});
        const Played p = playCaptured(datagrams, 20);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out.find("flows sent"), std::string::npos) << p.out;
        expectReceived({datagrams.begin(), datagrams.begin() + c.refuse});
    }
}

TEST(Replay, StreamsACaptureInBatchesWithoutAllocating) {
    resetKernel({});
    test::UdpSocket receiver;
    receiver.setReceiveBuffer(4 << 20);
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 500; ++i) {
        datagrams.push_back(ClassicBuilder(1, 1).header(classic::Field::unix_secs, i));
    }
    const test::TempDir dir;
    const std::string path = dir.file("replay.pcap");
    capture::test::writePcap(path, DLT_EN10MB, framesOf(datagrams));
    capture::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    const UniqueFd fd = test::udpSender();
    Outbox out(fd.get(), test::socketAddress(receiver.port()), Outbox::kMaxBatch);
    ReplayEnd end = ReplayEnd::readFailed;
    const std::size_t allocations = test::allocationsDuring(
        [&] { end = replay(reader, out, {.burst = -1, .delayMs = 1, .factor = 0}, 1000); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(end, ReplayEnd::done);
    EXPECT_EQ(out.sent(), 500u);
    // 500 in batches of 64.
    EXPECT_EQ(recordedCalls(), (std::vector<unsigned>{64, 64, 64, 64, 64, 64, 64, 52}));
    for (const Bytes& d : datagrams) {
        const auto got = receiver.receive();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, d);
    }
}

TEST(Replay, AtTheCapturesTimingHandsOverWhatIsDueTogether) {
    resetKernel({});
    test::UdpSocket receiver;
    receiver.setReceiveBuffer(4 << 20);
    // Three groups captured 30 ms apart: 10, 70 (more than a batch) and 1.
    std::vector<Bytes> datagrams;
    std::vector<capture::test::CapturedFrame> frames;
    for (int i = 0; i < 81; ++i) {
        datagrams.push_back(ClassicBuilder(1, 1).header(classic::Field::unix_secs, i));
        const std::int64_t group = i < 10 ? 0 : i < 80 ? 1 : 2;
        frames.push_back(framesOf({datagrams.back()})[0]);
        frames.back().timeNs += group * 30'000'000;
    }
    const test::TempDir dir;
    const std::string path = dir.file("replay.pcap");
    capture::test::writePcap(path, DLT_EN10MB, frames);
    capture::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    const UniqueFd fd = test::udpSender();
    Outbox out(fd.get(), test::socketAddress(receiver.port()), Outbox::kMaxBatch);
    EXPECT_EQ(replay(reader, out, {.burst = 10, .delayMs = 1000, .factor = 1}, 1000),
              ReplayEnd::done);
    EXPECT_EQ(out.sent(), 81u);
    EXPECT_EQ(recordedCalls(), (std::vector<unsigned>{10, 64, 6, 1}));
    for (const Bytes& d : datagrams) {
        const auto got = receiver.receive();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, d);
    }
}

TEST(Outbox, CountsExactlyWhatTheKernelTookAndAllocatesNothingWhileSending) {
    resetKernel({.takeAtMost = 7, .refuse = 150, .error = EPERM});
    test::UdpSocket receiver;
    receiver.setReceiveBuffer(4 << 20);
    const UniqueFd fd = test::udpSender();
    Outbox out(fd.get(), test::socketAddress(receiver.port()), Outbox::kMaxBatch);
    const Bytes datagram = ClassicBuilder(1, 3);
    bool failed = false;
    const std::size_t allocations = test::allocationsDuring([&] {
        for (int i = 0; i < 200 && !failed; ++i) {
            (i % 2 == 0) ? out.refer(datagram) : out.copy(datagram);
            failed = out.full() && !out.flush();
        }
    });
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE(failed);
    EXPECT_EQ(out.sent(), 150u);
    EXPECT_EQ(out.error(), EPERM);
    EXPECT_EQ(Bytes(out.refused().begin(), out.refused().end()), datagram);
}

}  // namespace
}  // namespace tallyx::flowplay
