// The item test of the template file reader (the reader itself is Generator::readTemplateText).
#pragma once

#include <string_view>

namespace tallyx::pktsynth {

// Whether an item of a scopes or data line has the form type[length]: the whole item matches
// ^[0-9][0-9]*\[[ \t]*[0-9][0-9]*[ \t]*\]$ (with real tab characters).
bool isTypeLengthItem(std::string_view item);

}  // namespace tallyx::pktsynth
