// Version 9 flowsets and packets: a flowset collects encodings behind its header and pads itself
// to a multiple of 4 bytes; a packet collects flowsets behind the packet header, never grows past
// 1472 bytes, and goes out as one datagram or into a file.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "pktsynth/outcome.hpp"
#include "pktsynth/v9/byte_stream.hpp"
#include "pktsynth/v9/templates.hpp"

namespace tallyx::pktsynth {

class FlowSetBase {
  public:
    explicit FlowSetBase(std::uint16_t id) : flowSetId(id) {}
    virtual ~FlowSetBase() = default;
    FlowSetBase(const FlowSetBase&) = delete;
    FlowSetBase& operator=(const FlowSetBase&) = delete;

    static std::uint16_t headerSize() { return v9::kFlowsetHeaderSize; }

    // Appends the whole flowset: id, length, the items in the order added, zero padding. The
    // flowset stays as it was, so a second call appends the same bytes again.
    void getBytes(ByteStream& out) const;
    // Objects added so far.
    std::size_t itemCount() const { return itemCount_; }
    // A field length that a record added could not be written with (0: none).
    std::uint16_t refusedFieldLength() const { return body_.refusedFieldLength(); }

    // Captures w's encoding at this moment; w itself is not kept. With the static type of a final
    // class the encoding is called directly, without the virtual call per record.
    template <typename Writable>
    void add(const Writable& w) {
        w.getBytes(body_);
        ++itemCount_;
    }

    std::uint16_t flowSetId;

  private:
    // The items' encodings back to back: the same bytes as one stream per item, without a heap
    // block per record.
    ByteStream body_;
    std::size_t itemCount_ = 0;
};

class DataTemplateFlowSet : public FlowSetBase {
  public:
    DataTemplateFlowSet() : FlowSetBase(v9::kTemplateFlowsetId) {}
};

class OptionTemplateFlowSet : public FlowSetBase {
  public:
    OptionTemplateFlowSet() : FlowSetBase(v9::kOptionTemplateFlowsetId) {}
};

class V9DataFlowSet : public FlowSetBase {
  public:
    explicit V9DataFlowSet(std::uint16_t templateId) : FlowSetBase(templateId) {}
};

class OptionDataFlowSet : public FlowSetBase {
  public:
    explicit OptionDataFlowSet(std::uint16_t templateId) : FlowSetBase(templateId) {}
};

// Adds the object to the flowset (FlowSetBase::add); each flowset takes only its own kind.
inline DataTemplateFlowSet& operator<<(DataTemplateFlowSet& fs, const DataTemplate& t) {
    fs.add(t);
    return fs;
}
inline OptionTemplateFlowSet& operator<<(OptionTemplateFlowSet& fs, const OptionTemplate& t) {
    fs.add(t);
    return fs;
}
inline V9DataFlowSet& operator<<(V9DataFlowSet& fs, const V9Data& d) {
    fs.add(d);
    return fs;
}
inline OptionDataFlowSet& operator<<(OptionDataFlowSet& fs, const OptionData& d) {
    fs.add(d);
    return fs;
}

class V9Packet {
  public:
    V9Packet();
    V9Packet(const V9Packet&) = delete;
    V9Packet& operator=(const V9Packet&) = delete;

    // Bytes of the packet so far: the 20-byte header and every flowset added.
    std::size_t size() const { return bytes_.size(); }
    // Room left below 1472 bytes.
    int capacity() const { return static_cast<int>(v9::kMaxPacket) - static_cast<int>(size()); }
    std::size_t flowSetCount() const { return flowSets_; }

    // Adds the flowset; false, with the packet left as it was, when it would pass 1472 bytes.
    bool add(const FlowSetBase& fs);
    // Adds the flowset. One it cannot take (past 1472 bytes, or holding a refused field length)
    // stops the packet: it keeps that first stop, takes nothing more, and is not sent.
    friend V9Packet& operator<<(V9Packet& p, const FlowSetBase& fs);
    // Done, or the error of the packet's stop.
    Outcome status() const;

    // Fills in the header (count: the flowsets added; the rest from header) and writes the packet
    // to file when one is given, else sends it on sock to the destination. A stopped packet goes
    // nowhere and gives its stop; a failed send gives the system's reason.
    Outcome send(int sock, std::FILE* file, const v9::PacketHeader& header,
                 const sockaddr_in& destination);

  private:
    enum class Stop : std::uint8_t { none, capacityExceeded, refusedFieldLength };

    ByteStream bytes_;  // starts with room for the header, which send() fills in
    std::uint16_t flowSets_ = 0;
    Stop stop_ = Stop::none;
    std::uint16_t refusedFieldLength_ = 0;
};

}  // namespace tallyx::pktsynth
