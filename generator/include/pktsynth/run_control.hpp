// The top of pktsynth: the number conversion of its options and the one function that prints how
// the program ends.
#pragma once

#include <cstdint>

#include "pktsynth/outcome.hpp"

namespace tallyx::pktsynth {

// Converts like atoi: leading blanks, an optional sign, decimal digits; no digits give 0. The
// value is taken modulo 2^32.
std::int32_t convertNumber(const char* text);

// Prints the stop, if any (the usage text, or "Error: <text>", on standard error) and returns the
// exit status: 0 when done, 1 after a stop.
int exitStatus(const Outcome& outcome);

// The whole program: parse, check, run; returns the exit status.
int pktsynthMain(int argc, char** argv);

}  // namespace tallyx::pktsynth
