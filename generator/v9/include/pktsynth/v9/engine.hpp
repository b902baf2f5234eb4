// The template and record generator lists of the version 9 engine, the packet sizing result, and
// the reporting forms of the template reader and the sizing behind readTemplateDef and setupV9.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pktsynth/v9/flowsets.hpp"
#include "pktsynth/v9/templates.hpp"
#include "pktsynth/v9_entry.hpp"

// Every template read, in file order. A deque never moves what it holds when it grows, so the
// record generators can keep pointing at their templates.
extern std::deque<DataTemplate> dataTemplates;
extern std::deque<OptionTemplate> optionTemplates;
// The i-th generator writes records of the i-th template of the same kind.
extern std::deque<V9Data> v9DataRecords;
extern std::deque<OptionData> optionDataRecords;

// Records in every data flowset of every data packet; 0 until setupV9 has run.
extern std::int32_t dataFlowsPerV9FlowsetWithTemplatesInPacket;

// Reads template file content (the file's name only goes into messages) into the four lists.
// Returns nothing when the whole content was read, else the message of the first fault (the
// text that follows "Error: "); what was added before the fault stays in the lists.
std::optional<std::string> readTemplateText(std::string_view content, std::string_view fileName);

// Whether an item of a scopes or data line has the form type[length]: the whole item matches
// ^[0-9][0-9]*\[[ \t]*[0-9][0-9]*[ \t]*\]$ (with real tab characters).
bool isTypeLengthItem(std::string_view item);

struct V9Sizing {
    std::size_t templates = 0;
    std::int32_t flowsPerFlowset = 0;
    std::size_t packetBytes = 0;
};
// Sizes data packets from dataTemplates (at least one, each with a field, as the reader leaves
// them): the result, or the message of the stop (the text that follows "Error: ").
std::variant<V9Sizing, std::string> sizeV9DataPackets();

// Forgets every template and generator and starts the sequence at 0 again: a fresh engine for
// each case of the tests, the fuzz target and the benchmarks.
void resetV9Engine();
