// Number conversions of the command lines.
#include "tallyx/numbers.hpp"

#include <cstdlib>

namespace tallyx {

int toInt(const char* text) {
    // glibc's atoi is (int)strtol(text, NULL, 10); the conversion to int is modulo 2^32.
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace tallyx
