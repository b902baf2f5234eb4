// Writing received datagrams into a pcap file, each behind a synthetic Ethernet, IP (version 4 or
// 6, the exporter's) and UDP header, so that capture analysers open it and the player replays it
// at its original timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tallyx/ip_address.hpp"

struct pcap;         // libpcap's handle, pcap_t
struct pcap_dumper;  // libpcap's file writer, pcap_dumper_t

namespace tallyx::capture {

// An address as a frame carries it, of either family; four bytes make an IPv4 address.
struct FrameAddress {
    IpAddress address;

    FrameAddress() = default;
    FrameAddress(const IpAddress& a) : address(a) {}
    FrameAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
};

// One datagram as the recorder received it.
struct ReceivedDatagram {
    FrameAddress exporter{};  // its family is the frame's
    std::uint16_t exporterPort = 0;
    // The address the datagram was received on, of the exporter's family; an unspecified address
    // (0.0.0.0 or ::, the addresses the recorder binds) when the caller does not know it.
    FrameAddress local{};
    std::uint16_t localPort = 0;
    // The kernel's arrival time in nanoseconds since 1970-01-01 00:00:00 UTC.
    std::int64_t arrivalNs = 0;
    std::span<const std::uint8_t> payload;
};

// The synthetic headers. MAC addresses are locally administered: 02:00 followed by the IPv4
// address of their side, or the last four bytes of its IPv6 address (the exporter's as source,
// the local address as destination), so every exporter shows its own. The IPv4 header carries no
// options, don't-fragment set, TTL 64, and an identification that counts the writer's datagrams
// from 1 (to 0 after 65535); the IPv6 header no extension headers, traffic class and flow label
// 0, hop limit 64.
inline constexpr std::size_t kFrameHeaderBytes = 14 + 20 + 8;
inline constexpr std::size_t kIpv6FrameHeaderBytes = 14 + 40 + 8;
inline constexpr std::uint8_t kTtl = 64;
// The largest payload an IPv4 UDP datagram carries: 65535 less the IPv4 and UDP headers.
inline constexpr std::size_t kMaxPayload = 65535 - 20 - 8;
// The largest payload an IPv6 UDP datagram carries without jumbograms: 65535 less the UDP header.
inline constexpr std::size_t kMaxIpv6Payload = 65535 - 8;

// The frame of one datagram: the headers of the exporter's family (kFrameHeaderBytes or
// kIpv6FrameHeaderBytes), the IPv4 header and the UDP checksums filled in, then the payload.
// `out` must hold the headers and the payload (at most kMaxPayload or kMaxIpv6Payload), and the
// local address must be of the exporter's family or unspecified. Returns the frame's length.
std::size_t buildFrame(const ReceivedDatagram& d, std::uint16_t identification,
                       std::span<std::uint8_t> out);

// A pcap file (not pcapng) with nanosecond time stamps and the Ethernet link type, written
// through libpcap's dump functions.
class Writer {
  public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the file, or empties an existing one ("-" is standard output). False with error()
    // when it cannot be opened. A writer already open is closed first.
    bool open(const char* path);
    // Appends one datagram. False with error() when the payload is longer than its family's
    // largest, the local address is of the other family, the arrival time lies before 1970, or
    // the stream reports a write error; after a write error every later write is refused with the
    // same error().
    bool write(const ReceivedDatagram& d);
    // Flushes and closes the file. False with error() when the flush fails, or when a write
    // failed earlier (error() then still tells that failure); the file is closed either way.
    bool close();

    const char* error() const { return error_.data(); }

  private:
    struct Closer {
        void operator()(pcap* p) const;
        void operator()(pcap_dumper* d) const;
    };
    void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::unique_ptr<pcap, Closer> pcap_;
    std::unique_ptr<pcap_dumper, Closer> dumper_;
    std::vector<std::uint8_t> frame_;
    std::uint16_t identification_ = 0;
    bool writeFailed_ = false;  // the stream failed; error() tells how
    std::array<char, 256> error_{};
};

}  // namespace tallyx::capture
