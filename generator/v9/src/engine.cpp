// The version 9 template engine: the sizing of data packets and the two packet builders.
#include "pktsynth/v9/engine.hpp"

#include <array>

#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/flowsets.hpp"

namespace tallyx::pktsynth {

namespace {

const char* const kNoRoomForFlowsets = "too many templates to fit in a v9 message";
const char* const kNoRoomForRecords =
    "too many templates and/or too much template data to fit in a v9 message";
const char* const kSizingFailed = "internal error calculating v9 message size";

// The template flowset of every template in the list, the head of every packet of its kind.
template <typename TemplateFlowSet, typename Templates>
ByteStream encodeTemplateFlowSet(const Templates& list) {
    TemplateFlowSet templates;
    for (const auto& t : list) {
        templates << t;
    }
    ByteStream out;
    templates.getBytes(out);
    return out;
}

// Bytes of all data flowsets of one packet with n records each, padding included.
std::size_t dataFlowsetBytes(const std::vector<DataTemplate>& templates, std::int64_t n) {
    std::size_t sum = 0;
    for (const DataTemplate& t : templates) {
        sum += v9::flowsetLength(static_cast<std::size_t>(n) * t.bytesPerFlow());
    }
    return sum;
}

}  // namespace

// Builds templates_ first and then reads it rather than the argument, so it relies on templates_
// being declared before both encoded flowsets. Each flowset is encoded once here and copied into
// every packet of its kind.
TemplateEngine::TemplateEngine(const TemplateSet& templates, std::uint32_t uniqueRecordCount)
    : templates_(templates),
      UniqueRecordCount(uniqueRecordCount),
      dataTemplateFlowSet_(encodeTemplateFlowSet<DataTemplateFlowSet>(templates_.dataTemplates)),
      optionTemplateFlowSet_(
          encodeTemplateFlowSet<OptionTemplateFlowSet>(templates_.optionTemplates)) {
    // Each generator points into templates_ itself, one per template in file order, starting at
    // counter 1; anything that grows those vectors later would leave the pointers dangling.
    for (const DataTemplate& t : templates_.dataTemplates) {
        v9DataRecords.emplace_back(&t);
    }
    for (const OptionTemplate& t : templates_.optionTemplates) {
        optionDataRecords.emplace_back(&t);
    }
}

// Builds a trial packet holding only the data template flowset to measure the room left, then
// picks one record count per data flowset that every data packet shares.
Outcome TemplateEngine::setupV9(std::FILE* out) {
    const std::vector<DataTemplate>& templates = templates_.dataTemplates;
    std::array<std::uint8_t, v9::kMaxPacket> scratch;
    V9Packet packet(scratch);
    packet.addEncoded(dataTemplateFlowSet_.bytes());
    if (Outcome o = packet.status(); !o.done()) {
        return o;
    }
    const std::int64_t room = packet.capacity();
    const auto count = static_cast<std::int64_t>(templates.size());
    // Each data flowset costs its header before any record, so the room for records shrinks by one
    // header per data template.
    const std::int64_t forRecords = room - FlowSetBase::headerSize() * count;
    if (forRecords <= 0) {
        return Outcome::error(kNoRoomForFlowsets);
    }
    std::int64_t recordBytes = 0;  // one record of every template
    for (const DataTemplate& t : templates) {
        recordBytes += t.bytesPerFlow();
    }
    // The largest count that fits before padding. Example: room 1400, two templates of 10 and 6
    // bytes, so forRecords 1392 and recordBytes 16, giving n = 87.
    std::int64_t n = forRecords / recordBytes;
    if (n == 0) {
        return Outcome::error(kNoRoomForRecords);
    }
    // Padding may take the last few bytes; one record fewer is the only other value tried.
    if (dataFlowsetBytes(templates, n) > static_cast<std::size_t>(room)) {
        --n;
        if (n == 0) {
            return Outcome::error(kNoRoomForRecords);
        }
        if (dataFlowsetBytes(templates, n) > static_cast<std::size_t>(room)) {
            return Outcome::error(kSizingFailed);
        }
    }
    // buildPak_v9 and lastRecord read this value, so setupV9 must succeed before either is used.
    dataFlowsPerV9FlowsetWithTemplatesInPacket = static_cast<std::int32_t>(n);
    std::fprintf(out, "%zu template(s), %d flows per flowset, %zu bytes per packet\n",
                 templates.size(), static_cast<int>(n),
                 packet.size() + dataFlowsetBytes(templates, n));
    return {};
}

// Returns the size of one record of the last template of the chosen kind, and the padding that
// ends its flowset. Option flowsets hold one record each. With no template of that kind, bytes
// keeps its default.
TemplateEngine::LastRecord TemplateEngine::lastRecord(bool optionPackets) const {
    LastRecord last;
    std::size_t records = 1;
    if (optionPackets && !templates_.optionTemplates.empty()) {
        last.bytes = templates_.optionTemplates.back().bytesPerFlow();
    } else if (!optionPackets && !templates_.dataTemplates.empty()) {
        last.bytes = templates_.dataTemplates.back().bytesPerFlow();
        records = static_cast<std::size_t>(dataFlowsPerV9FlowsetWithTemplatesInPacket);
    }
    last.padding = v9::padding(v9::kFlowsetHeaderSize + records * last.bytes);
    return last;
}

Outcome TemplateEngine::finish(V9Packet& packet, std::size_t& length, std::uint32_t unix_secs,
                               std::uint32_t& v9PackageSequence) {
    // A stopped packet returns its error before the sequence number is taken, so a failed build
    // uses no number.
    if (Outcome o = packet.status(); !o.done()) {
        return o;
    }
    v9::PacketHeader h;
    h.sysUptime = SysUptime;
    h.unixSecs = unix_secs;
    // Every packet built takes the next number, whether it goes into the file or onto the network.
    h.sequence = v9PackageSequence++;
    h.sourceId = source_id;
    length = packet.finish(h).size();
    return {};
}

// The template flowset comes first, then one data flowset of the same record count per template.
// The generators' counters carry over from one packet to the next.
Outcome TemplateEngine::buildPak_v9(std::span<std::uint8_t, v9::kMaxPacket> buffer,
                                    std::size_t& length, std::uint32_t unix_secs,
                                    std::uint32_t& v9PackageSequence) {
    V9Packet packet(buffer);
    packet.addEncoded(dataTemplateFlowSet_.bytes());
    for (V9Data& records : v9DataRecords) {
        packet.addRecords(records, dataFlowsPerV9FlowsetWithTemplatesInPacket, UniqueRecordCount);
    }
    return finish(packet, length, unix_secs, v9PackageSequence);
}

// Each option template gets a flowset holding a single record.
Outcome TemplateEngine::buildOptionPak_v9(std::span<std::uint8_t, v9::kMaxPacket> buffer,
                                          std::size_t& length, std::uint32_t unix_secs,
                                          std::uint32_t& v9PackageSequence) {
    V9Packet packet(buffer);
    packet.addEncoded(optionTemplateFlowSet_.bytes());
    for (OptionData& record : optionDataRecords) {
        packet.addRecords(record, 1, UniqueRecordCount);
    }
    return finish(packet, length, unix_secs, v9PackageSequence);
}

}  // namespace tallyx::pktsynth
