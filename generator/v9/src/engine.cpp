// Sizing of version 9 data packets and the two send loops that build one packet per call.
#include <cstdio>

#include "pktsynth/generator.hpp"

namespace tallyx::pktsynth {

namespace {

const char* const kNoRoomForFlowsets = "too many templates to fit in a v9 message";
const char* const kNoRoomForRecords =
    "too many templates and/or too much template data to fit in a v9 message";
const char* const kSizingFailed = "internal error calculating v9 message size";

// Bytes of all data flowsets of one packet with n records each, padding included.
std::size_t dataFlowsetBytes(const std::deque<DataTemplate>& templates, std::int64_t n) {
    std::size_t sum = 0;
    for (const DataTemplate& t : templates) {
        sum += v9::flowsetLength(static_cast<std::size_t>(n) * t.bytesPerFlow());
    }
    return sum;
}

// Adds the flowset of every template in the list, the head of every packet.
template <typename TemplateFlowSet, typename Templates>
void addTemplateFlowSet(V9Packet& packet, const Templates& list) {
    TemplateFlowSet templates;
    for (const auto& t : list) {
        templates << t;
    }
    packet << templates;
}

}  // namespace

Outcome Generator::sizeV9DataPackets(V9Sizing& sizing) const {
    V9Packet packet;
    addTemplateFlowSet<DataTemplateFlowSet>(packet, dataTemplates);
    if (Outcome o = packet.status(); !o.done()) {
        return o;
    }
    const std::int64_t room = packet.capacity();
    const std::int64_t count = static_cast<std::int64_t>(dataTemplates.size());
    const std::int64_t forRecords = room - FlowSetBase::headerSize() * count;
    if (forRecords <= 0) {
        return Outcome::error(kNoRoomForFlowsets);
    }
    std::int64_t recordBytes = 0;  // one record of every template
    for (const DataTemplate& t : dataTemplates) {
        recordBytes += t.bytesPerFlow();
    }
    std::int64_t n = forRecords / recordBytes;
    if (n == 0) {
        return Outcome::error(kNoRoomForRecords);
    }
    // Padding may take the last few bytes; one record fewer is the only other value tried.
    if (dataFlowsetBytes(dataTemplates, n) > static_cast<std::size_t>(room)) {
        --n;
        if (n == 0) {
            return Outcome::error(kNoRoomForRecords);
        }
        if (dataFlowsetBytes(dataTemplates, n) > static_cast<std::size_t>(room)) {
            return Outcome::error(kSizingFailed);
        }
    }
    sizing = V9Sizing{dataTemplates.size(), static_cast<std::int32_t>(n),
                      packet.size() + dataFlowsetBytes(dataTemplates, n)};
    return {};
}

Outcome Generator::setupV9(std::FILE* out) {
    V9Sizing s;
    if (Outcome o = sizeV9DataPackets(s); !o.done()) {
        return o;
    }
    dataFlowsPerV9FlowsetWithTemplatesInPacket = s.flowsPerFlowset;
    std::fprintf(out, "%zu template(s), %d flows per flowset, %zu bytes per packet\n", s.templates,
                 static_cast<int>(s.flowsPerFlowset), s.packetBytes);
    return {};
}

v9::PacketHeader Generator::nextV9Header() {
    v9::PacketHeader h;
    h.sysUptime = SysUptime;
    h.unixSecs = unix_secs;
    // Every packet built takes the next number, whether it goes into the file or onto the network.
    h.sequence = v9PackageSequence++;
    h.sourceId = source_id;
    return h;
}

Outcome Generator::sendPak_v9(int sock, std::FILE* file) {
    V9Packet packet;
    addTemplateFlowSet<DataTemplateFlowSet>(packet, dataTemplates);
    const std::int32_t n = dataFlowsPerV9FlowsetWithTemplatesInPacket;
    for (V9Data& records : v9DataRecords) {
        V9DataFlowSet data(records.getTemplateId());
        for (std::int32_t i = 0; i < n; ++i) {
            data << records;
            records.increment(UniqueRecordCount);
        }
        packet << data;
    }
    if (Outcome o = packet.status(); !o.done()) {
        return o;
    }
    return packet.send(sock, file, nextV9Header(), DestAddr);
}

Outcome Generator::sendOptionPak_v9(int sock, std::FILE* file) {
    V9Packet packet;
    addTemplateFlowSet<OptionTemplateFlowSet>(packet, optionTemplates);
    for (OptionData& record : optionDataRecords) {
        OptionDataFlowSet data(record.getTemplateId());
        data << record;
        record.increment(UniqueRecordCount);
        packet << data;
    }
    if (Outcome o = packet.status(); !o.done()) {
        return o;
    }
    return packet.send(sock, file, nextV9Header(), DestAddr);
}

}  // namespace tallyx::pktsynth
