// The header walk over every link type it knows, the test for export datagrams, address texts.
#include "tallyx/capture/walk.hpp"

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"

namespace tallyx::capture {
namespace {

using tallyx::test::ClassicBuilder;
using tallyx::test::V9Builder;
using test::Bytes;
using test::ethernet;
using test::extension;
using test::Ipv4Packet;
using test::Ipv6Packet;
using test::join;
using test::kIpv4;
using test::kIpv6;
using test::sll;
using test::sll2;
using test::udp;

// Used as a case's keep to mean no snap cut: the test takes std::min with the frame's size, so the
// whole frame is captured.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// A version 5 export datagram of 2 records, each with dPkts set to 7. At 24 header bytes plus 2 ×
// 48 per record it is 120 bytes. That is the 120 in the length cases below and in the 148 = 20 + 8
// + 120 of the later tests.
const Bytes kV5 = ClassicBuilder(5, 2).each(classic::Field::dPkts, 7).bytes();
// A version 9 datagram carrying one template, 256, of two fields of 4 bytes each, so the walk is
// shown a second export version besides kV5.
const Bytes kV9 = V9Builder().templates({{256, {{1, 4}, {2, 4}}}}).bytes();

// Wraps the payload in UDP from port 2055 to 9995 and then in the given IPv4 header; the default
// header gives the addresses the main test expects back.
Bytes v4(const Bytes& payload = kV5, Ipv4Packet ip = {}) {
    return ip(udp(2055, 9995, payload));
}
// The IPv6 counterpart of v4, with the same ports, so either family yields the same expected ports
// and payload.
Bytes v6(const Bytes& payload = kV5, Ipv6Packet ip = {}) {
    return ip(udp(2055, 9995, payload));
}
// Takes a plain function pointer, so callers pass capture-less lambdas that change one header
// field of an otherwise default packet.
Ipv4Packet ipv4With(void (*change)(Ipv4Packet&)) {
    Ipv4Packet p;
    change(p);
    return p;
}
// A default IPv6 header whose next-header value is set by the caller, so the bytes passed to it
// can start with extension headers instead of UDP.
Ipv6Packet ipv6Next(std::uint8_t next) {
    Ipv6Packet p;
    p.next = next;
    return p;
}
// The four bytes that follow an 802.1Q type: the tag control field and then the inner type, both
// big-endian. It is used where a header other than Ethernet names 0x8100.
Bytes vlanTag(std::uint16_t tci, std::uint16_t type) {
    Bytes b;
    test::appendBe16(b, tci);
    test::appendBe16(b, type);
    return b;
}

// One frame, the link type to walk it as, and the verdict expected; for the datagram and notExport
// verdicts the addresses, ports and payload found are also compared.
struct WalkCase {
    const char* name;
    int linkType;
    Bytes frame;
    Verdict verdict;
    // Datagram cases: the family of both addresses (those of Ipv4Packet and Ipv6Packet) and the
    // payload; ports are always 2055 to 9995.
    Family family = Family::ipv4;
    Bytes payload = kV5;
    // Bytes of the frame in the capture, and the packet's length (the frame's when 0).
    std::size_t keep = kAll;
    std::uint32_t originalLength = 0;
};

// Cases are grouped by what they exercise, and each leaves family, payload and keep at their
// defaults unless it lists them.
std::vector<WalkCase> walkCases() {
    // Shared by the snap-cut cases, which keep only a prefix of it: 14 Ethernet, 20 IPv4, 8 UDP
    // and 120 payload bytes.
    const Bytes v4Frame = ethernet(kIpv4, v4());
    const Bytes v6Frame = ethernet(kIpv6, v6());
    // hop-by-hop, then routing (16 bytes), then destination options, then UDP
    const Bytes v6Options = ipv6Next(0)(
        join(join(join(extension(43), extension(60, 1)), extension(17)), udp(2055, 9995, kV5)));
    // Eight option bytes after the fixed 20, so UDP must be found past them rather than at byte 20
    // of the IP header.
    Ipv4Packet withOptions;
    withOptions.options = Bytes(8, 1);
    // Both DLT_RAW and 101, the value capture files use for raw IP, are expected to reach the IP
    // walk; DLT_NULL is the one link type here that is refused.
    return {
        // every link type
        {"Ethernet, IPv4", DLT_EN10MB, v4Frame, Verdict::datagram},
        {"Ethernet, IPv6", DLT_EN10MB, v6Frame, Verdict::datagram, Family::ipv6},
        {"one 802.1Q tag", DLT_EN10MB, ethernet(kIpv4, v4(), {{0x8100, 10}}), Verdict::datagram},
        {"802.1ad over 802.1Q", DLT_EN10MB, ethernet(kIpv4, v4(), {{0x88a8, 100}, {0x8100, 10}}),
         Verdict::datagram},
        {"three stacked tags, IPv6", DLT_EN10MB,
         ethernet(kIpv6, v6(), {{0x9100, 1}, {0x9100, 2}, {0x8100, 3}}), Verdict::datagram,
         Family::ipv6},
        {"SLL, IPv4", DLT_LINUX_SLL, sll(kIpv4, v4()), Verdict::datagram},
        {"SLL, a VLAN tag, IPv4", DLT_LINUX_SLL, sll(0x8100, join(vlanTag(10, kIpv4), v4())),
         Verdict::datagram},
        {"SLL2, IPv6", DLT_LINUX_SLL2, sll2(kIpv6, v6()), Verdict::datagram, Family::ipv6},
        {"SLL2, IPv4", DLT_LINUX_SLL2, sll2(kIpv4, v4()), Verdict::datagram},
        {"raw IPv4", DLT_RAW, v4(), Verdict::datagram},
        {"raw IPv6", DLT_RAW, v6(), Verdict::datagram, Family::ipv6},
        {"raw IP by its file value", 101, v4(), Verdict::datagram},
        {"IPv4 link type", DLT_IPV4, v4(), Verdict::datagram},
        {"IPv6 link type", DLT_IPV6, v6(), Verdict::datagram, Family::ipv6},
        {"unknown link type", DLT_NULL, v4(), Verdict::linkType},
        // what the datagram is made of
        {"version 9 payload", DLT_EN10MB, ethernet(kIpv4, v4(kV9)), Verdict::datagram, Family::ipv4,
         kV9},
        {"Ethernet padding is not payload", DLT_EN10MB,
         join(ethernet(kIpv4, v4(kV9)), Bytes(6, 0xee)), Verdict::datagram, Family::ipv4, kV9},
        {"padding cut by the snap length", DLT_EN10MB,
         join(ethernet(kIpv4, v4(kV9)), Bytes(6, 0xee)), Verdict::datagram, Family::ipv4, kV9,
         14 + 20 + 8 + kV9.size()},
        {"IPv4 options", DLT_RAW, v4(kV5, withOptions), Verdict::datagram},
        {"IPv6 hop-by-hop, routing and destination options", DLT_RAW, v6Options, Verdict::datagram,
         Family::ipv6},
        // not UDP
        {"ARP", DLT_EN10MB, ethernet(0x0806, Bytes(28, 0)), Verdict::notUdp},
        {"802.3 length instead of a type", DLT_EN10MB, ethernet(0x0040, Bytes(64, 0)),
         Verdict::notUdp},
        {"TCP", DLT_EN10MB,
         ethernet(kIpv4, v4(kV5, ipv4With([](Ipv4Packet& p) { p.protocol = 6; }))),
         Verdict::notUdp},
        {"raw IP of version 5", DLT_RAW, v4(kV5, ipv4With([](Ipv4Packet& p) { p.version = 5; })),
         Verdict::notUdp},
        {"IPv6 ESP", DLT_RAW, ipv6Next(50)(udp(2055, 9995, kV5)), Verdict::notUdp},
        // fragments
        {"IPv4 more fragments", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.flagsAndOffset = 0x2000; })), Verdict::fragment},
        {"IPv4 later fragment", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.flagsAndOffset = 0x0010; })), Verdict::fragment},
        {"IPv6 fragment header", DLT_RAW, ipv6Next(44)(join(extension(17), udp(2055, 9995, kV5))),
         Verdict::fragment},
        {"IPv6 fragment header after hop-by-hop", DLT_RAW,
         ipv6Next(0)(join(join(extension(44), extension(17)), udp(2055, 9995, kV5))),
         Verdict::fragment},
        // not an export datagram
        {"version 6 payload", DLT_RAW, v4(Bytes{0, 6, 0, 0}), Verdict::notExport, Family::ipv4,
         Bytes{0, 6, 0, 0}},
        {"count above the records carried", DLT_RAW, v4(ClassicBuilder(5, 2).cut(119)),
         Verdict::notExport, Family::ipv4, ClassicBuilder(5, 2).cut(119)},
        {"empty payload", DLT_RAW, v4(Bytes{}), Verdict::notExport, Family::ipv4, Bytes{}},
        // cut by the snap length
        {"payload one byte short", DLT_EN10MB, v4Frame, Verdict::snapCut, Family::ipv4, kV5,
         v4Frame.size() - 1},
        {"inside the Ethernet header", DLT_EN10MB, v4Frame, Verdict::snapCut, Family::ipv4, kV5,
         13},
        {"inside the IPv4 header", DLT_EN10MB, v4Frame, Verdict::snapCut, Family::ipv4, kV5,
         14 + 10},
        {"inside the UDP header", DLT_EN10MB, v4Frame, Verdict::snapCut, Family::ipv4, kV5,
         14 + 20 + 7},
        {"inside a VLAN tag", DLT_EN10MB, ethernet(kIpv4, v4(), {{0x8100, 10}}), Verdict::snapCut,
         Family::ipv4, kV5, 16},
        {"inside the SLL2 header", DLT_LINUX_SLL2, sll2(kIpv4, v4()), Verdict::snapCut,
         Family::ipv4, kV5, 10},
        {"inside an IPv6 extension header", DLT_RAW, v6Options, Verdict::snapCut, Family::ipv6, kV5,
         41},
        // bad headers
        {"frame shorter than its Ethernet header", DLT_EN10MB, Bytes(10, 0), Verdict::badHeader},
        {"IPv4 header below 5 words", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.headerWords = 4; })), Verdict::badHeader},
        {"IPv4 total length below the header", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.totalLength = 19; })), Verdict::badHeader},
        {"IPv4 total length with no room for UDP", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.totalLength = 27; })), Verdict::badHeader},
        {"IPv4 total length past the packet", DLT_RAW,
         v4(kV5, ipv4With([](Ipv4Packet& p) { p.totalLength = 20 + 8 + 120 + 1; })),
         Verdict::badHeader},
        {"IPv4 type carrying version 6", DLT_EN10MB, ethernet(kIpv4, v6()), Verdict::badHeader},
        {"IPv6 type carrying version 4", DLT_EN10MB, ethernet(kIpv6, v4()), Verdict::badHeader},
        {"UDP length below its header", DLT_RAW, Ipv4Packet{}(udp(2055, 9995, kV5, 7)),
         Verdict::badHeader},
        {"UDP length past the IP payload", DLT_RAW, Ipv4Packet{}(udp(2055, 9995, kV5, 8 + 120 + 1)),
         Verdict::badHeader},
        {"IPv6 jumbogram", DLT_RAW,
         v6(kV5,
            [] {
                Ipv6Packet p;
                p.payloadLength = 0;
                return p;
            }()),
         Verdict::badHeader},
        {"IPv6 payload length past the packet", DLT_RAW,
         v6(kV5,
            [] {
                Ipv6Packet p;
                p.payloadLength = 8 + 120 + 1;
                return p;
            }()),
         Verdict::badHeader},
        {"IPv6 extension header past the packet", DLT_RAW,
         ipv6Next(60)(join(Bytes{17, 20, 0, 0, 0, 0, 0, 0}, udp(2055, 9995, kV5))),
         Verdict::badHeader},
    };
}

