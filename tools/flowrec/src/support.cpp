// The owned descriptor and the number conversion.
#include "flowrec/support.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdint>

namespace tallyx::flowtools {

// Digits accumulate in an unsigned 32-bit value so overflow wraps rather than being undefined;
// "4294967297" yields 1, and "-5" becomes 0u - 5, which converts back to -5.
int toInt(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10u + static_cast<std::uint32_t>(*p - '0');
        ++p;
    }
    return static_cast<int>(negative ? 0u - v : v);
}

// Only a held, non-negative descriptor is closed; an empty one simply takes the new value.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace tallyx::flowtools
