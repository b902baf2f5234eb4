// Packet entries and the header that goes in front of every packet on the collector link.
#include "ingestd/PacketMsg.hpp"

namespace tallyx::ingestd {
namespace {

int bufferCapacity(int maxPacketSize) {
    const std::int64_t capacity = std::int64_t{maxPacketSize} + PacketMsg::kHeaderRoom;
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
    std::array<std::uint8_t, kLinkHeaderSize> header;
    encodeLinkHeader(header, {.address = addr_,
                              .localPort = localPort_,
                              .streamId = streamId_,
                              .timestampMillis = timestampMillis_,
                              .payloadLength = buffer_.limit() - kHeaderRoom});
    buffer_.position(0);
    buffer_.put(header.data(), header.size());
}

void PacketMsg::clear() {
    buffer_.clear();
    localPort_ = 0;
    streamId_ = 0;
    addr_ = IpAddress{};
    timestampMillis_ = 0;
}

std::uint64_t millisSinceEpoch(const timeval& tv) {
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
           static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

}  // namespace tallyx::ingestd
