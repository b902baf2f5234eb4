// Number conversions of the command lines.
#include "tallyx/numbers.hpp"

#include <cerrno>
#include <cstdlib>

namespace tallyx {

int toInt(const char* text) {
    // glibc's atoi is (int)strtol(text, NULL, 10); the conversion to int is modulo 2^32.
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

bool toLongInRange(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

bool toNonNegative(const char* text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0)) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace tallyx
