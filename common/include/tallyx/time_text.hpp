// Time as the programs print it.
#pragma once

#include <array>
#include <cstdint>

namespace tallyx {

// The standard ctime text of a time in seconds since the epoch, in local time, newline included.
using TimeText = std::array<char, 26>;
TimeText ctimeText(std::int64_t secs);

}  // namespace tallyx
