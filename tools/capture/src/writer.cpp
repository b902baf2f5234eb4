// Datagrams into a pcap file behind synthetic Ethernet, IPv4 or IPv6, and UDP headers.
#include "tallyx/capture/writer.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tallyx/bytes.hpp"

namespace tallyx::capture {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86dd;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint16_t kDontFragment = 0x4000;
// libpcap's largest snap length: every frame the writer makes is kept whole.
constexpr int kSnapLength = 262144;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The ones' complement sum of 16-bit big-endian words (an odd last byte padded with zero), folded
// and not yet complemented.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += be16(bytes.data() + i);
    }
    if (i < bytes.size()) {
        sum += std::uint32_t{bytes[i]} << 8;
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

// 02:00 and the address's last four bytes (an IPv4 address's only four).
void putMac(std::uint8_t* p, const IpAddress& address) {
    p[0] = 0x02;  // locally administered, unicast
    p[1] = 0x00;
    const std::size_t size = address.isV4() ? 4 : 16;
    std::memcpy(p + 2, address.bytes.data() + size - 4, 4);
}

bool isUnspecified(const IpAddress& a) {
    return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The local address in the exporter's family: an unspecified one of the other family is that
// family's unspecified address.
std::optional<IpAddress> localOf(const ReceivedDatagram& d) {
    const IpAddress& exporter = d.exporter.address;
    const IpAddress& local = d.local.address;
    if (local.family == exporter.family) {
        return local;
    }
    if (isUnspecified(local)) {
        return IpAddress{exporter.family, {}};
    }
    return std::nullopt;
}

// The IPv4 header; returns where the UDP header goes.
std::uint8_t* putIpv4(std::uint8_t* ip, const IpAddress& from, const IpAddress& to,
                      std::size_t udpLength, std::uint16_t identification) {
    ip[0] = 0x45;  // version 4, five words of header
    ip[1] = 0;
    putBe16(ip + 2, static_cast<std::uint16_t>(kIpv4Header + udpLength));
    putBe16(ip + 4, identification);
    putBe16(ip + 6, kDontFragment);
    ip[8] = kTtl;
    ip[9] = kUdp;
    putBe16(ip + 10, 0);
    std::memcpy(ip + 12, from.bytes.data(), 4);
    std::memcpy(ip + 16, to.bytes.data(), 4);
    putBe16(ip + 10, static_cast<std::uint16_t>(
                         ~onesComplementSum(std::span<const std::uint8_t>(ip, kIpv4Header))));
    return ip + kIpv4Header;
}

// The IPv6 header; returns where the UDP header goes.
std::uint8_t* putIpv6(std::uint8_t* ip, const IpAddress& from, const IpAddress& to,
                      std::size_t udpLength) {
    ip[0] = 0x60;  // version 6, traffic class and flow label 0
    ip[1] = ip[2] = ip[3] = 0;
    putBe16(ip + 4, static_cast<std::uint16_t>(udpLength));
    ip[6] = kUdp;
    ip[7] = kTtl;
    std::memcpy(ip + 8, from.bytes.data(), 16);
    std::memcpy(ip + 24, to.bytes.data(), 16);
    return ip + kIpv6Header;
}

}  // namespace

FrameAddress::FrameAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
    : address(IpAddress::v4(std::array<std::uint8_t, 4>{a, b, c, d})) {}

std::size_t buildFrame(const ReceivedDatagram& d, std::uint16_t identification,
                       std::span<std::uint8_t> out) {
    const IpAddress& exporter = d.exporter.address;
    const IpAddress local = localOf(d).value_or(IpAddress{exporter.family, {}});
    const bool v4 = exporter.isV4();
    const std::size_t udpLength = kUdpHeader + d.payload.size();
    std::uint8_t* eth = out.data();
    putMac(eth, local);
    putMac(eth + 6, exporter);
    putBe16(eth + 12, v4 ? kEtherIpv4 : kEtherIpv6);

    std::uint8_t* ip = eth + kEthernetHeader;
    std::uint8_t* udp = v4 ? putIpv4(ip, exporter, local, udpLength, identification)
                           : putIpv6(ip, exporter, local, udpLength);
    const std::size_t addressBytes = v4 ? 4 : 16;
    putBe16(udp, d.exporterPort);
    putBe16(udp + 2, d.localPort);
    putBe16(udp + 4, static_cast<std::uint16_t>(udpLength));
    putBe16(udp + 6, 0);
    if (!d.payload.empty()) {
        std::memcpy(udp + kUdpHeader, d.payload.data(), d.payload.size());
    }
    // The pseudo-header: both addresses, the protocol and the UDP length (in 32 bits for IPv6,
    // whose upper half is zero here).
    std::uint32_t sum =
        onesComplementSum(std::span<const std::uint8_t>(v4 ? ip + 12 : ip + 8, 2 * addressBytes));
    sum += kUdp + static_cast<std::uint32_t>(udpLength);
    sum = onesComplementSum(std::span<const std::uint8_t>(udp, udpLength), sum);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    // A computed 0 goes out as all ones: 0 would say that the sender computed none.
    putBe16(udp + 6, checksum == 0 ? 0xffff : checksum);
    return static_cast<std::size_t>(udp - eth) + udpLength;
}

void Writer::Closer::operator()(pcap* p) const {
    pcap_close(p);
}
void Writer::Closer::operator()(pcap_dumper* d) const {
    pcap_dump_close(d);
}

Writer::Writer() = default;
Writer::~Writer() = default;

void Writer::setError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_.data(), error_.size(), format, args);
    va_end(args);
}

