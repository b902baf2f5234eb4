// The pcap writer: its file read back by the reader, its checksums computed apart, its headers as
// documented, its refusals and write errors.
#include "tallyx/capture/writer.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::capture {
namespace {

using tallyx::test::ClassicBuilder;
using tallyx::test::TempDir;
using test::Bytes;
using test::foldedSum;
using test::udp6Summed;
using test::udpSummed;

// 2025-12-16 10:00:00 UTC and some nanoseconds.
constexpr std::int64_t kStart = 1'765'879'200'000'000'000 + 987'654'321;

// Reads a big-endian 16-bit field, as network headers store them.
std::uint16_t field16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Puts the arguments in the order ReceivedDatagram's fields take, so each case stays one line.
ReceivedDatagram received(FrameAddress exporter, std::uint16_t port, FrameAddress local,
                          std::uint16_t localPort, std::int64_t arrivalNs, const Bytes& payload) {
    return {exporter, port, local, localPort, arrivalNs, payload};
}

// Dereferences the parse result directly; the texts passed in these tests are all valid IPv6
// literals.
Address v6(const char* text) {
    return *Address::parse(text);
}

// Seven datagrams mixing families, odd and largest payloads and arrival times a second apart are
// written and read back in order through Reader. Each frame's checksums are then recomputed with
// helpers of their own.
TEST(CaptureWriter, WritesWhatTheReaderGivesBackWithValidChecksums) {
    const Bytes v5 = ClassicBuilder(5, 7).each(classic::Field::dOctets, 1500);
    // 301 bytes is odd, so the UDP checksum must pad the last byte out to a full 16-bit word.
    const Bytes v9Odd = tallyx::test::v9Datagram(301, 0x5a);
    // The largest payload an IPv4 UDP datagram holds: 65535 - 20 - 8 = 65507, as the refusal of
    // 65508 below shows.
    const Bytes v9Largest = tallyx::test::v9Datagram(kMaxPayload, 0xa5);
    // For IPv6 the payload length counts only the UDP header and data: 65535 - 8 = 65527.
    const Bytes v9LargestOverIpv6 = tallyx::test::v9Datagram(kMaxIpv6Payload, 0x6a);
    // IPv6 exporters between IPv4 ones, with their local address or none known (::).
    const std::vector<ReceivedDatagram> written = {
        received({10, 1, 2, 3}, 50001, {}, 9995, kStart, v5),
        received({10, 1, 2, 4}, 50002, {127, 0, 0, 1}, 9995, kStart + 1, v9Odd),
        received(v6("2001:db8::7"), 50003, v6("2001:db8::1"), 9995, kStart + 2, v9Odd),
        received({192, 0, 2, 200}, 2055, {192, 0, 2, 1}, 2055, kStart + 1'000'000'001, v5),
        received(v6("2001:db8:ffff::1:2"), 2055, {}, 2055, kStart + 1'000'000'002, v5),
        received({10, 1, 2, 3}, 50001, {}, 9995, kStart + 2'000'000'000, v9Largest),
        received(v6("fe80::1"), 50001, v6("fe80::2"), 9995, kStart + 2'000'000'001,
                 v9LargestOverIpv6),
    };
    const TempDir dir;
    const std::string path = dir.file("out.pcap");
    // open must come before any write, and close must succeed before the file is complete for the
    // reader.
    Writer w;
    ASSERT_TRUE(w.open(path.c_str())) << w.error();
    for (const ReceivedDatagram& d : written) {
        ASSERT_TRUE(w.write(d)) << w.error();
    }
    ASSERT_TRUE(w.close()) << w.error();

    Reader r;
    ASSERT_TRUE(r.open(path.c_str())) << r.error();
    // Every frame is written as Ethernet, whatever the exporter's family.
    EXPECT_EQ(r.linkType(), DLT_EN10MB);
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        const ReceivedDatagram& d = written[i];
        Packet p;
        ASSERT_EQ(r.next(p), Reader::Next::packet) << r.error();
        ASSERT_EQ(p.verdict, Verdict::datagram);
        EXPECT_EQ(p.timeNs, d.arrivalNs);
        const bool v4 = d.exporter.address.isV4();
        EXPECT_EQ(p.datagram.source, d.exporter.address);
        // Where the local address's family differs from the exporter's, the destination is
        // expected back as ::, the IPv6 unspecified address.
        EXPECT_EQ(p.datagram.destination,
                  d.local.address.isV4() == v4 ? d.local.address : Address::v6(in6addr_any));
        EXPECT_EQ(p.datagram.sourcePort, d.exporterPort);
        EXPECT_EQ(p.datagram.destinationPort, d.localPort);
        EXPECT_EQ(Bytes(p.datagram.payload.begin(), p.datagram.payload.end()),
                  Bytes(d.payload.begin(), d.payload.end()));
        // kFrameHeaderBytes is 14 + 20 + 8 = 42 and kIpv6FrameHeaderBytes 14 + 40 + 8 = 62, the
        // offsets used just below.
        ASSERT_EQ(p.captured.size(),
                  (v4 ? kFrameHeaderBytes : kIpv6FrameHeaderBytes) + d.payload.size());
        // Frames are never cut: the original length equals what was captured.
        EXPECT_EQ(p.originalLength, p.captured.size());

        const std::uint8_t* ip = p.captured.data() + 14;
        const std::uint8_t* udp = ip + (v4 ? 20 : 40);
        if (v4) {
            // A ones' complement sum over an IPv4 header, including its checksum, folds to 0xffff
            // exactly when the checksum is right.
            EXPECT_EQ(foldedSum(Bytes(ip, ip + 20)), 0xffff);
        }
        // The same holds for UDP over pseudo-header, header and payload; the helpers build those
        // bytes apart from the writer.
        EXPECT_EQ(foldedSum(v4 ? udpSummed(ip, udp, 8 + d.payload.size())
                               : udp6Summed(ip, udp, 8 + d.payload.size())),
                  0xffff);
        EXPECT_NE(field16(udp + 6), 0) << "a UDP checksum of 0 says none was computed";
    }
    Packet p;
    // After the seven frames the file ends.
    EXPECT_EQ(r.next(p), Reader::Next::end);
}

// Reads the file back with libpcap itself rather than Reader, checking the magic and every header
// byte against fixed values.
TEST(CaptureWriter, WritesANanosecondPcapWithTheDocumentedHeaders) {
    const Bytes v5 = ClassicBuilder(5, 1);
    const TempDir dir;
    const std::string path = dir.file("out.pcap");
    Writer w;
    ASSERT_TRUE(w.open(path.c_str())) << w.error();
    // Three identical datagrams, so only the IP identification, 1, 2 and 3 in order, tells the
    // frames apart.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(w.write(received({10, 9, 8, 7}, 50001, {10, 0, 0, 1}, 9995, kStart, v5)));
    }
    ASSERT_TRUE(w.close()) << w.error();

    const Bytes file = tallyx::test::readFile(path);
    // A pcap file header is 24 bytes, so a shorter file has no header to check.
    ASSERT_GE(file.size(), 24u);
    // libpcap writes the magic in the machine's byte order; the nanosecond one.
    std::uint32_t magic = 0;
    std::memcpy(&magic, file.data(), sizeof magic);
    EXPECT_EQ(magic, 0xa1b23c4du);
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    ASSERT_NE(p, nullptr) << err;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h = nullptr;
    const u_char* frame = nullptr;
    for (std::uint16_t identification = 1; identification <= 3; ++identification) {
        SCOPED_TRACE(identification);
        ASSERT_EQ(pcap_next_ex(p, &h, &frame), 1);
        // The 72 in the lengths below is the payload: a version 5 header of 24 bytes and one
        // record of 48.
        const Bytes headers(frame, frame + kFrameHeaderBytes);
        const Bytes expected = {
            0x02,        0x00,
            10,          0,
            0,           1,  // destination MAC: 02:00 and the local address
            0x02,        0x00,
            10,          9,
            8,           7,     // source MAC: 02:00 and the exporter's address
            0x08,        0x00,  // IPv4
            0x45,        0x00,
            0x00,        20 + 8 + 72,  // no options, total length
            0x00,        static_cast<std::uint8_t>(identification),
            0x40,        0x00,         // don't fragment
            64,          17,           // TTL, UDP
            headers[24], headers[25],  // the header checksum (checked above)
            10,          9,
            8,           7,
            10,          0,
            0,           1,  // addresses
            0xc3,        0x51,
            0x27,        0x0b,         // ports 50001 and 9995
            0x00,        8 + 72,       // UDP length
            headers[40], headers[41],  // the UDP checksum (checked above)
        };
        EXPECT_EQ(headers, expected);
    }
    pcap_close(p);
}

// buildFrame is called directly with identification 1. The MACs are 02:00 followed by an address's
// last 4 bytes, so for IPv6 they come from each address's tail.
TEST(CaptureWriter, WritesAnIpv6ExportersFrameWithTheDocumentedHeaders) {
    const Bytes v5 = ClassicBuilder(5, 1);
    ReceivedDatagram d =
        received(v6("2001:db8::a:b0c:d0e"), 50001, v6("2001:db8::1:203:405"), 9995, kStart, v5);
    Bytes frame(kIpv6FrameHeaderBytes + v5.size());
    // buildFrame returns the bytes it wrote, here the 62 header and 72 payload bytes, filling the
    // buffer exactly.
    ASSERT_EQ(buildFrame(d, 1, frame), frame.size());
    const Bytes headers(frame.begin(), frame.begin() + kIpv6FrameHeaderBytes);
    // clang-format off
    const Bytes expected = {
        0x02, 0x00, 0x02, 0x03, 0x04, 0x05,  // destination MAC: 02:00, the local address's last 4
        0x02, 0x00, 0x0b, 0x0c, 0x0d, 0x0e,  // source MAC: 02:00, the exporter's last 4 bytes
        0x86, 0xdd,                          // IPv6
        0x60, 0x00, 0x00, 0x00,              // version 6, traffic class and flow label 0
        0x00, 8 + 72, 17, 64,                // payload length, UDP, hop limit
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,  // exporter
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,  // local
        0xc3, 0x51, 0x27, 0x0b,              // ports 50001 and 9995
        0x00, 8 + 72,                        // UDP length
        headers[60], headers[61],            // the UDP checksum (checked below)
    };
    // clang-format on
    EXPECT_EQ(headers, expected);
    // The IPv6 header starts at 14 and UDP at 14 + 40 = 54.
    EXPECT_EQ(foldedSum(udp6Summed(frame.data() + 14, frame.data() + 54, 8 + v5.size())), 0xffff);
    EXPECT_EQ(Bytes(frame.begin() + kIpv6FrameHeaderBytes, frame.end()), v5);
}

// UDP reserves a checksum of 0 for "none computed", so a sum that comes out 0 must be sent as
// 0xffff, its equal in ones' complement.
TEST(CaptureWriter, SendsAComputedZeroChecksumAsAllOnes) {
    // A payload whose last word makes the checksum come out 0.
    Bytes payload = ClassicBuilder(5, 1);
    ReceivedDatagram d = received({10, 0, 0, 1}, 1000, {10, 0, 0, 2}, 2000, kStart, payload);
    Bytes frame(kFrameHeaderBytes + payload.size());
    // This first frame gives the headers and pseudo-header the checksum is summed over.
    buildFrame(d, 1, frame);
    Bytes summed = udpSummed(frame.data() + 14, frame.data() + 34, 8 + payload.size());
    // Zeroed so the sum covers everything but the checksum itself, as the writer computes it.
    summed[12 + 6] = 0;  // the checksum field itself, after the 12 bytes of pseudo-header
    summed[12 + 7] = 0;
    const std::uint16_t sum = foldedSum(summed);
    // Chosen so the folded sum with this word in the payload reaches 0xffff, which makes the
    // checksum come out 0.
    const auto fix = static_cast<std::uint16_t>(0xffff - sum);
    payload[payload.size() - 2] = static_cast<std::uint8_t>(fix >> 8);
    payload[payload.size() - 1] = static_cast<std::uint8_t>(fix);
    d.payload = payload;
    buildFrame(d, 1, frame);
    // Bytes 40 and 41 are the UDP checksum: 14 Ethernet + 20 IPv4 + 6.
    EXPECT_EQ(field16(frame.data() + 40), 0xffff);
    // 0xffff and 0 are the same value in ones' complement, so the frame still verifies.
    EXPECT_EQ(foldedSum(udpSummed(frame.data() + 14, frame.data() + 34, 8 + payload.size())),
              0xffff);
}

// Each refusal returns false with a message and leaves the file open for later writes; only the
// last, valid datagram reaches the file.
TEST(CaptureWriter, RefusesWhatACaptureCannotHoldAndGoesOn) {
    const TempDir dir;
    const std::string path = dir.file("out.pcap");
    const Bytes v5 = ClassicBuilder(5, 1);
    const Bytes tooLong(kMaxPayload + 1, 0);
    Writer w;
    EXPECT_FALSE(w.write(received({10, 0, 0, 1}, 1, {}, 2, kStart, v5)));
    EXPECT_STREQ(w.error(), "no capture open for writing");
    ASSERT_TRUE(w.open(path.c_str())) << w.error();
    // One past the IPv4 limit: 65507 + 1 = 65508.
    EXPECT_FALSE(w.write(received({10, 0, 0, 1}, 1, {}, 2, kStart, tooLong)));
    EXPECT_STREQ(w.error(), "a datagram of 65508 bytes does not fit an IPv4 UDP datagram");
    // A negative arrival time lies before the epoch.
    EXPECT_FALSE(w.write(received({10, 0, 0, 1}, 1, {}, 2, -1, v5)));
    EXPECT_STREQ(w.error(), "an arrival time before 1970 does not fit a capture");
    EXPECT_FALSE(
        w.write(received(v6("2001:db8::7"), 1, {}, 2, kStart, Bytes(kMaxIpv6Payload + 1))));
    EXPECT_STREQ(w.error(), "a datagram of 65528 bytes does not fit an IPv6 UDP datagram");
    // An IPv6 exporter with an IPv4 local address is refused, unlike the {} local address accepted
    // elsewhere.
    EXPECT_FALSE(w.write(received(v6("2001:db8::7"), 1, {10, 0, 0, 1}, 2, kStart, v5)));
    EXPECT_STREQ(w.error(), "a local address of the other family than the exporter's");
    // 0, the epoch itself, is accepted as an arrival time.
    EXPECT_TRUE(w.write(received({10, 0, 0, 1}, 1, {}, 2, 0, v5)));
    ASSERT_TRUE(w.close()) << w.error();

    Reader r;
    ASSERT_TRUE(r.open(path.c_str())) << r.error();
    Packet p;
    ASSERT_EQ(r.next(p), Reader::Next::packet);
    // The stored time reads back as 0.
    EXPECT_EQ(p.timeNs, 0);
    EXPECT_EQ(r.next(p), Reader::Next::end);
}

// Open failures carry libpcap's message, and write failures carry the system's; once a write
// fails, the writer keeps reporting that failure.
TEST(CaptureWriter, ReportsWhereItCannotWrite) {
    // libpcap's own message for a file it cannot create.
    const std::string missing = "/nonexistent-folder/out.pcap";
    // A dead handle lets the test get libpcap's own message for the same failed open without any
    // capture.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_EQ(pcap_dump_open(dead, missing.c_str()), nullptr);
    const std::string expected = pcap_geterr(dead);
    pcap_close(dead);
    Writer w;
    EXPECT_FALSE(w.open(missing.c_str()));
    EXPECT_EQ(std::string(w.error()), expected);

    // A device that takes nothing: what the stream buffers fails at the close, a datagram larger
    // than the buffer at once.
    const Bytes v5 = ClassicBuilder(5, 1);
    ASSERT_TRUE(w.open("/dev/full")) << w.error();
    // This small datagram fits the stream's buffer, so the write succeeds and the error surfaces
    // only when close flushes.
    EXPECT_TRUE(w.write(received({10, 0, 0, 1}, 1, {}, 2, kStart, v5)));
    EXPECT_FALSE(w.close());
    EXPECT_STREQ(w.error(), "write failed: No space left on device");
    ASSERT_TRUE(w.open("/dev/full")) << w.error();
    // 20000 bytes exceed the buffer, so the write reaches the device at once and fails there.
    EXPECT_FALSE(w.write(received({10, 0, 0, 1}, 1, {}, 2, kStart, Bytes(20000, 0))));
    EXPECT_STREQ(w.error(), "write failed: No space left on device");
    // After that the writer tells the same failure, never one the stream's error mark makes up.
    EXPECT_FALSE(w.write(received({10, 0, 0, 1}, 1, {}, 2, kStart, v5)));
    EXPECT_STREQ(w.error(), "write failed: No space left on device");
    EXPECT_FALSE(w.close());
    EXPECT_STREQ(w.error(), "write failed: No space left on device");
}

}  // namespace
}  // namespace tallyx::capture
