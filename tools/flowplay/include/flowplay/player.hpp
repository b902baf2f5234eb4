// flowplay: loads a recorded datafile into memory and sends its datagrams unchanged, in file
// order, to one receiver in bursts separated by a full pause; or streams a pcap or pcapng capture
// and sends the export datagrams in it, in bursts or at the capture's own timing.
#pragma once

#include "flowplay/options.hpp"
#include "tallyx/flowtool.hpp"

namespace tallyx::flowplay {

// The socket, loading or streaming, sending and the final lines; returns the exit status.
int run(const Settings& settings, const flowtool::ToolContext& context);

// The player has no signal handling: a signal ends it the platform's way, without its final line.
inline constexpr flowtool::Program<Settings> kProgram{"flowplay", flowtool::SignalUse::none,
                                                      parseOptions, printUsage, run};

}  // namespace tallyx::flowplay
