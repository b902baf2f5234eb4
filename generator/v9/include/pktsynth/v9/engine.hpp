// The version 9 template engine of a run: the templates of its files, one record generator per
// template, the sizing of data packets, and the two packet builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "pktsynth/outcome.hpp"
#include "pktsynth/v9/byte_stream.hpp"
#include "pktsynth/v9/templates.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {

class V9Packet;

class TemplateEngine {
  public:
    // The templates are copied: the record generators point at the engine's own, so an engine
    // stays where it was made.
    TemplateEngine(const TemplateSet& templates, std::uint32_t UniqueRecordCount);
    TemplateEngine(const TemplateEngine&) = delete;
    TemplateEngine& operator=(const TemplateEngine&) = delete;

    // Works out how many records of every data template go into each data flowset (at least one
    // data template, each with a field) and writes the summary line to out, or gives the error
    // that stops the run.
    Outcome setupV9(std::FILE* out);

    // Build one data (respectively option) packet into the buffer given, its length into length,
    // with the export time and the sequence given; the sequence then moves on. A packet that
    // cannot be built gives the error that ends the run and takes no sequence number.
    Outcome buildPak_v9(std::span<std::uint8_t, v9::kMaxPacket> buffer, std::size_t& length,
                        std::uint32_t unix_secs, std::uint32_t& v9PackageSequence);
    Outcome buildOptionPak_v9(std::span<std::uint8_t, v9::kMaxPacket> buffer, std::size_t& length,
                              std::uint32_t unix_secs, std::uint32_t& v9PackageSequence);

    // The last record of every packet of the kind (data or option packets): its bytes and the
    // padding after it, which ends the packet.
    struct LastRecord {
        std::size_t bytes = 0;
        std::size_t padding = 0;
    };
    LastRecord lastRecord(bool optionPackets) const;

  private:
    // Finishes a packet with its header, taking the next sequence number, or gives its stop.
    static Outcome finish(V9Packet& packet, std::size_t& length, std::uint32_t unix_secs,
                          std::uint32_t& v9PackageSequence);

    TemplateSet templates_;
    // The i-th generator writes records of the i-th template of the same kind.
    std::vector<V9Data> v9DataRecords;
    std::vector<OptionData> optionDataRecords;
    const std::uint32_t UniqueRecordCount;
    // Records in every data flowset of every data packet; 0 until setupV9 has run.
    std::int32_t dataFlowsPerV9FlowsetWithTemplatesInPacket = 0;
    // The template flowset of each kind, encoded once and copied into every packet.
    ByteStream dataTemplateFlowSet_;
    ByteStream optionTemplateFlowSet_;
};

}  // namespace tallyx::pktsynth
