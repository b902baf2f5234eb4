// The real player replaying pcap and pcapng captures on loopback: every link type, mixed versions,
// the packets it skips and their counts, -t, -F, -x timing and the errors (bursts are the pacer's
// tests').
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/capture/writer.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/progress_line.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::test::CapturedFrame;
using capture::test::ethernet;
using capture::test::Ipv4Packet;
using capture::test::Ipv6Packet;
using capture::test::join;
using capture::test::kIpv4;
using capture::test::kIpv6;
using capture::test::kStart;
using capture::test::udp;
using classic::Field;

constexpr std::int64_t kMs = 1'000'000;

std::string program() {
    return binPath("flowplay");
}

// Every version, each at its own length: the player sends each payload as it is.
std::vector<Bytes> mixedVersions() {
    return {
        ClassicBuilder(5, 3).each(Field::srcport, 100).bytes(),
        ClassicBuilder(1, 2).each(Field::dstport, 7).bytes(),
        V9Builder().templates({{256, {{1, 4}}}}).flowset(256, Bytes(8, 3)).bytes(),
        ClassicBuilder(8, 4, 8).each(Field::dPkts, 9).bytes(),
        ClassicBuilder(7, 1).header(Field::unix_secs, 77).bytes(),
        v9Datagram(1400, 5),
    };
}

Bytes v4Udp(const Bytes& payload, std::uint16_t port = 2055, Ipv4Packet ip = {}) {
    return ip(udp(40000, port, payload));
}

// An IPv4 header with one thing changed.
template <typename Change>
Ipv4Packet ipv4With(Change change) {
    Ipv4Packet p;
    change(p);
    return p;
}

Bytes v6Udp(const Bytes& payload, std::uint16_t port = 2055) {
    return Ipv6Packet{}(udp(40000, port, payload));
}

// One frame per payload, a millisecond apart.
std::vector<CapturedFrame> framesOf(const std::vector<Bytes>& payloads,
                                    Bytes (*frame)(const Bytes&)) {
    std::vector<CapturedFrame> frames;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        frames.push_back({frame(payloads[i]), kStart + static_cast<std::int64_t>(i) * kMs});
    }
    return frames;
}

struct Skipped {
    int snapCut = 0;
    int fragment = 0;
    int notUdp = 0;
    int notExport = 0;
    int badHeader = 0;
    int linkType = 0;
};

// What standard output holds after a complete replay.
std::regex completeReplay(const std::string& file, int sent, const Skipped& s = {},
                          const std::string& sending = "\nSending captured data\n") {
    const std::string t = "[0-9]{2}:[0-9]{2}::[0-9]{2}";
    const std::string quoted =
        std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const int skipped = s.snapCut + s.fragment + s.notUdp + s.notExport + s.badHeader + s.linkType;
    return std::regex(
        "\nReading capture " + quoted + "\n" + sending + "started at: " + t + ", ended at: " + t +
        ", " + std::to_string(sent) + " flows sent, " + std::to_string(skipped) +
        " packets skipped.\nskipped: " + std::to_string(s.snapCut) + " cut by the snap length, " +
        std::to_string(s.fragment) + " IP fragments, " + std::to_string(s.notUdp) + " not UDP, " +
        std::to_string(s.notExport) + " not export datagrams, " + std::to_string(s.badHeader) +
        " with bad headers, " + std::to_string(s.linkType) + " of an unknown link type.\n");
}

class CaptureReplay : public ::testing::Test {
  protected:
    std::vector<std::string> command(const std::string& file, std::vector<std::string> args) {
        args.insert(args.begin(), {program(), "-d", "127.0.0.1", "-p",
                                   std::to_string(receiver_.port()), "-f", file});
        return args;
    }
    RunResult play(const std::string& file, const std::vector<std::string>& args) {
        return run(command(file, args));
    }

    TempDir dir_;
    std::string pcap_ = dir_.file("replay.pcap");
    TimedReceiver receiver_;
};

