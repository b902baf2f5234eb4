// One packet entry: a buffer with 36 bytes of header room before the received message, and the
// arrival details that the header carries to the collector.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <span>

#include "ingestd/Buffer.hpp"

namespace ingestd {

// The header in front of every packet on the collector link; multi-byte fields big-endian.
namespace header {
inline constexpr int kAddressPrefix = 0;   // 12 bytes: ten 0x00, then 0xFF 0xFF
inline constexpr int kAddress = 12;        // 4 bytes, the exporter's IPv4 address
inline constexpr int kLocalPort = 16;      // 4 bytes, signed
inline constexpr int kStreamId = 20;       // 4 bytes, signed
inline constexpr int kTimestamp = 24;      // 8 bytes, milliseconds since 1970 UTC
inline constexpr int kPayloadLength = 32;  // 4 bytes, signed
inline constexpr int kSize = 36;
}  // namespace header

class PacketMsg {
  public:
    // With the address bytes, the IPv4-mapped IPv6 address ::ffff:a.b.c.d of the exporter.
    static constexpr std::uint8_t ipv4MappedAddressPrefix_[12] = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xFF, 0xFF};

    // A buffer of maxPacketSize + 36 bytes (the process ends when that is no storage size).
    explicit PacketMsg(int maxPacketSize);

    Buffer& getBuffer() { return buffer_; }
    const Buffer& getBuffer() const { return buffer_; }

    void setLocalPort(int port) { localPort_ = port; }
    void setStreamId(int id) { streamId_ = id; }
    void setDeviceAddress(const in_addr& addr) { addr_ = addr; }
    // Now, in whole milliseconds.
    void setTimestamp();
    void setTimestamp(std::uint64_t millis) { timestampMillis_ = millis; }

    int localPort() const { return localPort_; }
    int streamId() const { return streamId_; }
    in_addr deviceAddress() const { return addr_; }
    std::uint64_t timestampMillis() const { return timestampMillis_; }

    // Writes the header into offsets 0 to 35; the position ends at 36, the limit is unchanged.
    void buildHeader();
    // The buffer's clear(), and every arrival detail back to 0.
    void clear();

  private:
    Buffer buffer_;
    std::int32_t localPort_ = 0;
    std::int32_t streamId_ = 0;
    in_addr addr_{};
    std::uint64_t timestampMillis_ = 0;
};

// Seconds * 1000 + microseconds / 1000, in 64 bits.
std::uint64_t millisSinceEpoch(const timeval& tv);

// The header as the collector reads it.
struct PacketHeader {
    bool prefixValid = false;  // the 12 address prefix bytes are the IPv4-mapped prefix
    in_addr address{};
    std::int32_t localPort = 0;
    std::int32_t streamId = 0;
    std::uint64_t timestampMillis = 0;
    std::int32_t payloadLength = 0;
};

// Reads a header from the first 36 bytes; nothing when fewer are given.
std::optional<PacketHeader> decodePacketHeader(std::span<const std::uint8_t> bytes);

}  // namespace ingestd
