// The player's bursts, pauses and batched sends, in process, for datafiles and captures alike:
// stand-ins for the C library's sendmmsg and clock_nanosleep record every batch and every pause;
// the sendmmsg stand-in can take only part of a batch or refuse a datagram, and what it passes on
// goes to a real receiver on loopback.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "flowplay/outbox.hpp"
#include "flowplay/pacer.hpp"
#include "flowplay/player.hpp"
#include "flowplay/replay.hpp"
#include "flowplay/sources.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace {

// What the stand-ins do with the calls of one test.
struct KernelScript {
    // The most datagrams one call takes; the rest of the batch is left to the next call.
    unsigned takeAtMost = std::numeric_limits<unsigned>::max();
    // The datagram (counted over the whole test) that the kernel refuses, every time it is
    // offered, with `error`; -1 for none.
    long refuse = -1;
    int error = ENOBUFS;
    // Pauses really wait (up to a few seconds); otherwise they are only recorded.
    bool sleep = false;
    // Every pause is first interrupted once, as by a signal.
    bool interruptPauses = false;
};

KernelScript script;
long offered = 0;  // datagrams the stand-in passed on so far
// Every call, without allocating: the batch size of each sendmmsg and "|" for each pause.
std::array<char, 8192> callLog{};
std::size_t logged = 0;
// How long each pause asked to wait, in nanoseconds.
std::array<long long, 1024> pauses{};
std::size_t pauseCount = 0;
bool interrupted = false;

void resetKernel(const KernelScript& s) {
    script = s;
    offered = 0;
    logged = 0;
    pauseCount = 0;
    interrupted = false;
}

void log(const char* text) {
    const int n = std::snprintf(callLog.data() + logged, callLog.size() - logged, "%s%s",
                                logged == 0 ? "" : " ", text);
    logged = std::min(callLog.size() - 1, logged + static_cast<std::size_t>(n));
}

std::string recordedCalls() {
    return {callLog.data(), logged};
}

std::vector<long long> recordedPauses() {
    return {pauses.begin(), pauses.begin() + static_cast<std::ptrdiff_t>(pauseCount)};
}

long long nanos(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// Stands in for the C library's sendmmsg in this test program: the player's calls come here, and
// what the script lets through goes to the kernel's own call.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    char size[16];
    std::snprintf(size, sizeof size, "%u", count);
    log(size);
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

// Stands in for clock_nanosleep: records the pause and how long it asks for; waits for real only
// when the script says so, and never longer than a few seconds.
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                               timespec* remain) {
    log("|");
    timespec now{};
    clock_gettime(clock, &now);
    const long long asked =
        (flags & TIMER_ABSTIME) != 0 ? nanos(*request) - nanos(now) : nanos(*request);
    if (pauseCount < pauses.size()) {
        pauses[pauseCount++] = asked;
    }
    if (script.interruptPauses && !interrupted) {
        interrupted = true;
        return EINTR;
    }
    interrupted = false;
    if (script.sleep && asked < 5'000'000'000) {
        return ::syscall(SYS_clock_nanosleep, clock, flags, request, remain) == 0 ? 0 : errno;
    }
    return 0;
}

namespace tallyx::flowplay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ClassicBuilder;

constexpr std::int64_t kStart = 1'765'879'200'000'000'000;
constexpr std::int64_t kMinuteNs = 60'000'000'000;

// The datagrams as the frames of a capture: Ethernet, IPv4, UDP, captured `apartNs` apart.
std::vector<capture::test::CapturedFrame> framesOf(const std::vector<Bytes>& datagrams,
                                                   std::int64_t apartNs = 0) {
    std::vector<capture::test::CapturedFrame> frames;
    for (const Bytes& d : datagrams) {
        frames.push_back({capture::test::ethernet(0x0800, capture::test::Ipv4Packet{}(
                                                              capture::test::udp(40000, 2055, d))),
                          kStart + static_cast<std::int64_t>(frames.size()) * apartNs});
    }
    return frames;
}

struct Played {
    int status;
    std::string out;
    std::string err;
};

enum class From { datafile, capture };

class Sending : public ::testing::Test {
  protected:
    Sending() { receiver_.setReceiveBuffer(4 << 20); }

