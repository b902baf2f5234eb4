// Number conversions of the command lines, each with the behaviour the programs document.
#pragma once

namespace tallyx {

// The standard atoi conversion: leading blanks, an optional sign, decimal digits; 0 without
// digits. The result is taken modulo 2^32 instead of being undefined on overflow.
int toInt(const char* text);

// The test tools' whole numbers: the strtol conversion in base 10 (leading blanks and a sign
// allowed) that takes the whole text and lands in [low, high]; false otherwise.
bool toLongInRange(const char* text, long low, long high, long& out);

// The test tools' rates: the strtod conversion that takes the whole text and is 0 or more (not a
// number is refused); false otherwise.
bool toNonNegative(const char* text, double& out);

}  // namespace tallyx
