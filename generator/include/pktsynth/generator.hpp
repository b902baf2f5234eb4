// pktsynth from the top: one run of a settings value, and the whole program.
#pragma once

#include <sys/socket.h>

#include "pktsynth/outcome.hpp"
#include "pktsynth/settings.hpp"
#include "tallyx/batch_send.hpp"

namespace tallyx::pktsynth {

// Opens the socket, prints the estimates, starts the timer, sends all bursts and prints the
// elapsed time, for settings that passed the start-up checks. sendMany hands the batches to the
// kernel (tests put a stand-in in its place).
Outcome run(const Settings& settings, BatchSender::SendMany sendMany = ::sendmmsg);

// The whole program: options, checks, run; prints how it ended (the usage text, or
// "Error: <text>", on standard error) and returns the exit status, 0 when done, 1 after a stop.
int pktsynthMain(int argc, char** argv);

}  // namespace tallyx::pktsynth
