// Version 9 flowsets and packets: a template flowset collects template records behind its header
// and pads itself to a multiple of 4 bytes; a packet collects flowsets behind the packet header in
// the caller's buffer and never grows past 1472 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pktsynth/outcome.hpp"
#include "pktsynth/v9/byte_stream.hpp"
#include "pktsynth/v9/templates.hpp"
#include "tallyx/v9.hpp"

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

    // Captures w's encoding at this moment; w itself is not kept.
    void add(const FlowSetWritable& w) { w.getBytes(body_); }

    std::uint16_t flowSetId;

  private:
    // The items' encodings back to back.
    ByteStream body_;
};

class DataTemplateFlowSet : public FlowSetBase {
  public:
    DataTemplateFlowSet() : FlowSetBase(v9::kTemplateFlowsetId) {}
};

class OptionTemplateFlowSet : public FlowSetBase {
  public:
    OptionTemplateFlowSet() : FlowSetBase(v9::kOptionTemplateFlowsetId) {}
};

// Adds the template to the flowset (FlowSetBase::add); each flowset takes only its own kind.
inline DataTemplateFlowSet& operator<<(DataTemplateFlowSet& fs, const DataTemplate& t) {
    fs.add(t);
    return fs;
}
inline OptionTemplateFlowSet& operator<<(OptionTemplateFlowSet& fs, const OptionTemplate& t) {
    fs.add(t);
    return fs;
}

class V9Packet {
  public:
    // A packet written straight into the caller's buffer, which must outlive it.
    explicit V9Packet(std::span<std::uint8_t, v9::kMaxPacket> buffer) : bytes_(buffer.data()) {}
    V9Packet(const V9Packet&) = delete;
    V9Packet& operator=(const V9Packet&) = delete;

    // Bytes of the packet so far: the 20-byte header and every flowset added.
    std::size_t size() const { return size_; }
    // Room left below 1472 bytes.
    int capacity() const { return static_cast<int>(v9::kMaxPacket) - static_cast<int>(size()); }

    // Adds a whole flowset encoded beforehand (a template flowset, the same in every packet). One
    // that would take the packet past 1472 bytes stops the packet: it keeps that first stop, takes
    // nothing more, and is not sent.
    void addEncoded(std::span<const std::uint8_t> flowset);
    // Adds a data flowset of n records of the generator (an option data flowset for an option
    // generator), written in place, the generator moving on after each record, with the same
    // stop. A field longer than 8 bytes cannot be written and stops the packet too.
    void addRecords(V9Data& records, std::int32_t n, std::uint32_t UniqueRecordCount);
    void addRecords(OptionData& records, std::int32_t n, std::uint32_t UniqueRecordCount);
    // Done, or the error of the packet's stop.
    Outcome status() const;

    // Fills in the header (count: the flowsets added; the rest from header) and gives the whole
    // packet. Only for a packet that did not stop.
    std::span<const std::uint8_t> finish(const v9::PacketHeader& header);

  private:
    enum class Stop : std::uint8_t { none, capacityExceeded, refusedFieldLength };

    // n records of the generator, each the fields of first then those of second.
    void addRecordsOf(std::uint16_t id, TemplateDataBase& records,
                      std::span<const TemplateBase::TypeLength> first,
                      std::span<const TemplateBase::TypeLength> second, std::int32_t n,
                      std::uint32_t UniqueRecordCount);

    std::uint8_t* bytes_;  // the header first, filled in last
    std::size_t size_ = v9::kHeaderSize;
    std::uint16_t flowSets_ = 0;
    Stop stop_ = Stop::none;
    std::uint16_t refusedFieldLength_ = 0;
};

}  // namespace tallyx::pktsynth
