// Version 9 flowsets and packets: a flowset collects encodings behind its header and pads itself
// to a multiple of 4 bytes; a packet collects flowsets behind the packet header, never grows past
// 1472 bytes, and goes out as one datagram or into a file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pktsynth/v9/byte_stream.hpp"
#include "pktsynth/v9/templates.hpp"

// Sequence number of the next version 9 packet; 0 when the program starts.
extern std::uint32_t v9PackageSequence;

class FlowSetBase {
  public:
    explicit FlowSetBase(std::uint16_t id) : flowSetId(id) {}
    virtual ~FlowSetBase() = default;
    FlowSetBase(const FlowSetBase&) = delete;
    FlowSetBase& operator=(const FlowSetBase&) = delete;

    static std::uint16_t headerSize() { return tallyx::v9::kFlowsetHeaderSize; }

    // Appends the whole flowset: id, length, the items in the order added, zero padding. The
    // flowset stays as it was, so a second call appends the same bytes again.
    void getBytes(ByteStream& out) const;
    // Objects added so far.
    std::size_t itemCount() const { return itemCount_; }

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
    DataTemplateFlowSet() : FlowSetBase(tallyx::v9::kTemplateFlowsetId) {}
};

class OptionTemplateFlowSet : public FlowSetBase {
  public:
    OptionTemplateFlowSet() : FlowSetBase(tallyx::v9::kOptionTemplateFlowsetId) {}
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
    static constexpr const char* kCapacityExceeded = "internal error, v9 packet capacity exceeded";

    V9Packet();
    V9Packet(const V9Packet&) = delete;
    V9Packet& operator=(const V9Packet&) = delete;

    // Bytes of the packet so far: the 20-byte header and every flowset added.
    std::size_t size() const { return bytes_.size(); }
    // Room left below 1472 bytes.
    int capacity() const {
        return static_cast<int>(tallyx::v9::kMaxPacket) - static_cast<int>(size());
    }
    std::size_t flowSetCount() const { return flowSets_; }

    // Adds the flowset; false, with the packet left as it was, when it would pass 1472 bytes.
    bool add(const FlowSetBase& fs);
    // Adds the flowset, or ends the program with the capacity message.
    friend V9Packet& operator<<(V9Packet& p, const FlowSetBase& fs);

    // Fills in the header, taking the next sequence number, and writes the packet to file when
    // one is given, else sends it on sock to DestAddr; a failed send ends the program.
    void send(int sock, std::FILE* file);

  private:
    ByteStream bytes_;  // starts with room for the header, which send() fills in
    std::uint16_t flowSets_ = 0;
};