    // The real run in process, as the program makes it.
    Played play(const std::string& file, int burst, int delay) {
        Settings s;
        s.destination = "127.0.0.1";
        s.port = receiver_.port();
        s.datafile = file;
        s.burst = burst;
        s.delay = delay;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = run(s, flowtool::ToolContext{"flowplay", nullptr});
        std::fflush(stdout);
        std::fflush(stderr);
        Played p{status, ::testing::internal::GetCapturedStdout(),
                 ::testing::internal::GetCapturedStderr()};
        return p;
    }

    // The parts of a run one at a time: a capture open for reading, an outbox to the receiver.
    capture::Reader openCapture(const std::vector<capture::test::CapturedFrame>& frames) {
        const std::string path = dir_.file("parts.pcap");
        capture::test::writePcap(path, DLT_EN10MB, frames);
        capture::Reader reader;
        EXPECT_TRUE(reader.open(path.c_str())) << reader.error();
        return reader;
    }
    Outbox outbox() {
        return Outbox(sender_.get(),
                      SocketAddress::of(*IpAddress::parse("127.0.0.1"), receiver_.port()),
                      Outbox::kMaxBatch);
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
    test::UdpSocket receiver_;
    UniqueFd sender_ = test::udpSender();
    Progress noTerminal_{-1};
};

constexpr char kRefused[] = "flowplay: sendto() failed, No buffer space available\n";
constexpr char kRefused5[] = "105\nflowplay: sendto() failed, No buffer space available\n";

TEST_F(Sending, InBurstsAndBatchesOfAtMost64PausingAfterEveryFullBurstUntilARefusal) {
    struct Case {
        const char* name;
        int count;
        std::vector<std::uint16_t> versions;  // the datagrams' versions in turn
        int burst;
        KernelScript kernel;
        // Every sendmmsg call's batch size and every pause ("|"), in order; the same from a
        // datafile and from a capture whose packets were captured a minute apart.
        const char* calls;
        long received;  // the datagrams that reach the receiver, from the first one on
        // Empty: a complete run. Else its status is 1 with this message, which names the error
        // number first when the version is 5: a datafile's first record's, a capture's refused
        // datagram's own.
        const char* datafileErr = "";
        const char* captureErr = "";
    };
    const Case cases[] = {
        {"no pause after the last part burst", 25, {5}, 10, {}, "10 | 10 | 5", 25},
        {"a full burst that ends the run still pauses", 20, {5}, 10, {}, "10 | 10 |", 20},
        {"bursts of one", 3, {7}, 1, {}, "1 | 1 | 1 |", 3},
        {"a run shorter than a burst", 4, {5}, 10, {}, "4", 4},
        {"a negative burst is never full", 70, {5}, -1, {}, "64 6", 70},
        {"a burst larger than a batch", 200, {5}, 150, {}, "64 64 22 | 50", 200},
        {"batches the kernel takes in part", 20, {7}, 20, {.takeAtMost = 6}, "20 14 8 2 |", 20},
        {"an interrupted pause", 15, {5}, 10, {.interruptPauses = true}, "10 | | 5", 15},
        {"a refusal in a batch", 30, {5}, 20, {.refuse = 13}, "20 7", 13, kRefused5, kRefused5},
        {"a refusal of version 7", 30, {7}, 20, {.refuse = 13}, "20 7", 13, kRefused, kRefused},
        {"a refusal of the first", 30, {5}, 20, {.refuse = 0}, "20", 0, kRefused5, kRefused5},
        // No pause after a burst that failed.
        {"in a second burst", 30, {7}, 20, {.refuse = 25}, "20 | 10 5", 25, kRefused, kRefused},
        {"at a burst's start", 5, {7}, 2, {.refuse = 2}, "2 | 2", 2, kRefused, kRefused},
        // Mixed versions: a datafile is of its first record's version whatever the record refused.
        {"a 7 among 5", 30, {5, 7, 7}, 20, {.refuse = 13}, "20 7", 13, kRefused5, kRefused},
        {"a 5 among 7", 30, {7, 5, 7}, 20, {.refuse = 13}, "20 7", 13, kRefused, kRefused5},
    };
    constexpr int kDelay = 1500;
    for (const Case& c : cases) {
        std::vector<Bytes> datagrams;
        std::vector<Bytes> records;
        for (int i = 0; i < c.count; ++i) {
            const std::uint16_t v = c.versions[static_cast<std::size_t>(i) % c.versions.size()];
            datagrams.push_back(ClassicBuilder(v, 2).header(classic::Field::unix_secs, 1000 + i));
            // Every record has the size of the first one's version.
            records.push_back(
                test::fixedRecord(datagrams.back(), test::recordSize(c.versions.front())));
        }
        for (const From from : {From::datafile, From::capture}) {
            const bool fromDatafile = from == From::datafile;
            SCOPED_TRACE(std::string(c.name) + (fromDatafile ? ", datafile" : ", capture"));
            const std::string file = dir_.file(fromDatafile ? "127.0.0.9" : "replay.pcap");
            if (fromDatafile) {
                test::writeFile(file, test::concat(records));
            } else {
                capture::test::writePcap(file, DLT_EN10MB, framesOf(datagrams, kMinuteNs));
            }
            resetKernel(c.kernel);
            const Played p = play(file, c.burst, kDelay);
            EXPECT_EQ(recordedCalls(), c.calls);
            for (const long long asked : recordedPauses()) {
                EXPECT_LE(asked, kDelay * 1'000'000LL);
                EXPECT_GT(asked, (kDelay - 100) * 1'000'000LL);
            }
            const std::string err = fromDatafile ? c.datafileErr : c.captureErr;
            EXPECT_EQ(p.err, err);
            if (err.empty()) {
                EXPECT_EQ(p.status, 0);
                EXPECT_NE(p.out.find(", " + std::to_string(c.count) + " flows sent"),
                          std::string::npos)
                    << p.out;
            } else {
                EXPECT_EQ(p.status, 1);
                EXPECT_EQ(p.out.find("flows sent"), std::string::npos) << p.out;
            }
            const std::vector<Bytes>& sent = fromDatafile ? records : datagrams;
            expectReceived({sent.begin(), sent.begin() + c.received});
        }
    }
}

TEST_F(Sending, ACaptureStreamsInBatchesWithoutAllocating) {
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 500; ++i) {
        datagrams.push_back(ClassicBuilder(1, 1).header(classic::Field::unix_secs, i));
    }
    // Without -S, and with it once its exporter (the frames' one source) has been heard.
    for (const bool withSources : {false, true}) {
        SCOPED_TRACE(withSources ? "with sources" : "without");
        resetKernel({});
        capture::Reader reader = openCapture(framesOf(datagrams));
        Outbox out = outbox();
        Pacer pacer(out, {.burst = -1, .delayMs = 1, .factor = 0}, noTerminal_);
        Sources sources(*IpAddress::parse("127.0.0.1"));
        sources.of(*IpAddress::parse("192.0.2.1"));
        ReplayEnd end = ReplayEnd::readFailed;
        const std::size_t allocations = test::allocationsDuring(
            [&] { end = replay(reader, pacer, 1000, withSources ? &sources : nullptr); });
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(end, ReplayEnd::done);
        EXPECT_EQ(out.sent(), 500u);
        // 500 in batches of 64.
        EXPECT_EQ(recordedCalls(), "64 64 64 64 64 64 64 52");
        expectReceived(datagrams);
    }
}

