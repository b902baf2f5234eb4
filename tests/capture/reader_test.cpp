// Capture files read through libpcap: every link type, pcap and pcapng, the filter, the errors,
// and no allocation per packet; and telling a capture from a datafile by its first bytes.
#include "tallyx/capture/reader.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::capture {
namespace {

using tallyx::test::ClassicBuilder;
using tallyx::test::TempDir;
using tallyx::test::V9Builder;
using test::Bytes;
using test::CapturedFrame;
using test::ethernet;
using test::Ipv4Packet;
using test::Ipv6Packet;
using test::join;
using test::kIpv4;
using test::kIpv6;
using test::kStart;
using test::udp;

// Three export payloads used throughout. kV5 and kV8 come from the classic builder with versions 5
// and 8; kV9 defines template 256 with one field and carries one data flowset for it.
const Bytes kV5 = ClassicBuilder(5, 3).each(classic::Field::srcport, 100).bytes();
const Bytes kV8 = ClassicBuilder(8, 4, 8).each(classic::Field::dPkts, 9).bytes();
const Bytes kV9 = V9Builder().templates({{256, {{1, 4}}}}).flowset(256, Bytes(8, 3)).bytes();

// Wraps the payload in UDP from port 40000 to port, then in an IPv4 header. A caller-given
// Ipv4Packet lets a test change the protocol or fragment bits.
Bytes v4Udp(std::uint16_t port, const Bytes& payload, Ipv4Packet ip = {}) {
    return ip(udp(40000, port, payload));
}

// The next packet, which must be there.
Packet nextPacket(Reader& r) {
    // Uses EXPECT rather than ASSERT so the helper can return a value. On failure the reader's
    // error is attached and the test goes on with a default Packet.
    Packet p;
    EXPECT_EQ(r.next(p), Reader::Next::packet) << r.error();
    return p;
}

// Each case writes a one-frame file with its link type and checks that the same UDP datagram is
// found under each framing, including a VLAN tag and both Linux cooked headers.
TEST(CaptureReader, ReadsEveryLinkTypeFromAFileThatLibpcapWrote) {
    struct Case {
        const char* name;
        int linkType;
        Bytes frame;
        Family family;
    };
    const Bytes ip4 = v4Udp(2055, kV5);
    const Bytes ip6 = Ipv6Packet{}(udp(40000, 2055, kV5));
    const std::vector<Case> cases = {
        {"Ethernet", DLT_EN10MB, ethernet(kIpv4, ip4), Family::ipv4},
        {"Ethernet, IPv6", DLT_EN10MB, ethernet(kIpv6, ip6), Family::ipv6},
        {"VLAN", DLT_EN10MB, ethernet(kIpv4, ip4, {{0x8100, 7}}), Family::ipv4},
        {"SLL", DLT_LINUX_SLL, test::sll(kIpv4, ip4), Family::ipv4},
        {"SLL2", DLT_LINUX_SLL2, test::sll2(kIpv6, ip6), Family::ipv6},
        {"raw IPv4", DLT_RAW, ip4, Family::ipv4},
        {"raw IPv6", DLT_RAW, ip6, Family::ipv6},
        {"IPv4", DLT_IPV4, ip4, Family::ipv4},
        {"IPv6", DLT_IPV6, ip6, Family::ipv6},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case.
        const std::string path = dir.file("one.pcap");
        test::writePcap(path, c.linkType, {{c.frame, kStart}});
        Reader r;
        ASSERT_TRUE(r.open(path.c_str())) << r.error();
        EXPECT_EQ(r.linkType(), c.linkType);
        const Packet p = nextPacket(r);
        ASSERT_EQ(p.verdict, Verdict::datagram);
        EXPECT_EQ(p.timeNs, kStart);
        EXPECT_EQ(p.datagram.source.family, c.family);
        // The expected source is the default source address of the test packet builder for that
        // family.
        EXPECT_EQ(p.datagram.source, c.family == Family::ipv4 ? Address::v4(Ipv4Packet{}.source)
                                                              : Address::v6(Ipv6Packet{}.source));
        EXPECT_EQ(p.datagram.sourcePort, 40000);
        EXPECT_EQ(p.datagram.destinationPort, 2055);
        EXPECT_EQ(Bytes(p.datagram.payload.begin(), p.datagram.payload.end()), kV5);
        Packet end;
        EXPECT_EQ(r.next(end), Reader::Next::end);
    }
}

// A capture of every kind of packet, one microsecond and some nanoseconds apart.
struct Expected {
    Verdict verdict;
    std::int64_t timeNs;
    Bytes payload;  // datagrams only
};

// Appends one Expected per frame to the caller's vector and returns the frames, so frame i matches
// expected[i]. Frames are 1,000,017 ns apart; the odd 17 ns make the truncation in microsecond
// formats visible.
std::vector<CapturedFrame> mixedFrames(std::vector<Expected>& expected) {
    Ipv4Packet fragment;
    // 0x2000 sets the IPv4 more-fragments flag, making this the first fragment of a datagram.
    fragment.flagsAndOffset = 0x2000;
    Ipv4Packet tcp;
    // Protocol 6 is TCP, so the UDP bytes behind the header are not read as UDP.
    tcp.protocol = 6;
    const Bytes cutFrame = ethernet(kIpv4, v4Udp(2055, kV5));
    const std::vector<std::pair<Bytes, Verdict>> frames = {
        {ethernet(kIpv4, v4Udp(2055, kV5)), Verdict::datagram},
        {ethernet(kIpv4, v4Udp(2055, kV5, fragment)), Verdict::fragment},
        {ethernet(kIpv4, v4Udp(2055, kV5, tcp)), Verdict::notUdp},
        {ethernet(kIpv4, v4Udp(53, Bytes{0x12, 0x34, 1, 0, 0, 1})), Verdict::notExport},
        {ethernet(kIpv6, Ipv6Packet{}(udp(40000, 2055, kV9)), {{0x8100, 5}}), Verdict::datagram},
        {Bytes(cutFrame.begin(), cutFrame.begin() + 64), Verdict::snapCut},
        {ethernet(kIpv4, v4Udp(2056, kV8)), Verdict::datagram},
    };
    std::vector<CapturedFrame> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int64_t t = kStart + static_cast<std::int64_t>(i) * 1'000'017;
        CapturedFrame f{frames[i].first, t};
        // The cut frame keeps only 64 bytes but records the full frame's length as its original
        // length, which is how a capture marks a truncated packet.
        if (frames[i].second == Verdict::snapCut) {
            f.originalLength = static_cast<std::uint32_t>(cutFrame.size());
        }
        out.push_back(f);
        Bytes payload;
        if (frames[i].second == Verdict::datagram) {
            // Datagram payloads by index: frame 0 carries kV5, frame 4 carries kV9, and frame 6
            // carries kV8.
            payload = i == 0 ? kV5 : i == 4 ? kV9 : kV8;
        }
        expected.push_back({frames[i].second, t, payload});
    }
    return out;
}

