// Any file content through the template reader: it either reads the whole content into sound
// templates or stops with one of its messages. What it reads is then sized and built into
// packets, which must come out as the sizing said and walk cleanly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/engine.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/v9.hpp"

namespace {

using tallyx::pktsynth::OptionTemplate;
using tallyx::pktsynth::Outcome;
using tallyx::pktsynth::TemplateBase;
using tallyx::pktsynth::TemplateEngine;
using tallyx::pktsynth::TemplateRead;
using tallyx::pktsynth::TemplateSet;

// An abort turns a broken property into a crash the fuzzer reports.
void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file name given to the reader; every reader message must end with " of fuzz.cfg".
constexpr std::string_view kFile = "fuzz.cfg";

// A message counts as the reader's when it begins with one of these texts and ends with the file's
// name.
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

// Lengths must lie from shortest to 8, and an empty list fails. Scope fields use a shortest length
// of 0, all other fields 1.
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

// Builds one packet and checks its size and its flowsets.
void buildAndWalk(TemplateEngine& engine, bool options, std::size_t size, std::size_t templates) {
    std::array<std::uint8_t, tallyx::v9::kMaxPacket> buffer;
    std::size_t length = 0;
    std::uint32_t sequence = 0;
    // The sequence starts at 0 and must be 1 after one packet.
    const Outcome built = options ? engine.buildOptionPak_v9(buffer, length, 0, sequence)
                                  : engine.buildPak_v9(buffer, length, 0, sequence);
    require(built.done() && sequence == 1);
    require(length == size && length <= tallyx::v9::kMaxPacket);
    const std::span<const std::uint8_t> packet(buffer.data(), length);
    tallyx::v9::FlowsetWalker walker(packet);
    tallyx::v9::Flowset f;
    // This starts at the header's end, so end matches length even when no flowset is walked.
    std::size_t end = tallyx::v9::kHeaderSize;
    while (walker.next(f)) {
        // Each flowset must be whole and a multiple of 4 bytes long. end follows the last
        // flowset's end, which must reach the packet's length.
        require(f.complete && f.length % 4 == 0);
        end = f.offset + f.length;
    }
    require(walker.end() == tallyx::v9::WalkEnd::countReached);
    // The header's count must be one more than the number of templates, and the walk must stop on
    // that count.
    require(walker.count() == templates + 1 && end == length);
}

// The packet size of a summary line "T template(s), N flows per flowset, B bytes per packet".
std::size_t printedPacketBytes(const std::string& line) {
    // The last ", " is the one before B. For "2 template(s), 10 flows per flowset, 1400 bytes per
    // packet\n", stoul reads "1400 bytes…" and stops at the space, giving 1400.
    const std::size_t comma = line.rfind(", ");
    require(comma != std::string::npos && endsWith(line, " bytes per packet\n"));
    return std::stoul(line.substr(comma + 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const TemplateRead read = tallyx::pktsynth::readTemplateText(content, kFile);
    // A refusal must be an error carrying one of the reader's own messages.
    if (!read.outcome.done()) {
        require(read.outcome.kind() == Outcome::Kind::error &&
                isReaderMessage(read.outcome.text()));
        return 0;
    }
    const TemplateSet& templates = read.templates;
    for (const auto& t : templates.dataTemplates) {
        require(t.templateId > 255);
        require(fieldsWithin(t.dataFields, 1));
    }
    std::size_t optionTemplateBytes = 0;
    std::size_t optionDataBytes = 0;
    for (const OptionTemplate& t : templates.optionTemplates) {
        require(t.templateId > 255);
        require(fieldsWithin(t.scopeFields, 0) && fieldsWithin(t.optionFields, 1));
        // Each option template adds 6 bytes plus 4 per field to the template flowset. For example,
        // 1 scope and 2 option fields give 6 + 12 = 18.
        optionTemplateBytes += 6 + 4 * (t.scopeFields.size() + t.optionFields.size());
        optionDataBytes += tallyx::v9::flowsetLength(t.bytesPerFlow());
    }
    const std::size_t optionPacket =
        tallyx::v9::kHeaderSize + tallyx::v9::flowsetLength(optionTemplateBytes) + optionDataBytes;

    TemplateEngine engine(templates, tallyx::pktsynth::kDefaultUniqueRecordCount);
    if (!templates.dataTemplates.empty()) {
        char* text = nullptr;
        std::size_t textSize = 0;
        std::FILE* summary = open_memstream(&text, &textSize);
        require(summary != nullptr);
        const Outcome sized = engine.setupV9(summary);
        std::fclose(summary);
        const std::string line(text, textSize);
        std::free(text);
        if (sized.done()) {
            // The packet built must have exactly the size the summary printed.
            buildAndWalk(engine, false, printedPacketBytes(line), templates.dataTemplates.size());
        } else {
            const std::string& m = sized.text();
            require(line.empty());
            require(m == "too many templates to fit in a v9 message" ||
                    m == "too many templates and/or too much template data to fit in a v9 "
                         "message" ||
                    m == "internal error calculating v9 message size" ||
                    m == "internal error, v9 packet capacity exceeded");
        }
    }
    // Option packets have no sizing: build only what fits, as a run would stop on the rest.
    if (!templates.optionTemplates.empty() && optionPacket <= tallyx::v9::kMaxPacket) {
        // The expected size is the sum built above: the header, one template flowset and one data
        // flowset per option template.
        buildAndWalk(engine, true, optionPacket, templates.optionTemplates.size());
    }
    return 0;
}
