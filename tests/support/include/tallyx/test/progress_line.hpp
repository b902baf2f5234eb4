// What standard error holds after a program drew the status line of a long send on a terminal.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "tallyx/test/process.hpp"

namespace tallyx::test {

// A run with its standard error on a terminal.
inline RunOptions onTerminal() {
    RunOptions options;
    options.errOnTerminal = true;
    return options;
}

// One drawing of the line or more, each from the start of the row and erasing to its end, then
// the clearing, and nothing else. With a total, every drawing shows it and the remaining time;
// with none (0), neither.
inline std::regex progressShownAndCleared(std::uint64_t total) {
    const std::string duration = "[0-9]+:[0-9]{2}:[0-9]{2}";
    const std::string sent = total == 0 ? "[0-9]+" : "[0-9]+/" + std::to_string(total);
    const std::string remaining = total == 0 ? "" : ", remaining " + duration;
    const std::string line =
        "\r" + sent + " datagrams sent, [0-9]+/s, elapsed " + duration + remaining + "\x1b\\[K";
    return std::regex("(" + line + ")+\r\x1b\\[K");
}

}  // namespace tallyx::test
