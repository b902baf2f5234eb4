// The template files of the help texts, and the single template of four 4-byte fields.
#pragma once

namespace v9test {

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

}  // namespace v9test
