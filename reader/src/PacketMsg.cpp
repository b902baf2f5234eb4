// Packet entries and the header that goes in front of every packet on the collector link.
#include "ingestd/PacketMsg.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "ingestd/log.hpp"
#include "tallyx/bytes.hpp"

namespace ingestd {
namespace {

int bufferCapacity(int maxPacketSize) {
    const std::int64_t capacity = std::int64_t{maxPacketSize} + header::kSize;
    // A size the buffer cannot index is storage that cannot be had.
    return capacity > INT32_MAX ? -1 : static_cast<int>(capacity);
}

}  // namespace

PacketMsg::PacketMsg(int maxPacketSize) : buffer_(bufferCapacity(maxPacketSize)) {}

void PacketMsg::setTimestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    timestampMillis_ = millisSinceEpoch(tv);
}

void PacketMsg::buildHeader() {
    static_assert(sizeof ipv4MappedAddressPrefix_ + sizeof addr_ == header::kLocalPort);
    buffer_.position(0);
    buffer_.put(ipv4MappedAddressPrefix_, sizeof ipv4MappedAddressPrefix_);
    buffer_.put(&addr_, sizeof addr_);
    buffer_.putInt(htonl(static_cast<std::uint32_t>(localPort_)));
    buffer_.putInt(htonl(static_cast<std::uint32_t>(streamId_)));
    std::uint8_t timestamp[8];
    tallyx::putBeN(timestamp, sizeof timestamp, timestampMillis_);
    std::uint64_t wireTimestamp;
    std::memcpy(&wireTimestamp, timestamp, sizeof wireTimestamp);
    buffer_.putLong(wireTimestamp);
    buffer_.putInt(htonl(static_cast<std::uint32_t>(buffer_.limit() - header::kSize)));
}

void PacketMsg::clear() {
    buffer_.clear();
    localPort_ = 0;
    streamId_ = 0;
    addr_ = in_addr{};
    timestampMillis_ = 0;
}

std::uint64_t millisSinceEpoch(const timeval& tv) {
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
           static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

std::optional<PacketHeader> decodePacketHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(header::kSize)) {
        return std::nullopt;
    }
    PacketHeader h;
    h.prefixValid =
        std::memcmp(bytes.data() + header::kAddressPrefix, PacketMsg::ipv4MappedAddressPrefix_,
                    sizeof PacketMsg::ipv4MappedAddressPrefix_) == 0;
    std::memcpy(&h.address, bytes.data() + header::kAddress, sizeof h.address);
    h.localPort = static_cast<std::int32_t>(tallyx::be32(bytes.data() + header::kLocalPort));
    h.streamId = static_cast<std::int32_t>(tallyx::be32(bytes.data() + header::kStreamId));
    h.timestampMillis = tallyx::beN(bytes.data() + header::kTimestamp, 8);
    h.payloadLength =
        static_cast<std::int32_t>(tallyx::be32(bytes.data() + header::kPayloadLength));
    return h;
}

}  // namespace ingestd
