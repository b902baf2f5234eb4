// Version 9 template files for the engine's tests and benchmarks: those of pktsynth's help text
// and the single template of four 4-byte fields, and the data packets the help-text templates
// make, built byte by byte apart from the engine.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tallyx/test/datagrams.hpp"

namespace tallyx::test {

inline const char* const kHelpDataTemplates =
    "Template 256\n"
    "    data 1[4],2[4],8[4],12[4]\n"
    "Template 257\n"
    "    data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]\n";
inline const char* const kHelpOptionTemplates =
    "OptionTemplate 512\n"
    "    scopes 2[2],3[4]\n"
    "    data 34[4],35[1]\n"
    "OptionTemplate 513\n"
    "    scopes 1[0],2[2]\n"
    "    data 40[4],41[4],42[4]\n";
inline const char* const kFourFieldTemplate = "Template 256\ndata 1[4],2[4],8[4],12[4]\n";

// The {type, length} fields of a template.
using TemplateFields = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// The fields of the help-text templates 256 and 257 (256 is also kFourFieldTemplate).
inline const TemplateFields kHelpFields256 = {{1, 4}, {2, 4}, {8, 4}, {12, 4}};
inline const TemplateFields kHelpFields257 = {{1, 4}, {2, 4},  {5, 1},  {7, 2},
                                              {8, 4}, {10, 2}, {11, 2}, {12, 4}};

// Records first, first + 1, ... (count of them), every field carrying the record's number.
inline std::vector<std::uint8_t> counterRecords(const TemplateFields& fields, std::uint32_t first,
                                                std::uint32_t count) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t value = first; value < first + count; ++value) {
        for (const auto& [type, length] : fields) {
            for (int shift = 8 * (length - 1); shift >= 0; shift -= 8) {
                out.push_back(static_cast<std::uint8_t>(value >> shift));
            }
        }
    }
    return out;
}

// A data packet of the help-text templates: both templates, then 35 records of each from first.
inline std::vector<std::uint8_t> helpPacket(std::uint32_t sequence, std::uint32_t unixSecs,
                                            std::uint32_t first) {
    return V9Builder()
        .sysUptime(15000)
        .unixSecs(unixSecs)
        .sequence(sequence)
        .templates({{256, kHelpFields256}, {257, kHelpFields257}})
        .flowset(256, counterRecords(kHelpFields256, first, 35))
        .flowset(257, counterRecords(kHelpFields257, first, 35))
        .bytes();
}

}  // namespace tallyx::test
