// The command line of pktsynth, its start-up checks, and the paced run that sends the datagrams.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint32_t kDefaultBurst = 10;
inline constexpr std::uint32_t kDefaultIntervalMs = 1000;
inline constexpr std::int32_t kDefaultSendBuffer = 90000;

// What the command line sets besides the process-wide state (destination, -e, -r, -a, -o, the
// version 9 options), with the defaults of the program.
struct Settings {
    std::uint16_t Version = 0;
    std::uint32_t packets = 0;                         // -f
    std::uint32_t burst = kDefaultBurst;               // -b
    std::uint32_t intervalMs = kDefaultIntervalMs;     // -i
    std::int32_t sendBufferSize = kDefaultSendBuffer;  // -s
    std::int32_t byteCount = 0;                        // -n; above 0 it replaces dOctets
};

// Whether a timer overrun ends the run (on unless -o); read by the timer's signal handler.
extern volatile std::sig_atomic_t OverrunCheck;

// Converts like atoi: leading blanks, an optional sign, decimal digits; no digits give 0. The
// value is taken modulo 2^32.
std::int32_t convertNumber(const char* text);

// Writes the usage text to standard error and ends the program with status 1.
[[noreturn]] void usageAndExit();

// Reads the options in command-line order, setting Settings and the process-wide state; ends the
// program with the usage text on a bad command line.
Settings parseOptions(int argc, char** argv);

// The start-up checks in their order; the first that fails ends the program with its message.
void checkSettings(const Settings& s);

// Builds and sends one datagram of the version on the socket; version 9 packets are also written
// to the -F file when it is open.
void sendOne(std::uint16_t version, int sock, std::FILE* file);

// Sets up the socket and the timer, sends the datagrams in paced bursts, prints the elapsed time.
int run(const Settings& s);

// The whole program: parse, check, run.
int pktsynthMain(int argc, char** argv);
