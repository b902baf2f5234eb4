// Sizing of version 9 data packets and the two send loops that build one packet per call.
#include <cstdio>

#include "pktsynth/run_state.hpp"
#include "pktsynth/v9/engine.hpp"

std::int32_t dataFlowsPerV9FlowsetWithTemplatesInPacket = 0;

namespace {

const char* const kNoRoomForFlowsets = "too many templates to fit in a v9 message";
const char* const kNoRoomForRecords =
    "too many templates and/or too much template data to fit in a v9 message";
const char* const kSizingFailed = "internal error calculating v9 message size";

// Bytes of all data flowsets of one packet with n records each, padding included.
std::size_t dataFlowsetBytes(std::int64_t n) {
    std::size_t sum = 0;
    for (const DataTemplate& t : dataTemplates) {
        sum += tallyx::v9::flowsetLength(static_cast<std::size_t>(n) * t.bytesPerFlow());
    }
    return sum;
}

// Adds the flowset of every template in the list, the head of every packet; false when it alone
// passes the size limit.
template <typename TemplateFlowSet, typename Templates>
bool addTemplateFlowSet(V9Packet& packet, const Templates& list) {
    TemplateFlowSet templates;
    for (const auto& t : list) {
        templates << t;
    }
    return packet.add(templates);
}

[[noreturn]] void capacityExceeded() {
    failAndExit(V9Packet::kCapacityExceeded);
}

}  // namespace

std::variant<V9Sizing, std::string> sizeV9DataPackets() {
    V9Packet packet;
    if (!addTemplateFlowSet<DataTemplateFlowSet>(packet, dataTemplates)) {
        return std::string(V9Packet::kCapacityExceeded);
    }
    const std::int64_t room = packet.capacity();
    const std::int64_t count = static_cast<std::int64_t>(dataTemplates.size());
    const std::int64_t forRecords = room - FlowSetBase::headerSize() * count;
    if (forRecords <= 0) {
        return std::string(kNoRoomForFlowsets);
    }
    std::int64_t recordBytes = 0;  // one record of every template
    for (const DataTemplate& t : dataTemplates) {
        recordBytes += t.bytesPerFlow();
    }
    std::int64_t n = forRecords / recordBytes;
    if (n == 0) {
        return std::string(kNoRoomForRecords);
    }
    // Padding may take the last few bytes; one record fewer is the only other value tried.
    if (dataFlowsetBytes(n) > static_cast<std::size_t>(room)) {
        --n;
        if (n == 0) {
            return std::string(kNoRoomForRecords);
        }
        if (dataFlowsetBytes(n) > static_cast<std::size_t>(room)) {
            return std::string(kSizingFailed);
        }
    }
    return V9Sizing{dataTemplates.size(), static_cast<std::int32_t>(n),
                    packet.size() + dataFlowsetBytes(n)};
}

void setupV9() {
    const std::variant<V9Sizing, std::string> sizing = sizeV9DataPackets();
    if (const std::string* fault = std::get_if<std::string>(&sizing)) {
        failAndExit(fault->c_str());
    }
    const V9Sizing& s = std::get<V9Sizing>(sizing);
    dataFlowsPerV9FlowsetWithTemplatesInPacket = s.flowsPerFlowset;
    std::printf("%zu template(s), %d flows per flowset, %zu bytes per packet\n", s.templates,
                static_cast<int>(s.flowsPerFlowset), s.packetBytes);
}

void sendPak_v9(int sock, std::FILE* file) {
    V9Packet packet;
    if (!addTemplateFlowSet<DataTemplateFlowSet>(packet, dataTemplates)) {
        capacityExceeded();
    }
    const std::int32_t n = dataFlowsPerV9FlowsetWithTemplatesInPacket;
    for (V9Data& records : v9DataRecords) {
        V9DataFlowSet data(records.getTemplateId());
        for (std::int32_t i = 0; i < n; ++i) {
            data << records;
            records.increment();
        }
        packet << data;
    }
    packet.send(sock, file);
}

void sendOptionPak_v9(int sock, std::FILE* file) {
    V9Packet packet;
    if (!addTemplateFlowSet<OptionTemplateFlowSet>(packet, optionTemplates)) {
        capacityExceeded();
    }
    for (OptionData& record : optionDataRecords) {
        OptionDataFlowSet data(record.getTemplateId());
        data << record;
        record.increment();
        packet << data;
    }
    packet.send(sock, file);
}

void resetV9Engine() {
    v9DataRecords.clear();
    optionDataRecords.clear();
    dataTemplates.clear();
    optionTemplates.clear();
    dataFlowsPerV9FlowsetWithTemplatesInPacket = 0;
    v9PackageSequence = 0;
}