struct Format {
    const char* name;
    bool nanoseconds;
    std::function<void(const std::string&, const std::vector<CapturedFrame>&)> write;
};

// A function-local static built once for all tests. The four writers cover pcap and pcapng at both
// precisions; pcapng is passed 9 for the nanosecond entry and 6 for the microsecond one.
const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"pcap, nanoseconds", true,
         [](const std::string& path, const std::vector<CapturedFrame>& frames) {
             test::writePcap(path, DLT_EN10MB, frames);
         }},
        {"pcap, microseconds", false,
         [](const std::string& path, const std::vector<CapturedFrame>& frames) {
             test::writePcap(path, DLT_EN10MB, frames, PCAP_TSTAMP_PRECISION_MICRO);
         }},
        {"pcapng, nanoseconds", true,
         [](const std::string& path, const std::vector<CapturedFrame>& frames) {
             tallyx::test::writeFile(path, test::pcapng(DLT_EN10MB, frames, 9));
         }},
        {"pcapng, microseconds", false,
         [](const std::string& path, const std::vector<CapturedFrame>& frames) {
             tallyx::test::writeFile(path, test::pcapng(DLT_EN10MB, frames, 6));
         }},
    };
    return all;
}

// Also checks that end comes back again on a second call after the last packet. The seven frames
// give three datagrams and exactly one of each other verdict.
TEST(CaptureReader, HandsOutEveryPacketInCaptureOrderWithItsVerdictAndTime) {
    const TempDir dir;
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        std::vector<Expected> expected;
        const std::string path = dir.file("mixed");
        format.write(path, mixedFrames(expected));
        Reader r;
        ASSERT_TRUE(r.open(path.c_str())) << r.error();
        for (const Expected& e : expected) {
            const Packet p = nextPacket(r);
            EXPECT_EQ(p.verdict, e.verdict);
            // Microsecond files drop the sub-microsecond part, so 1,000,017 ns past a whole
            // microsecond reads back as 1,000,000.
            EXPECT_EQ(p.timeNs, format.nanoseconds ? e.timeNs : e.timeNs / 1000 * 1000);
            if (e.verdict == Verdict::datagram) {
                EXPECT_EQ(Bytes(p.datagram.payload.begin(), p.datagram.payload.end()), e.payload);
            }
        }
        Packet p;
        EXPECT_EQ(r.next(p), Reader::Next::end);
        EXPECT_EQ(r.next(p), Reader::Next::end);
        EXPECT_EQ(r.count(Verdict::datagram), 3u);
        for (const Verdict v :
             {Verdict::fragment, Verdict::notUdp, Verdict::notExport, Verdict::snapCut}) {
            EXPECT_EQ(r.count(v), 1u) << verdictName(v);
        }
        EXPECT_EQ(r.count(Verdict::badHeader), 0u);
    }
}

