// Any file content through the template reader: it either reads the whole content into sound
// templates or stops with one of its messages. What it reads is then sized and sent into memory,
// and the packets must come out as the sizing said and walk cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "pktsynth/v9/engine.hpp"
#include "tallyx/v9.hpp"

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kFile = "fuzz.cfg";

bool isReaderMessage(std::string_view m) {
    static constexpr std::string_view starts[] = {
        "expected Template or OptionTemplate keyword in template file, found '",
        "expected template id in template file on line ",
        "template id must be greater than 255, found on line ",
        "template id must be less than 65536, found on line ",
        "unexpected additional data on line ",
        "expected scopes keyword in template file, found '",
        "expected scope type[length] specifier, found '",
        "scope length must be >= 0 and <= 8; found '",
        "at least one scope must be specified  on line ",
        "expected data keyword in template file, found '",
        "expected data type[length] specifier, found '",
        "data length must be > 0 and <= 8; found '",
        "at least one data item must be specified  on line ",
    };
    for (std::string_view s : starts) {
        if (startsWith(m, s)) {
            return endsWith(m, std::string(" of ") + std::string(kFile));
        }
    }
    return false;
}

bool fieldsWithin(const std::vector<TemplateBase::TypeLength>& fields, std::uint16_t shortest) {
    if (fields.empty()) {
        return false;
    }
    for (const TemplateBase::TypeLength& f : fields) {
        if (f.length < shortest || f.length > 8) {
            return false;
        }
    }
    return true;
}

// Sends one packet into memory and checks its size and its flowsets.
void sendAndWalk(void (*send)(int, std::FILE*), std::size_t size, std::size_t templates) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* file = open_memstream(&buffer, &length);
    require(file != nullptr);
    send(-1, file);
    std::fclose(file);
    const std::span<const std::uint8_t> packet(reinterpret_cast<const std::uint8_t*>(buffer),
                                               length);
    require(length == size && length <= tallyx::v9::kMaxPacket);
    tallyx::v9::FlowsetWalker walker(packet);
    tallyx::v9::Flowset f;
    std::size_t end = tallyx::v9::kHeaderSize;
    while (walker.next(f)) {
        require(f.complete && f.length % 4 == 0);
        end = f.offset + f.length;
    }
    require(walker.end() == tallyx::v9::WalkEnd::countReached);
    require(walker.count() == templates + 1 && end == length);
    std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    resetV9Engine();
    const std::string content(reinterpret_cast<const char*>(data), size);
    if (const std::optional<std::string> fault = readTemplateText(content, kFile)) {
        require(isReaderMessage(*fault));
        return 0;
    }

    require(v9DataRecords.size() == dataTemplates.size());
    require(optionDataRecords.size() == optionTemplates.size());
    for (std::size_t i = 0; i < dataTemplates.size(); ++i) {
        require(dataTemplates[i].templateId > 255);
        require(fieldsWithin(dataTemplates[i].dataFields, 1));
        require(v9DataRecords[i].dataTemplate == &dataTemplates[i]);
    }
    std::size_t optionTemplateBytes = 0;
    std::size_t optionDataBytes = 0;
    for (std::size_t i = 0; i < optionTemplates.size(); ++i) {
        const OptionTemplate& t = optionTemplates[i];
        require(t.templateId > 255);
        require(fieldsWithin(t.scopeFields, 0) && fieldsWithin(t.optionFields, 1));
        require(optionDataRecords[i].optionTemplate == &t);
        optionTemplateBytes += 6 + 4 * (t.scopeFields.size() + t.optionFields.size());
        optionDataBytes += tallyx::v9::flowsetLength(t.bytesPerFlow());
    }
    const std::size_t optionPacket =
        tallyx::v9::kHeaderSize + tallyx::v9::flowsetLength(optionTemplateBytes) + optionDataBytes;

    if (!dataTemplates.empty()) {
        const std::variant<V9Sizing, std::string> sizing = sizeV9DataPackets();
        if (const V9Sizing* s = std::get_if<V9Sizing>(&sizing)) {
            require(s->flowsPerFlowset > 0 && s->packetBytes <= tallyx::v9::kMaxPacket);
            dataFlowsPerV9FlowsetWithTemplatesInPacket = s->flowsPerFlowset;
            sendAndWalk(sendPak_v9, s->packetBytes, dataTemplates.size());
        } else {
            const std::string& m = std::get<std::string>(sizing);
            require(m == "too many templates to fit in a v9 message" ||
                    m == "too many templates and/or too much template data to fit in a v9 "
                         "message" ||
                    m == "internal error calculating v9 message size" ||
                    m == V9Packet::kCapacityExceeded);
        }
    }
    // Option packets have no sizing: send only what fits, as a run would stop on the rest.
    if (!optionTemplates.empty() && optionPacket <= tallyx::v9::kMaxPacket) {
        sendAndWalk(sendOptionPak_v9, optionPacket, optionTemplates.size());
    }
    return 0;
}