// Each case is walked with a fresh Datagram. The captured bytes and the original length are given
// apart, so a cut capture can be told from a bad header.
TEST(CaptureWalk, FindsTheDatagramOrTheReasonToSkip) {
    for (const WalkCase& c : walkCases()) {
        SCOPED_TRACE(c.name);
        // keep cuts the frame as a snap length would: "inside the Ethernet header" keeps 13 of its
        // 14 bytes.
        const std::span<const std::uint8_t> captured =
            std::span(c.frame).first(std::min(c.keep, c.frame.size()));
        // Defaults to the full frame's size, so a case with a smaller keep reaches walk with
        // captured shorter than original. In that state a header running past the captured bytes
        // is snapCut, while the same shortness with nothing cut is badHeader.
        const auto original =
            c.originalLength != 0 ? c.originalLength : static_cast<std::uint32_t>(c.frame.size());
        Datagram d;
        ASSERT_EQ(walk(c.linkType, captured, original, d), c.verdict);
        // Only these two verdicts promise a filled Datagram: notExport still carries the UDP
        // endpoints and payload, since it is the payload's content that fails, not the headers.
        if (c.verdict != Verdict::datagram && c.verdict != Verdict::notExport) {
            continue;
        }
        // Default-built packets hold the same addresses the frames were made with, so they give
        // the expected values.
        const Ipv4Packet ip4;
        const Ipv6Packet ip6;
        if (c.family == Family::ipv4) {
            EXPECT_EQ(d.source, Address::v4(ip4.source));
            EXPECT_EQ(d.destination, Address::v4(ip4.destination));
        } else {
            EXPECT_EQ(d.source, Address::v6(ip6.source));
            EXPECT_EQ(d.destination, Address::v6(ip6.destination));
        }
        EXPECT_EQ(d.sourcePort, 2055);
        EXPECT_EQ(d.destinationPort, 9995);
        // Compared by content; for the padding cases this shows the 6 trailing 0xee bytes are left
        // out of the payload.
        EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), c.payload);
        // The payload is a view into the captured bytes, not a copy.
        EXPECT_TRUE(c.payload.empty() ||
                    (d.payload.data() >= captured.data() &&
                     d.payload.data() + d.payload.size() <= captured.data() + captured.size()));
    }
}