TEST(CaptureReader, HoldsTimesBeyondWhatNanosecondsHoldAtTheLatest) {
    // pcapng counts 64-bit ticks: the largest count of microseconds lies far past 2262.
    const TempDir dir;
    const std::string path = dir.file("far.pcapng");
    const Bytes frame = ethernet(kIpv4, v4Udp(2055, kV5));
    Bytes file = test::pcapng(DLT_EN10MB, {{frame, kStart}, {frame, kStart}}, 6);
    // The last enhanced packet block is 32 bytes of fixed fields and trailer plus the frame padded
    // to 4 bytes. Its 8 timestamp bytes start 12 bytes in, and setting them all to 0xff gives the
    // largest tick count.
    const std::size_t lastBlock = file.size() - (32 + (frame.size() + 3) / 4 * 4);
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(lastBlock + 12), 8, 0xff);
    tallyx::test::writeFile(path, file);
    Reader r;
    ASSERT_TRUE(r.open(path.c_str())) << r.error();
    // The first time is kept at microsecond resolution. The second time's microseconds overflow
    // int64 nanoseconds, so it is clamped to the int64 maximum.
    EXPECT_EQ(nextPacket(r).timeNs, kStart / 1000 * 1000);
    EXPECT_EQ(nextPacket(r).timeNs, std::numeric_limits<std::int64_t>::max());
}

// Each filter runs over the mixed capture, and the empty expression passes every frame. Summing
// every verdict's count shows that only packets the filter passes are counted.
TEST(CaptureReader, CountsOnlyThePacketsTheFilterChooses) {
    struct Case {
        const char* expression;
        std::vector<Verdict> verdicts;
    };
    const std::vector<Case> cases = {
        {"udp dst port 2056", {Verdict::datagram}},
        {"vlan and ip6", {Verdict::datagram}},
        {"tcp or ip[6] & 0x20 != 0", {Verdict::fragment, Verdict::notUdp}},
        {"",
         {Verdict::datagram, Verdict::fragment, Verdict::notUdp, Verdict::notExport,
          Verdict::datagram, Verdict::snapCut, Verdict::datagram}},
    };
    const TempDir dir;
    std::vector<Expected> expected;
    const std::string path = dir.file("mixed.pcap");
    test::writePcap(path, DLT_EN10MB, mixedFrames(expected));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Reader r;
        ASSERT_TRUE(r.open(path.c_str())) << r.error();
        ASSERT_TRUE(r.setFilter(c.expression)) << r.error();
        std::vector<Verdict> seen;
        Packet p;
        while (r.next(p) == Reader::Next::packet) {
            seen.push_back(p.verdict);
        }
        EXPECT_EQ(seen, c.verdicts);
        std::uint64_t counted = 0;
        // Sums the count of every verdict, from 0 up to kVerdicts.
        for (std::size_t v = 0; v < kVerdicts; ++v) {
            counted += r.count(static_cast<Verdict>(v));
        }
        EXPECT_EQ(counted, c.verdicts.size());
    }
}

