// Flowsets and packets of version 9: padding, the size limit, the header, the way out.
#include "pktsynth/v9/flowsets.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pktsynth/run_state.hpp"

std::uint32_t v9PackageSequence = 0;

void FlowSetBase::getBytes(ByteStream& out) const {
    // The length field is 16 bits wide; a flowset that big never fits a packet anyway.
    const auto length = static_cast<std::uint16_t>(headerSize() + body_.size());
    const std::size_t pad = tallyx::v9::padding(length);
    tallyx::v9::writeFlowsetHeader(out.extend(headerSize()), flowSetId,
                                   static_cast<std::uint16_t>(length + pad));
    out.append(body_.bytes());
    out.zeros(pad);
}

V9Packet::V9Packet() {
    bytes_.extend(tallyx::v9::kHeaderSize);
}

bool V9Packet::add(const FlowSetBase& fs) {
    const std::size_t before = bytes_.size();
    fs.getBytes(bytes_);
    if (bytes_.size() > tallyx::v9::kMaxPacket) {
        bytes_.truncate(before);
        return false;
    }
    ++flowSets_;
    return true;
}

V9Packet& operator<<(V9Packet& p, const FlowSetBase& fs) {
    if (!p.add(fs)) {
        failAndExit(V9Packet::kCapacityExceeded);
    }
    return p;
}

void V9Packet::send(int sock, std::FILE* file) {
    tallyx::v9::PacketHeader h;
    h.count = flowSets_;
    h.sysUptime = SysUptime;
    h.unixSecs = unix_secs;
    h.sequence = v9PackageSequence++;
    h.sourceId = source_id;
    tallyx::v9::writeHeader(bytes_.data(), h);
    if (file != nullptr) {
        // A failed write goes unnoticed: the file is a debugging aid.
        std::fwrite(bytes_.data(), 1, bytes_.size(), file);
        std::fflush(file);
        return;
    }
    if (sendto(sock, bytes_.data(), bytes_.size(), 0, reinterpret_cast<const sockaddr*>(&DestAddr),
               sizeof DestAddr) < 0) {
        failAndExit((std::string("sendto failed: ") + std::strerror(errno)).c_str());
    }
}