// What a walk found, from a child process that gets 10 seconds: a walk that never ends fails the
// test there instead of hanging it.
struct BoundedWalk {
    // True only when the child wrote at least one byte and then closed the pipe; the other fields
    // are meaningful only then.
    bool ended = false;
    // A placeholder until a verdict is read from the child.
    Verdict verdict = Verdict::badHeader;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    Bytes payload;
};

// Runs walk in a forked child, so an endless loop is killed after 10 seconds rather than stalling
// the run. The child sends back the verdict byte, both ports as big-endian 16-bit words and the
// payload, and the parent decodes them.
BoundedWalk walkWithin10Seconds(int linkType, const Bytes& frame) {
    int fds[2];
    // A failed pipe is recorded as a test failure and an empty result, whose ended is false.
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    // The child shares nothing with the parent after the fork, so its results must cross the pipe.
    const pid_t child = fork();
    if (child == 0) {
        // The child only writes, so it closes its copy of the read end.
        close(fds[0]);
        Datagram d;
        const Verdict v = walk(linkType, frame, static_cast<std::uint32_t>(frame.size()), d);
        // The layout the parent decodes: byte 0 the verdict, bytes 1 to 4 the two ports, then the
        // payload; a kV5 datagram gives 5 + 120 = 125 bytes.
        Bytes out{static_cast<std::uint8_t>(v)};
        test::appendBe16(out, d.sourcePort);
        test::appendBe16(out, d.destinationPort);
        out.insert(out.end(), d.payload.begin(), d.payload.end());
        std::size_t at = 0;
        // write may take fewer bytes than asked, so the loop resumes at the first unsent byte.
        while (at < out.size()) {
            const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) {
                // _exit rather than exit, so the child runs none of the parent's atexit handlers
                // or test-framework teardown.
                _exit(1);
            }
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    // The parent must close its write end, or read never sees end-of-file after the child exits
    // and each walk would wait out the full 10 seconds.
    close(fds[1]);
    BoundedWalk result;
    Bytes got;
    // One deadline for the whole exchange, so the time left shrinks with each read instead of
    // restarting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        // No time left, a poll timeout or a poll error all count as a hung walk: the child is
        // killed and ended stays false.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        std::uint8_t buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // End-of-file or a read error stops the loop; a child that exited without writing anything
        // counts as not ended.
        if (n <= 0) {
            result.ended = !got.empty();
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    close(fds[0]);
    // Reaps the child whether it exited or was killed, so no zombie remains.
    waitpid(child, nullptr, 0);
    if (result.ended) {
        result.verdict = static_cast<Verdict>(got[0]);
        // Rebuilds each port from its two big-endian bytes, so 0x08 then 0x07 gives 2055.
        result.sourcePort = static_cast<std::uint16_t>(got[1] << 8 | got[2]);
        result.destinationPort = static_cast<std::uint16_t>(got[3] << 8 | got[4]);
        result.payload.assign(got.begin() + 5, got.end());
    }
    return result;
}

TEST(CaptureWalk, PassesExtensionHeadersOfLengthByteZeroAndEnds) {
    // Each header of length byte 0 is 8 bytes long: taken as 0 bytes, the walk reads the same
    // header again (for ever when it names another extension header); taken otherwise, UDP is
    // looked for in the wrong place.
    struct Case {
        const char* name;
        Bytes frame;
        Bytes payload;
    };
    // Per the case names, extension(next, n) is a header naming next with length byte n, and its
    // length is (n + 1) × 8 bytes; so extension(60, 1) is the 16-byte hop-by-hop naming
    // destination options.
    const Case cases[] = {
        {"hop-by-hop, then UDP", ipv6Next(0)(join(extension(17), udp(2055, 9995, kV5))), kV5},
        {"hop-by-hop, destination options, then UDP",
         ipv6Next(0)(join(join(extension(60), extension(17)), udp(2055, 9995, kV5))), kV5},
        {"hop-by-hop of 16 bytes, then destination options of 8, then UDP",
         ipv6Next(0)(join(join(extension(60, 1), extension(17)), udp(2055, 9995, kV9))), kV9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each frame is raw IP, so the walk starts at the IPv6 header.
        const BoundedWalk w = walkWithin10Seconds(DLT_RAW, c.frame);
        // ASSERT ends this case on a hang, since the other fields are unset then.
        ASSERT_TRUE(w.ended) << "the walk did not end";
        EXPECT_EQ(w.verdict, Verdict::datagram);
        EXPECT_EQ(w.sourcePort, 2055);
        EXPECT_EQ(w.destinationPort, 9995);
        EXPECT_EQ(w.payload, c.payload);
    }
}

// One Datagram is reused across two walks. After a valid UDP frame, a TCP frame must leave no
// payload or ports behind, so stale fields are never read as the new frame's. 148 is the full
// frame, 20 + 8 + 120.
TEST(CaptureWalk, ForgetsTheDatagramOfAnEarlierFrame) {
    Datagram d;
    ASSERT_EQ(walk(DLT_RAW, v4(), 148, d), Verdict::datagram);
    const Bytes tcp = v4(kV5, ipv4With([](Ipv4Packet& p) { p.protocol = 6; }));
    ASSERT_EQ(walk(DLT_RAW, tcp, 148, d), Verdict::notUdp);
    EXPECT_TRUE(d.payload.empty());
    EXPECT_EQ(d.sourcePort, 0);
}

// A payload and whether isExportDatagram should accept it.
struct ExportCase {
    const char* name;
    Bytes payload;
    bool isExport;
};

// The byte counts follow each version's header and record sizes. Version 1 has 16 header bytes and
// 48 per record, so 24 records make 1168 and cut(1167) is one byte short. Version 5 has a 24-byte
// header, so cut(23) cuts into it.
TEST(CaptureExportDatagram, NeedsItsHeaderAndEveryRecordItsCountAnnounces) {
    // A version 9 header announcing no records, the least that version needs here.
    const Bytes v9Header = V9Builder().count(0).bytes();
    // The count cases pad the payload well past what the count needs. So a count above 30 for
    // version 5, 27 for version 7 or 35 for scheme 14 of version 8 is refused even with the bytes
    // present.
    const std::vector<ExportCase> cases = {
        {"version 1, 24 records", ClassicBuilder(1, 24), true},
        {"version 1, 24 records, one byte short", ClassicBuilder(1, 24).cut(1167), false},
        {"version 5, no records", ClassicBuilder(5, 0), true},
        {"version 5, header one byte short", ClassicBuilder(5, 0).cut(23), false},
        {"version 5, 30 records", ClassicBuilder(5, 30), true},
        {"version 5, count 31", ClassicBuilder(5, 30).count(31).padTo(1600), false},
        {"version 7, 27 records", ClassicBuilder(7, 27), true},
        {"version 7, count 28", ClassicBuilder(7, 27).count(28).padTo(1600), false},
        {"version 8 AS, 51 records sent as 1468 bytes", ClassicBuilder(8, 51, 1).padTo(1468), true},
        {"version 8 DESTONLY, 45 records", ClassicBuilder(8, 45, 6), true},
        {"version 8 DESTONLY, one byte short", ClassicBuilder(8, 45, 6).cut(1467), false},
        {"version 8 PREPORTPROTOCOL, count 36", ClassicBuilder(8, 35, 14).count(36).padTo(1500),
         false},
        {"version 8, scheme 0", ClassicBuilder(8, 0, 0), false},
        {"version 8, scheme 15", ClassicBuilder(8, 0, 15), false},
        {"version 9, header only", v9Header, true},
        {"version 9, one byte short of its header", Bytes(v9Header.begin(), v9Header.end() - 1),
         false},
        {"version 2", Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"version 10", join(Bytes{0, 10}, Bytes(40, 0)), false},
        {"one byte", Bytes{0}, false},
        {"nothing", Bytes{}, false},
    };
    // The name goes into the failure message, so each failing case is named.
    for (const ExportCase& c : cases) {
        EXPECT_EQ(isExportDatagram(c.payload), c.isExport) << c.name;
    }
}

// addressText returns a character buffer read through data(). The last check uses an IPv6 address
// with no zero group to shorten: its text is the longest form, 39 characters, and the buffer must
// hold it whole.
TEST(CaptureAddressText, PrintsEitherFamily) {
    EXPECT_EQ(std::string(addressText(Address::v4(Ipv4Packet{}.source)).data()), "192.0.2.1");
    EXPECT_EQ(std::string(addressText(Address::v6(Ipv6Packet{}.destination)).data()),
              "2001:db8::a0b");
    std::array<std::uint8_t, 16> longest;
    longest.fill(0xfe);
    EXPECT_EQ(std::string(addressText(Address::v6(longest)).data()),
              "fefe:fefe:fefe:fefe:fefe:fefe:fefe:fefe");
}

}  // namespace
}  // namespace tallyx::capture
