// Version 9 packet and flowset headers and the bounded flowset walk.
#include "tallyx/v9.hpp"

#include "tallyx/bytes.hpp"

namespace tallyx::v9 {

// Fields sit at fixed offsets 0 to 16, all big-endian. A packet that is too short returns false
// and leaves out untouched.
bool readHeader(std::span<const std::uint8_t> packet, PacketHeader& out) {
    if (packet.size() < kHeaderSize) {
        return false;
    }
    const std::uint8_t* p = packet.data();
    out.version = be16(p);
    out.count = be16(p + 2);
    out.sysUptime = be32(p + 4);
    out.unixSecs = be32(p + 8);
    out.sequence = be32(p + 12);
    out.sourceId = be32(p + 16);
    return true;
}

void writeHeader(std::uint8_t* out, const PacketHeader& h) {
    putBe16(out, h.version);
    putBe16(out + 2, h.count);
    putBe32(out + 4, h.sysUptime);
    putBe32(out + 8, h.unixSecs);
    putBe32(out + 12, h.sequence);
    putBe32(out + 16, h.sourceId);
}

void writeFlowsetHeader(std::uint8_t* out, std::uint16_t id, std::uint16_t length) {
    putBe16(out, id);
    putBe16(out + 2, length);
}

// The header's count bounds how many flowsets the walk will visit. A packet too short for a header
// ends the walk before its first step.
FlowsetWalker::FlowsetWalker(std::span<const std::uint8_t> packet) : packet_(packet) {
    PacketHeader h;
    if (!readHeader(packet, h)) {
        end_ = WalkEnd::shortHeader;
        return;
    }
    count_ = h.count;
}

// Once ended, the walk stays ended. A template flowset needs 2 more bytes for its first template
// id. A length below 4 would never move the offset forward, so it ends the walk.
bool FlowsetWalker::next(Flowset& out) {
    if (end_ != WalkEnd::notEnded) {
        return false;
    }
    if (visited_ >= count_) {
        end_ = WalkEnd::countReached;
        return false;
    }
    const std::size_t size = packet_.size();
    if (offset_ > size || size - offset_ < kFlowsetHeaderSize) {
        end_ = WalkEnd::cutFlowset;
        return false;
    }
    const std::uint8_t* p = packet_.data() + offset_;
    const std::uint16_t id = be16(p);
    const std::uint16_t length = be16(p + 2);
    const bool isTemplate = id == kTemplateFlowsetId || id == kOptionTemplateFlowsetId;
    if (isTemplate && size - offset_ < kFlowsetHeaderSize + 2) {
        end_ = WalkEnd::cutFlowset;
        return false;
    }
    if (length < kFlowsetHeaderSize) {
        end_ = WalkEnd::lengthBelowFour;
        return false;
    }
    out.offset = offset_;
    out.id = id;
    out.length = length;
    out.firstTemplateId = isTemplate ? be16(p + kFlowsetHeaderSize) : 0;
    // A flowset that claims more than the packet holds gets a body clipped to the packet and
    // complete false. The offset still advances by the claimed length, so the next call ends as
    // cutFlowset: with a packet of 100, offset 90 and length 20, the body is 16 bytes and the
    // offset becomes 110.
    out.complete = length <= size - offset_;
    const std::size_t inside = (out.complete ? length : size - offset_) - kFlowsetHeaderSize;
    out.body = packet_.subspan(offset_ + kFlowsetHeaderSize, inside);
    offset_ += length;
    ++visited_;
    return true;
}

}  // namespace tallyx::v9