// What libpcap itself says of an expression for a link type.
std::string libpcapCompileError(int linkType, const char* expression) {
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    bpf_program program{};
    std::string message;
    if (pcap_compile(dead, &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        message = pcap_geterr(dead);
    } else {
        pcap_freecode(&program);
    }
    pcap_close(dead);
    return message;
}

// Each expression must fail on a raw-IP link; the last fails because raw IP carries no Ethernet
// header. libpcap's own refusal is confirmed first, then the reader's error must match it word for
// word.
TEST(CaptureReader, RefusesAFilterThatDoesNotCompileWithLibpcapsMessage) {
    const TempDir dir;
    const std::string path = dir.file("raw.pcap");
    test::writePcap(path, DLT_RAW, {{v4Udp(2055, kV5), kStart}});
    for (const char* expression : {"udp port", "udp port banana", "ether host 1:2:3:4:5:6"}) {
        SCOPED_TRACE(expression);
        Reader r;
        ASSERT_TRUE(r.open(path.c_str())) << r.error();
        const std::string expected = libpcapCompileError(DLT_RAW, expression);
        ASSERT_FALSE(expected.empty());
        EXPECT_FALSE(r.setFilter(expression));
        EXPECT_EQ(std::string(r.error()), expected);
    }
}

// What libpcap itself says when it cannot open a file.
std::string libpcapOpenError(const std::string& path) {
    // The buffer starts empty, so a successful open returns an empty string.
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p != nullptr) {
        pcap_close(p);
    }
    return err;
}

// Covers a missing file, a datafile named like an address and an empty file. For each, the open
// fails, the reader keeps libpcap's message, reports link type -1 and answers next with error.
TEST(CaptureReader, RefusesWhatLibpcapCannotOpenWithLibpcapsMessage) {
    const TempDir dir;
    const std::string datafile = dir.file("10.0.0.1");
    tallyx::test::writeFile(datafile, ClassicBuilder(5, 30).bytes());
    const std::string empty = dir.file("empty");
    tallyx::test::writeFile(empty, Bytes{});
    for (const std::string& path : {dir.file("missing.pcap"), datafile, empty}) {
        SCOPED_TRACE(path);
        Reader r;
        EXPECT_FALSE(r.open(path.c_str()));
        EXPECT_EQ(std::string(r.error()), libpcapOpenError(path));
        EXPECT_NE(std::string(r.error()), "");
        EXPECT_EQ(r.linkType(), -1);
        Packet p;
        EXPECT_EQ(r.next(p), Reader::Next::error);
    }
}

TEST(CaptureReader, ReportsAFileCutInsideAPacketAfterTheWholeOnes) {
    const TempDir dir;
    const std::string path = dir.file("cut.pcap");
    const Bytes frame = ethernet(kIpv4, v4Udp(2055, kV5));
    test::writePcap(path, DLT_EN10MB, {{frame, kStart}, {frame, kStart + 1}});
    Bytes bytes = tallyx::test::readFile(path);
    // Cutting 5 bytes leaves the first packet whole and the second short. The reader must hand out
    // the first packet before reporting the error.
    bytes.resize(bytes.size() - 5);
    tallyx::test::writeFile(path, bytes);
    Reader r;
    ASSERT_TRUE(r.open(path.c_str())) << r.error();
    EXPECT_EQ(nextPacket(r).verdict, Verdict::datagram);
    Packet p;
    EXPECT_EQ(r.next(p), Reader::Next::error);
    EXPECT_NE(std::string(r.error()), "");
}

TEST(CaptureReader, ReadsFromAStreamItTakesOver) {
    std::vector<Expected> expected;
    Bytes file = test::pcapng(DLT_EN10MB, mixedFrames(expected));
    // fmemopen gives a FILE over the in-memory pcapng, which the reader then takes over through
    // UniqueFile.
    std::FILE* stream = fmemopen(file.data(), file.size(), "r");
    ASSERT_NE(stream, nullptr);
    Reader r;
    ASSERT_TRUE(r.open(UniqueFile(stream))) << r.error();
    for (const Expected& e : expected) {
        EXPECT_EQ(nextPacket(r).verdict, e.verdict);
    }
    // A stream libpcap refuses is closed all the same (the leak checker of the sanitizer build
    // would see it otherwise).
    Bytes notACapture(64, 0);
    // A second open on the same reader, with 64 zero bytes, must fail.
    EXPECT_FALSE(r.open(UniqueFile(fmemopen(notACapture.data(), notACapture.size(), "r"))));
}

