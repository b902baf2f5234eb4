// Datagrams into a pcap file behind synthetic Ethernet, IPv4 and UDP headers.
#include "tallyx/capture/writer.hpp"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tallyx/bytes.hpp"

namespace tallyx::capture {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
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

void putMac(std::uint8_t* p, const Ipv4& address) {
    p[0] = 0x02;  // locally administered, unicast
    p[1] = 0x00;
    std::memcpy(p + 2, address.data(), address.size());
}

}  // namespace

std::size_t buildFrame(const ReceivedDatagram& d, std::uint16_t identification,
                       std::span<std::uint8_t> out) {
    const std::size_t udpLength = kUdpHeader + d.payload.size();
    const std::size_t ipLength = kIpv4Header + udpLength;
    std::uint8_t* eth = out.data();
    putMac(eth, d.local);
    putMac(eth + 6, d.exporter);
    putBe16(eth + 12, kEtherIpv4);

    std::uint8_t* ip = eth + kEthernetHeader;
    ip[0] = 0x45;  // version 4, five words of header
    ip[1] = 0;
    putBe16(ip + 2, static_cast<std::uint16_t>(ipLength));
    putBe16(ip + 4, identification);
    putBe16(ip + 6, kDontFragment);
    ip[8] = kTtl;
    ip[9] = kUdp;
    putBe16(ip + 10, 0);
    std::memcpy(ip + 12, d.exporter.data(), 4);
    std::memcpy(ip + 16, d.local.data(), 4);
    putBe16(ip + 10, static_cast<std::uint16_t>(
                         ~onesComplementSum(std::span<const std::uint8_t>(ip, kIpv4Header))));

    std::uint8_t* udp = ip + kIpv4Header;
    putBe16(udp, d.exporterPort);
    putBe16(udp + 2, d.localPort);
    putBe16(udp + 4, static_cast<std::uint16_t>(udpLength));
    putBe16(udp + 6, 0);
    if (!d.payload.empty()) {
        std::memcpy(udp + kUdpHeader, d.payload.data(), d.payload.size());
    }
    // The pseudo-header: both addresses, the protocol and the UDP length.
    std::uint32_t sum = onesComplementSum(std::span<const std::uint8_t>(ip + 12, 8));
    sum += kUdp + static_cast<std::uint32_t>(udpLength);
    sum = onesComplementSum(std::span<const std::uint8_t>(udp, udpLength), sum);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    // A computed 0 goes out as all ones: 0 would say that the sender computed none.
    putBe16(udp + 6, checksum == 0 ? 0xffff : checksum);
    return kEthernetHeader + ipLength;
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
    frame_.resize(kFrameHeaderBytes + kMaxPayload);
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
    if (d.payload.size() > kMaxPayload) {
        setError("a datagram of %zu bytes does not fit an IPv4 UDP datagram", d.payload.size());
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
