// Wire format of Tallyx version 9 export packets: the packet and flowset headers, the padding
// rule, and a bounded walk over the flowsets of a received packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tallyx::v9 {

inline constexpr std::uint16_t kVersion = 9;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kFlowsetHeaderSize = 4;
// The largest packet the generator sends, header included.
inline constexpr std::size_t kMaxPacket = 1472;

inline constexpr std::uint16_t kTemplateFlowsetId = 0;
inline constexpr std::uint16_t kOptionTemplateFlowsetId = 1;
// Ids 2 to 255 are reserved; data flowsets carry the id of their template, 256 and above.
inline constexpr std::uint16_t kMinDataFlowsetId = 256;

struct PacketHeader {
    std::uint16_t version = kVersion;
    std::uint16_t count = 0;  // flowsets in the packet, not records
    std::uint32_t sysUptime = 0;
    std::uint32_t unixSecs = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sourceId = 0;
};

// False when fewer than 20 bytes were given.
bool readHeader(std::span<const std::uint8_t> packet, PacketHeader& out);
// Writes the 20 header bytes at out.
void writeHeader(std::uint8_t* out, const PacketHeader& h);
// Writes the 4 flowset header bytes at out; length counts the header, body and padding.
void writeFlowsetHeader(std::uint8_t* out, std::uint16_t id, std::uint16_t length);

// Zero bytes that follow a flowset of headerPlusBody bytes so that its length is a multiple of 4.
constexpr std::size_t padding(std::size_t headerPlusBody) {
    return (4 - headerPlusBody % 4) % 4;
}
// The length field of a flowset whose body has this many bytes.
constexpr std::size_t flowsetLength(std::size_t bodyBytes) {
    return kFlowsetHeaderSize + bodyBytes + padding(kFlowsetHeaderSize + bodyBytes);
}

// One flowset found by the walk.
struct Flowset {
    std::size_t offset = 0;  // from the start of the packet
    std::uint16_t id = 0;
    std::uint16_t length = 0;  // as the flowset header says
    // For template (0) and option template (1) flowsets, the first template id (offset 4 of the
    // flowset); 0 for other ids.
    std::uint16_t firstTemplateId = 0;
    // Whether the whole flowset, as its length says, lies inside the packet.
    bool complete = false;
    // The bytes after the flowset header that lie inside both the flowset and the packet.
    std::span<const std::uint8_t> body;
};

// Why a walk ended.
enum class WalkEnd {
    notEnded,
    countReached,     // visited as many flowsets as the header counts
    shortHeader,      // the packet is shorter than its own header
    cutFlowset,       // a flowset header (or a first template id) lies outside the packet
    lengthBelowFour,  // a flowset length below 4 would never move on
};

// Visits at most the header's count of flowsets, starting after the packet header, and never
// reads outside the bytes it was given.
class FlowsetWalker {
  public:
    explicit FlowsetWalker(std::span<const std::uint8_t> packet);

    // The next flowset, or false when the walk has ended (see end()).
    bool next(Flowset& out);
    WalkEnd end() const { return end_; }
    std::uint16_t count() const { return count_; }
    std::size_t visited() const { return visited_; }

  private:
    std::span<const std::uint8_t> packet_;
    std::size_t offset_ = kHeaderSize;
    std::uint16_t count_ = 0;
    std::size_t visited_ = 0;
    WalkEnd end_ = WalkEnd::notEnded;
};

}  // namespace tallyx::v9
