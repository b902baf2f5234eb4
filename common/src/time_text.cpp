// Time as the programs print it.
#include "tallyx/time_text.hpp"

#include <ctime>

namespace tallyx {

TimeText ctimeText(std::int64_t secs) {
    TimeText text{};
    const std::time_t t = static_cast<std::time_t>(secs);
    if (::ctime_r(&t, text.data()) == nullptr) {
        text[0] = '\n';
    }
    return text;
}

}  // namespace tallyx
