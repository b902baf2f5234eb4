// Bytes written out as hex text, for golden datagrams kept in files beside the tests: pairs of hex
// digits, with blanks and line ends anywhere between pairs and comments from '#' to the line end.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tallyx/test/net.hpp"

namespace tallyx::test {

// The bytes of the text; throws on a character that is neither a hex digit, a blank nor part of
// a comment, and on an odd number of digits.
inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        const int d = digit(c);
        if (d < 0) {
            throw std::invalid_argument("not a hex digit: '" + std::string(1, c) + "'");
        }
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("an odd number of hex digits");
    }
    return bytes;
}

// The bytes of a hex file; throws when the file is missing or empty.
inline std::vector<std::uint8_t> readHexFile(const std::string& path) {
    const std::vector<std::uint8_t> text = readFile(path);
    if (text.empty()) {
        throw std::runtime_error("missing or empty: " + path);
    }
    return fromHex(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace tallyx::test
