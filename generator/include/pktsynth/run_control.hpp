// The top of pktsynth: the one function that prints how the program ends, and the program.
#pragma once

#include "pktsynth/outcome.hpp"

namespace tallyx::pktsynth {

// Prints the stop, if any (the usage text, or "Error: <text>", on standard error) and returns the
// exit status: 0 when done, 1 after a stop.
int exitStatus(const Outcome& outcome);

// The whole program: parse, check, run; returns the exit status.
int pktsynthMain(int argc, char** argv);

}  // namespace tallyx::pktsynth
