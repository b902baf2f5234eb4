// The one case-insensitive comparison of pktsynth: -a keywords and template file keywords.
#pragma once

#include <strings.h>

#include <string_view>

namespace tallyx::pktsynth {

// Whether the two texts are equal ignoring letter case (the C locale's letters: pktsynth never
// sets another).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tallyx::pktsynth
