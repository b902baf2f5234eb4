// One packet entry: a buffer with room for the collector link's packet header before the received
// message, and the arrival details that the header carries to the collector.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ingestd/Buffer.hpp"
#include "tallyx/collector_link.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::ingestd {

class PacketMsg {
  public:
    // The header is written here, in front of the message received behind it.
    static constexpr int kHeaderRoom = static_cast<int>(kLinkHeaderSize);

    // A buffer of maxPacketSize + 36 bytes (the process ends when that is no storage size).
    explicit PacketMsg(int maxPacketSize);

    Buffer& getBuffer() { return buffer_; }
    const Buffer& getBuffer() const { return buffer_; }

    void setLocalPort(int port) { localPort_ = port; }
    void setStreamId(int id) { streamId_ = id; }
    // The exporter: an IPv6 address goes into the header whole, an IPv4 one as ::ffff:a.b.c.d.
    void setDeviceAddress(const IpAddress& addr) { addr_ = addr; }
    // Now, in whole milliseconds.
    void setTimestamp();
    void setTimestamp(std::uint64_t millis) { timestampMillis_ = millis; }

    int localPort() const { return localPort_; }
    int streamId() const { return streamId_; }
    const IpAddress& deviceAddress() const { return addr_; }
    std::uint64_t timestampMillis() const { return timestampMillis_; }

    // Writes the header into offsets 0 to 35; the position ends at 36, the limit is unchanged.
    void buildHeader();
    // The buffer's clear(), and every arrival detail back to 0.
    void clear();

  private:
    Buffer buffer_;
    std::int32_t localPort_ = 0;
    std::int32_t streamId_ = 0;
    IpAddress addr_;
    std::uint64_t timestampMillis_ = 0;
};

// Seconds * 1000 + microseconds / 1000, in 64 bits.
std::uint64_t millisSinceEpoch(const timeval& tv);

}  // namespace tallyx::ingestd