// Writes 500 frames alternating kV5 and kV8, then reads them with a filter set. allocationsDuring
// counts heap allocations inside the lambda, and there must be none once the file is open and the
// filter compiled.
TEST(CaptureReader, HandsOutPacketsWithoutAllocating) {
    const TempDir dir;
    const std::string path = dir.file("long.pcap");
    std::vector<CapturedFrame> frames;
    for (int i = 0; i < 500; ++i) {
        frames.push_back({ethernet(kIpv4, v4Udp(2055, i % 2 == 0 ? kV5 : kV8)), kStart + i});
    }
    test::writePcap(path, DLT_EN10MB, frames);
    Reader r;
    ASSERT_TRUE(r.open(path.c_str())) << r.error();
    ASSERT_TRUE(r.setFilter("udp")) << r.error();
    std::size_t datagrams = 0;
    const std::size_t allocations = tallyx::test::allocationsDuring([&] {
        Packet p;
        while (r.next(p) == Reader::Next::packet) {
            datagrams += p.verdict == Verdict::datagram ? 1 : 0;
        }
    });
    EXPECT_EQ(datagrams, frames.size());
    EXPECT_EQ(allocations, 0u);
}

TEST(CaptureFileKind, TellsCapturesFromDatafilesByTheFirstBytes) {
    struct Case {
        Bytes head;
        FileKind kind;
    };
    // Four four-byte starts are pcap, each given in both byte orders, and one start is pcapng. A
    // shorter head, a one-byte change or an empty head makes a datafile.
    const std::vector<Case> cases = {
        {{0xa1, 0xb2, 0xc3, 0xd4}, FileKind::pcap},
        {{0xd4, 0xc3, 0xb2, 0xa1}, FileKind::pcap},
        {{0xa1, 0xb2, 0x3c, 0x4d}, FileKind::pcap},
        {{0x4d, 0x3c, 0xb2, 0xa1}, FileKind::pcap},
        {{0x0a, 0x0d, 0x0d, 0x0a}, FileKind::pcapng},
        {{0xa1, 0xb2, 0xc3}, FileKind::datafile},
        {{0xa1, 0xb2, 0xc3, 0xd5}, FileKind::datafile},
        {{0x0a, 0x0d, 0x0d, 0x0b}, FileKind::datafile},
        {{}, FileKind::datafile},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileKind(c.head), c.kind) << ::testing::PrintToString(c.head);
    }
    // Every start a datafile can have: a version 1, 5, 7 or 8 then any count, or a version 9
    // length below 65536.
    for (std::uint32_t next = 0; next < 65536; ++next) {
        const auto hi = static_cast<std::uint8_t>(next >> 8);
        const auto lo = static_cast<std::uint8_t>(next);
        // Tries all 65536 values of the last two bytes with each leading pair; ASSERT stops at the
        // first failure so one fault does not flood the output.
        ASSERT_EQ(fileKind(Bytes{0, 0, hi, lo}), FileKind::datafile) << next;
        for (const std::uint8_t version : {1, 5, 7, 8}) {
            ASSERT_EQ(fileKind(Bytes{0, version, hi, lo}), FileKind::datafile) << next;
        }
    }
}

// Files libpcap writes at either precision must be recognised as pcap; the same path is reused for
// both.
TEST(CaptureFileKind, KnowsTheFilesLibpcapWritesAndPcapng) {
    const TempDir dir;
    const std::vector<CapturedFrame> frames = {{ethernet(kIpv4, v4Udp(2055, kV5)), kStart}};
    for (const unsigned precision : {PCAP_TSTAMP_PRECISION_MICRO, PCAP_TSTAMP_PRECISION_NANO}) {
        const std::string path = dir.file("kind.pcap");
        test::writePcap(path, DLT_EN10MB, frames, precision);
        EXPECT_EQ(fileKind(tallyx::test::readFile(path)), FileKind::pcap) << precision;
    }
    EXPECT_EQ(fileKind(test::pcapng(DLT_EN10MB, frames)), FileKind::pcapng);
}

}  // namespace
}  // namespace tallyx::capture