bool Writer::open(const char* path) {
    dumper_.reset();
    pcap_.reset(
        pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLength, PCAP_TSTAMP_PRECISION_NANO));
    if (!pcap_) {
        setError("%s: cannot set up the capture writer", path);
        return false;
    }
    dumper_.reset(pcap_dump_open(pcap_.get(), path));
    if (!dumper_) {
        setError("%s", pcap_geterr(pcap_.get()));
        pcap_.reset();
        return false;
    }
    frame_.resize(kIpv6FrameHeaderBytes + kMaxIpv6Payload);
    identification_ = 0;
    writeFailed_ = false;
    return true;
}

bool Writer::write(const ReceivedDatagram& d) {
    if (!dumper_) {
        setError("no capture open for writing");
        return false;
    }
    if (writeFailed_) {
        return false;
    }
    const bool v4 = d.exporter.address.isV4();
    if (d.payload.size() > (v4 ? kMaxPayload : kMaxIpv6Payload)) {
        setError("a datagram of %zu bytes does not fit an %s UDP datagram", d.payload.size(),
                 v4 ? "IPv4" : "IPv6");
        return false;
    }
    if (!localOf(d)) {
        setError("a local address of the other family than the exporter's");
        return false;
    }
    if (d.arrivalNs < 0) {
        setError("an arrival time before 1970 does not fit a capture");
        return false;
    }
    ++identification_;
    const std::size_t length = buildFrame(d, identification_, frame_);
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(d.arrivalNs / kNanosPerSecond);
    // A writer of nanosecond precision takes nanoseconds in the microsecond field.
    header.ts.tv_usec = static_cast<suseconds_t>(d.arrivalNs % kNanosPerSecond);
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &header, frame_.data());
    if (std::ferror(pcap_dump_file(dumper_.get())) != 0) {
        setError("write failed: %s", std::strerror(errno));
        writeFailed_ = true;
        return false;
    }
    return true;
}

bool Writer::close() {
    if (!dumper_) {
        return true;
    }
    // After a failed write the stream keeps its error mark while its buffer is gone: a flush
    // then fails without a cause of its own, and the first failure is the one to tell.
    bool ok = !writeFailed_;
    errno = 0;
    if (ok &&
        (pcap_dump_flush(dumper_.get()) != 0 || std::ferror(pcap_dump_file(dumper_.get())) != 0)) {
        setError("write failed: %s", std::strerror(errno != 0 ? errno : EIO));
        ok = false;
    }
    dumper_.reset();
    pcap_.reset();
    return ok;
}

}  // namespace tallyx::capture