TEST_F(Sending, AtACapturesTimingWhatIsDueGoesTogether) {
    resetKernel({.sleep = true});
    // Three groups captured 30 ms apart: 10, 70 (more than a batch) and 1.
    std::vector<Bytes> datagrams;
    std::vector<capture::test::CapturedFrame> frames;
    for (int i = 0; i < 81; ++i) {
        datagrams.push_back(ClassicBuilder(1, 1).header(classic::Field::unix_secs, i));
        const std::int64_t group = i < 10 ? 0 : i < 80 ? 1 : 2;
        frames.push_back(framesOf({datagrams.back()})[0]);
        frames.back().timeNs += group * 30'000'000;
    }
    capture::Reader reader = openCapture(frames);
    Outbox out = outbox();
    // The burst and its pause play no part at a capture's timing.
    Pacer pacer(out, {.burst = 10, .delayMs = 1000, .factor = 1}, noTerminal_);
    EXPECT_EQ(replay(reader, pacer, 1000, nullptr), ReplayEnd::done);
    EXPECT_EQ(out.sent(), 81u);
    EXPECT_EQ(recordedCalls(), "10 | 64 6 | 1");
    expectReceived(datagrams);
}

TEST_F(Sending, TheOutboxCountsExactlyWhatTheKernelTookAndAllocatesNothing) {
    resetKernel({.takeAtMost = 7, .refuse = 150, .error = EPERM});
    Outbox out = outbox();
    const Bytes datagram = ClassicBuilder(1, 3);
    bool failed = false;
    const std::size_t allocations = test::allocationsDuring([&] {
        for (int i = 0; i < 200 && !failed; ++i) {
            out.copy(datagram, nullptr);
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
