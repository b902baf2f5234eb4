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

#include "pktsynth/generator.hpp"
#include "tallyx/v9.hpp"

namespace {

using tallyx::pktsynth::Generator;
using tallyx::pktsynth::OptionTemplate;
using tallyx::pktsynth::Outcome;
using tallyx::pktsynth::TemplateBase;
using tallyx::pktsynth::V9Sizing;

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
void sendAndWalk(Generator& g, Outcome (Generator::*send)(int, std::FILE*), std::size_t size,
                 std::size_t templates) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* file = open_memstream(&buffer, &length);
    require(file != nullptr);
    require((g.*send)(-1, file).done());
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
    Generator g;
    const std::string content(reinterpret_cast<const char*>(data), size);
    if (const Outcome read = g.readTemplateText(content, kFile); !read.done()) {
        require(read.kind() == Outcome::Kind::error && isReaderMessage(read.text()));
        return 0;
    }

    require(g.v9DataRecords.size() == g.dataTemplates.size());
    require(g.optionDataRecords.size() == g.optionTemplates.size());
    for (std::size_t i = 0; i < g.dataTemplates.size(); ++i) {
        require(g.dataTemplates[i].templateId > 255);
        require(fieldsWithin(g.dataTemplates[i].dataFields, 1));
        require(g.v9DataRecords[i].dataTemplate == &g.dataTemplates[i]);
    }
    std::size_t optionTemplateBytes = 0;
    std::size_t optionDataBytes = 0;
    for (std::size_t i = 0; i < g.optionTemplates.size(); ++i) {
        const OptionTemplate& t = g.optionTemplates[i];
        require(t.templateId > 255);
        require(fieldsWithin(t.scopeFields, 0) && fieldsWithin(t.optionFields, 1));
        require(g.optionDataRecords[i].optionTemplate == &t);
        optionTemplateBytes += 6 + 4 * (t.scopeFields.size() + t.optionFields.size());
        optionDataBytes += tallyx::v9::flowsetLength(t.bytesPerFlow());
    }
    const std::size_t optionPacket =
        tallyx::v9::kHeaderSize + tallyx::v9::flowsetLength(optionTemplateBytes) + optionDataBytes;

    if (!g.dataTemplates.empty()) {
        V9Sizing s;
        if (const Outcome sized = g.sizeV9DataPackets(s); sized.done()) {
            require(s.flowsPerFlowset > 0 && s.packetBytes <= tallyx::v9::kMaxPacket);
            g.dataFlowsPerV9FlowsetWithTemplatesInPacket = s.flowsPerFlowset;
            sendAndWalk(g, &Generator::sendPak_v9, s.packetBytes, g.dataTemplates.size());
        } else {
            const std::string& m = sized.text();
            require(m == "too many templates to fit in a v9 message" ||
                    m == "too many templates and/or too much template data to fit in a v9 "
                         "message" ||
                    m == "internal error calculating v9 message size" ||
                    m == "internal error, v9 packet capacity exceeded");
        }
    }
    // Option packets have no sizing: send only what fits, as a run would stop on the rest.
    if (!g.optionTemplates.empty() && optionPacket <= tallyx::v9::kMaxPacket) {
        sendAndWalk(g, &Generator::sendOptionPak_v9, optionPacket, g.optionTemplates.size());
    }
    return 0;
}
