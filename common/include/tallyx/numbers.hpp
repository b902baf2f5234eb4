// Number conversions of the command lines, each with the behaviour the programs document.
#pragma once

namespace tallyx {

// The standard atoi conversion: leading blanks, an optional sign, decimal digits; 0 without
// digits. The result is taken modulo 2^32 instead of being undefined on overflow.
int toInt(const char* text);

}  // namespace tallyx
