// The command line of pktsynth: its usage text, its options and the start-up checks.
#pragma once

#include <cstdio>

#include "pktsynth/outcome.hpp"
#include "pktsynth/settings.hpp"

namespace tallyx::pktsynth {

// Reads the options in command-line order into settings, reading template files as they come:
// the usage text for a bad command line, an error for a template file fault.
Outcome parseOptions(int argc, char** argv, Settings& settings);
// The start-up checks in their order: the first that fails gives its error.
Outcome checkSettings(const Settings& settings);
// Writes the usage text to out.
void printUsage(std::FILE* out);

}  // namespace tallyx::pktsynth
