// Flowsets and packets of version 9: padding, the size limit, the header, the way out.
#include "pktsynth/v9/flowsets.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallyx::pktsynth {

void FlowSetBase::getBytes(ByteStream& out) const {
    // The length field is 16 bits wide; a flowset that big never fits a packet anyway.
    const auto length = static_cast<std::uint16_t>(headerSize() + body_.size());
    const std::size_t pad = v9::padding(length);
    v9::writeFlowsetHeader(out.extend(headerSize()), flowSetId,
                           static_cast<std::uint16_t>(length + pad));
    out.append(body_);
    out.zeros(pad);
}

V9Packet::V9Packet() {
    bytes_.extend(v9::kHeaderSize);
}

bool V9Packet::add(const FlowSetBase& fs) {
    const std::size_t before = bytes_.size();
    fs.getBytes(bytes_);
    if (bytes_.size() > v9::kMaxPacket) {
        bytes_.truncate(before);
        return false;
    }
    ++flowSets_;
    return true;
}

V9Packet& operator<<(V9Packet& p, const FlowSetBase& fs) {
    if (p.stop_ != V9Packet::Stop::none) {
        return p;
    }
    if (fs.refusedFieldLength() != 0) {
        p.stop_ = V9Packet::Stop::refusedFieldLength;
        p.refusedFieldLength_ = fs.refusedFieldLength();
    } else if (!p.add(fs)) {
        p.stop_ = V9Packet::Stop::capacityExceeded;
    }
    return p;
}

Outcome V9Packet::status() const {
    switch (stop_) {
        case Stop::none:
            break;
        case Stop::capacityExceeded:
            return Outcome::error("internal error, v9 packet capacity exceeded");
        case Stop::refusedFieldLength:
            return Outcome::error("unexpected data field length: " +
                                  std::to_string(refusedFieldLength_));
    }
    return {};
}

Outcome V9Packet::send(int sock, std::FILE* file, const v9::PacketHeader& header,
                       const sockaddr_in& destination) {
    if (stop_ != Stop::none) {
        return status();
    }
    v9::PacketHeader h = header;
    h.count = flowSets_;
    v9::writeHeader(bytes_.data(), h);
    if (file != nullptr) {
        // A failed write goes unnoticed: the file is a debugging aid.
        std::fwrite(bytes_.data(), 1, bytes_.size(), file);
        std::fflush(file);
        return {};
    }
    if (sendto(sock, bytes_.data(), bytes_.size(), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
        return Outcome::error(std::string("sendto failed: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace tallyx::pktsynth