TEST_F(CaptureReplay, SendsEveryVersionAtItsOwnLengthInCaptureOrderFromEveryLinkType) {
    const std::vector<Bytes> payloads = mixedVersions();
    struct Case {
        const char* name;
        int linkType;
        Bytes (*frame)(const Bytes&);
        bool pcapng = false;
    };
    const Case cases[] = {
        {"Ethernet", DLT_EN10MB, [](const Bytes& p) { return ethernet(kIpv4, v4Udp(p)); }},
        {"Ethernet, IPv6", DLT_EN10MB, [](const Bytes& p) { return ethernet(kIpv6, v6Udp(p)); }},
        {"802.1Q", DLT_EN10MB,
         [](const Bytes& p) {
             return ethernet(kIpv4, v4Udp(p), {{0x8100, 12}});
         }},
        {"802.1ad and 802.1Q, IPv6", DLT_EN10MB,
         [](const Bytes& p) {
             return ethernet(kIpv6, v6Udp(p), {{0x88a8, 3}, {0x8100, 12}});
         }},
        {"SLL", DLT_LINUX_SLL, [](const Bytes& p) { return capture::test::sll(kIpv4, v4Udp(p)); }},
        {"SLL2, IPv6", DLT_LINUX_SLL2,
         [](const Bytes& p) { return capture::test::sll2(kIpv6, v6Udp(p)); }},
        {"raw IPv4", DLT_RAW, [](const Bytes& p) { return v4Udp(p); }},
        {"raw IPv6", DLT_RAW, [](const Bytes& p) { return v6Udp(p); }},
        {"IPv4", DLT_IPV4, [](const Bytes& p) { return v4Udp(p); }},
        {"IPv6", DLT_IPV6, [](const Bytes& p) { return v6Udp(p); }},
        {"pcapng, Ethernet", DLT_EN10MB, [](const Bytes& p) { return ethernet(kIpv4, v4Udp(p)); },
         true},
        {"pcapng, raw IPv6", DLT_RAW, [](const Bytes& p) { return v6Udp(p); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CapturedFrame> frames = framesOf(payloads, c.frame);
        if (c.pcapng) {
            writeFile(pcap_, capture::test::pcapng(static_cast<std::uint16_t>(c.linkType), frames));
        } else {
            capture::test::writePcap(pcap_, c.linkType, frames);
        }
        const RunResult r = play(pcap_, {"-i", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::regex_match(r.out, completeReplay(pcap_, 6))) << r.out;
        EXPECT_EQ(receiver_.all(), payloads);
    }
}

TEST_F(CaptureReplay, SkipsAndCountsWhatItCannotSendWholeAndSendsTheRest) {
    const std::vector<Bytes> good = mixedVersions();
    const Bytes v5Frame = ethernet(kIpv4, v4Udp(good[0]));
    std::vector<CapturedFrame> frames;
    const auto add = [&frames](Bytes bytes, std::uint32_t originalLength = 0) {
        frames.push_back({std::move(bytes), kStart + static_cast<std::int64_t>(frames.size()) * kMs,
                          originalLength});
    };
    add(ethernet(kIpv4, v4Udp(good[0])));
    // Cut by the snap length: the packet had two bytes more than the capture kept.
    add(Bytes(v5Frame.begin(), v5Frame.end() - 2), static_cast<std::uint32_t>(v5Frame.size()));
    add(ethernet(kIpv4, v4Udp(good[1])));
    add(ethernet(kIpv4,
                 v4Udp(good[1], 2055, ipv4With([](Ipv4Packet& p) { p.flagsAndOffset = 0x2000; }))));
    add(ethernet(kIpv4,
                 v4Udp(good[1], 2055, ipv4With([](Ipv4Packet& p) { p.flagsAndOffset = 0x0010; }))));
    add(ethernet(kIpv6, Ipv6Packet{.next = 44}(
                            join(capture::test::extension(17), udp(40000, 2055, good[2])))));
    add(ethernet(kIpv4, v4Udp(good[2])));
    add(ethernet(kIpv4,
                 ipv4With([](Ipv4Packet& p) { p.protocol = 6; })(udp(40000, 2055, good[3]))));
    add(ethernet(0x0806, Bytes(28, 1)));  // ARP
    add(ethernet(kIpv4, v4Udp(good[3])));
    add(ethernet(kIpv4, v4Udp(Bytes{'h', 'e', 'l', 'l', 'o'})));
    add(ethernet(kIpv4, v4Udp(ClassicBuilder(5, 2).cut(100))));  // fewer records than its count
    add(ethernet(kIpv4, v4Udp(good[4], 2055, ipv4With([](Ipv4Packet& p) { p.totalLength = 27; }))));
    add(ethernet(kIpv4, v4Udp(good[4])));
    add(ethernet(kIpv4, v4Udp(good[5])));
    capture::test::writePcap(pcap_, DLT_EN10MB, frames);
    const RunResult r = play(pcap_, {"-i", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out,
        completeReplay(pcap_, 6,
                       {.snapCut = 1, .fragment = 3, .notUdp = 2, .notExport = 2, .badHeader = 1})))
        << r.out;
    EXPECT_EQ(receiver_.all(), good);

    // A link type the walk does not know: every packet is skipped, none is sent.
    capture::test::writePcap(pcap_, DLT_IEEE802_11, {{v5Frame, kStart}, {v5Frame, kStart + kMs}});
    const RunResult unknown = play(pcap_, {"-i", "1"});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_TRUE(std::regex_match(unknown.out, completeReplay(pcap_, 0, {.linkType = 2})))
        << unknown.out;
    EXPECT_TRUE(receiver_.all().empty());
}

TEST_F(CaptureReplay, MinusTCapsTheDatagramsSentAndMinusVChangesNothing) {
    const std::vector<Bytes> payloads = mixedVersions();
    std::vector<CapturedFrame> frames;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        frames.push_back({ethernet(kIpv4, v4Udp(payloads[i])), kStart});
        frames.push_back(
            {ethernet(kIpv4, ipv4With([](Ipv4Packet& p) { p.protocol = 6; })(Bytes(20, 0))),
             kStart});
    }
    capture::test::writePcap(pcap_, DLT_EN10MB, frames);
    struct Case {
        std::vector<std::string> args;
        int sent;
        int skipped;  // only the packets read before the last one sent count
    };
    const Case cases[] = {
        {{"-t", "2"}, 2, 1},     {{"-t", "1"}, 1, 0}, {{"-t", "-1"}, 1, 0}, {{"-t", "6"}, 6, 5},
        {{"-t", "20000"}, 6, 6}, {{"-v", "9"}, 6, 6}, {{"-v", "5"}, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", "1"});
        const RunResult r = play(pcap_, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, completeReplay(pcap_, c.sent, {.notUdp = c.skipped})))
            << r.out;
        EXPECT_EQ(receiver_.all(), std::vector<Bytes>(payloads.begin(), payloads.begin() + c.sent));
    }
}

TEST_F(CaptureReplay, PlaysMoreThanADatafileHoldsWithoutMinusT) {
    const Bytes frame = ethernet(kIpv4, v4Udp(ClassicBuilder(1, 1)));
    const std::vector<CapturedFrame> frames(10001, CapturedFrame{frame, kStart});
    capture::test::writePcap(pcap_, DLT_EN10MB, frames);
    const RunResult r = play(pcap_, {"-b", "20000", "-i", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, completeReplay(pcap_, 10001))) << r.out;
}

TEST_F(CaptureReplay, MinusFChoosesThePacketsThatCount) {
    const std::vector<Bytes> p = mixedVersions();
    capture::test::writePcap(pcap_, DLT_EN10MB,
                             {
                                 {ethernet(kIpv4, v4Udp(p[0], 2055)), kStart},
                                 {ethernet(kIpv4, v4Udp(p[1], 9995)), kStart},
                                 {ethernet(kIpv6, v6Udp(p[2], 2055)), kStart},
                                 {ethernet(kIpv4, v4Udp(Bytes{1, 2, 3}, 2055)), kStart},
                                 {ethernet(kIpv4, v4Udp(p[3], 9995)), kStart},
                                 {ethernet(kIpv4, v4Udp(p[4], 2055)), kStart},
                             });
    struct Case {
        std::string filter;
        std::vector<Bytes> sent;
        int notExport;  // packets that do not match are not counted as skipped
    };
    const std::vector<Case> cases = {
        {"udp dst port 2055", {p[0], p[2], p[4]}, 1},
        {"ip and udp dst port 2055", {p[0], p[4]}, 1},
        {"ip6", {p[2]}, 0},
        {"udp port 9995", {p[1], p[3]}, 0},
        {"tcp", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const RunResult r = play(pcap_, {"-F", c.filter, "-i", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, completeReplay(pcap_, static_cast<int>(c.sent.size()),
                                                           {.notExport = c.notExport})))
            << r.out;
        EXPECT_EQ(receiver_.all(), c.sent);
    }
}

// A capture as the recorder writes it: Ethernet, nanosecond time stamps, through the capture
// library's writer.
void writeTimed(const std::string& path, const std::vector<std::int64_t>& offsetsNs) {
    capture::Writer writer;
    ASSERT_TRUE(writer.open(path.c_str())) << writer.error();
    for (std::size_t i = 0; i < offsetsNs.size(); ++i) {
        const Bytes payload =
            ClassicBuilder(5, 1).header(Field::flow_sequence, static_cast<std::uint32_t>(i));
        ASSERT_TRUE(writer.write({.exporter = {192, 0, 2, 7},
                                  .exporterPort = 40000,
                                  .localPort = 2055,
                                  .arrivalNs = kStart + offsetsNs[i],
                                  .payload = payload}))
            << writer.error();
    }
    ASSERT_TRUE(writer.close()) << writer.error();
}

TEST_F(CaptureReplay, MinusXKeepsTheCapturesGapsDividedByTheFactor) {
    struct Case {
        const char* factor;
        std::vector<std::int64_t> capturedMs;
        std::vector<double> expectedS;  // arrivals after the first one
    };
    // Gaps of tenths of a second, so that the bounds below can allow for a loaded machine and
    // still tell a factor ignored (2, 0.5, 1000) or turned around (2, 0.5) from the right one.
    const Case cases[] = {
        // Packets captured at the same time leave together.
        {"2", {0, 600, 600, 750, 1800}, {0.3, 0.3, 0.375, 0.9}},
        {"1", {0, 300, 301, 600}, {0.3, 0.301, 0.6}},
        {"0.5", {0, 80, 200}, {0.16, 0.4}},
        {"1000", {0, 200'000, 600'000}, {0.2, 0.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-x ") + c.factor);
        std::vector<std::int64_t> offsets;
        for (std::int64_t ms : c.capturedMs) {
            offsets.push_back(ms * kMs);
        }
        writeTimed(pcap_, offsets);
        const double launched = realNow();
        Child player(command(pcap_, {"-x", c.factor}));
        std::vector<double> at;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const auto a = receiver_.next();
            ASSERT_TRUE(a.has_value()) << i;
            EXPECT_EQ(be32(a->bytes.data() + 16), i) << "out of order";
            at.push_back(a->seconds);
        }
        const RunResult r = player.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(
            std::regex_match(r.out, completeReplay(pcap_, static_cast<int>(offsets.size()), {},
                                                   std::string("\nSending captured data at ") +
                                                       c.factor + " times its speed\n")))
            << r.out;
        // The player's clock starts after the launch and before the first datagram leaves. So each
        // one is never early against the launch; against the first arrival it may seem early by
        // the first datagram's own way out (a stall on a loaded machine), and late by a stall of
        // up to 0.8 s: the factor ignored or turned around is early by half or more, or late by
        // more at the last datagram of its case.
        for (std::size_t i = 1; i < at.size(); ++i) {
            const double expected = c.expectedS[i - 1];
            EXPECT_GE(at[i] - launched, expected - 0.002) << i;
            EXPECT_GE(at[i] - at[0], expected * 0.6) << i;
            EXPECT_LE(at[i] - at[0], expected + 0.8) << i;
        }
    }
}

TEST_F(CaptureReplay, MinusXCountsEveryDeadlineFromTheStartSoThatLatenessDoesNotAddUp) {
    // 3000 datagrams a millisecond apart at twice the speed: 1.5 seconds. A wait that counted from
    // the previous datagram would wake late each time (by the timer slack at the least, 50 us), so
    // its lateness only grows (120 ms at the least over the last fifth), and it sleeps half a
    // millisecond before every datagram however late it is. Deadlines from the start send what
    // is overdue at once, together: so the last fifth is never late by more than 100 ms all
    // through, or when a loaded machine held the player back, it caught up with datagrams back
    // to back.
    constexpr int kCount = 3000;
    constexpr int kLastFifth = kCount - kCount / 5;
    std::vector<std::int64_t> offsets;
    for (int i = 0; i < kCount; ++i) {
        offsets.push_back(i * kMs);
    }
    writeTimed(pcap_, offsets);
    const double launched = realNow();
    Child player(command(pcap_, {"-x", "2", "-s", "1000000"}));
    double first = 0;
    double previous = 0;
    double leastLateness = 1e9;
    int caughtUp = 0;  // overdue datagrams that went out right behind the one before
    for (int i = 0; i < kCount; ++i) {
        const auto a = receiver_.next();
        ASSERT_TRUE(a.has_value()) << i;
        ASSERT_EQ(be32(a->bytes.data() + 16), static_cast<std::uint32_t>(i));
        if (i == 0) {
            first = a->seconds;
        }
        // The player's clock starts between the launch and the first arrival.
        EXPECT_GE(a->seconds - launched, i * 0.0005 - 0.002) << "early: " << i;
        const double lateness = a->seconds - first - i * 0.0005;
        if (i > 0 && lateness > 0.1 && a->seconds - previous < 0.0001) {
            ++caughtUp;
        }
        if (i >= kLastFifth) {
            leastLateness = std::min(leastLateness, lateness);
        }
        previous = a->seconds;
    }
    EXPECT_EQ(player.wait().status, 0);
    EXPECT_TRUE(leastLateness <= 0.1 || caughtUp > 0)
        << "late by " << leastLateness << " s all through the last fifth, never catching up";
}

TEST_F(CaptureReplay, ShowsItsProgressOnATerminalWithTheRemainingTimeOnlyWithMinusT) {
    // 20 datagrams captured 50 ms apart: in two bursts 300 ms apart, or at their own timing.
    std::vector<std::int64_t> offsets;
    for (int i = 0; i < 20; ++i) {
        offsets.push_back(i * 50 * kMs);
    }
    writeTimed(pcap_, offsets);
    struct Case {
        std::vector<std::string> args;
        int sent;
        std::uint64_t total;  // 0: not known, without -t
    };
    const Case cases[] = {
        {{"-b", "10", "-i", "300"}, 20, 0},
        {{"-b", "10", "-i", "300", "-t", "15"}, 15, 15},
        {{"-x", "1"}, 20, 0},
        {{"-x", "1", "-t", "30"}, 20, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = run(command(pcap_, c.args), onTerminal());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.err, progressShownAndCleared(c.total))) << r.err;
        EXPECT_NE(r.out.find(", " + std::to_string(c.sent) + " flows sent, 0 packets skipped.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(receiver_.all().size(), static_cast<std::size_t>(c.sent));
    }
}

TEST_F(CaptureReplay, ErrorsOfTheFileTheFilterAndTheOptions) {
    const Bytes v5 = ClassicBuilder(5, 2);
    const std::string reading = "\nReading capture " + pcap_ + "\n";

    // A file that claims to be a capture but has no whole file header.
    writeFile(pcap_, Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0});
    RunResult r = play(pcap_, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, reading);
    EXPECT_EQ(r.err.rfind(program() + ": pcap_fopen_offline() failed, ", 0), 0u) << r.err;

    // A filter that does not compile.
    capture::test::writePcap(pcap_, DLT_EN10MB, {{ethernet(kIpv4, v4Udp(v5)), kStart}});
    r = play(pcap_, {"-F", "udp port"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, reading);
    EXPECT_EQ(r.err.rfind(program() + ": pcap_compile() failed, ", 0), 0u) << r.err;
    EXPECT_TRUE(receiver_.all().empty());

    // A capture cut inside its third packet: the two before it go, the run ends as usual.
    capture::test::writePcap(pcap_, DLT_EN10MB,
                             {{ethernet(kIpv4, v4Udp(v5)), kStart},
                              {ethernet(kIpv4, v4Udp(v5)), kStart},
                              {ethernet(kIpv4, v4Udp(v5)), kStart}});
    Bytes cut = readFile(pcap_);
    cut.resize(cut.size() - 10);
    writeFile(pcap_, cut);
    r = play(pcap_, {"-i", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(program() + ": pcap_next_ex() failed, ", 0), 0u) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, completeReplay(pcap_, 2))) << r.out;
    EXPECT_EQ(receiver_.all(), (std::vector<Bytes>{v5, v5}));

    // -x and -F apply to captures only.
    const std::string datafile = dir_.file("127.0.0.9");
    writeFile(datafile, Bytes(1464, 0));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"-F", "udp"}}) {
        SCOPED_TRACE(args[0]);
        r = play(datafile, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\nReading datafile " + datafile + "\n");
        const RunResult usage = run({program(), "-h"});
        EXPECT_EQ(r.err,
                  program() + ": -x and -F apply to a capture, not to a datafile\n" + usage.err);
        EXPECT_TRUE(receiver_.all().empty());
    }
}

}  // namespace
}  // namespace tallyx::test
