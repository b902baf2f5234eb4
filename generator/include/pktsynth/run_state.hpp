// Process-wide state of pktsynth that the run control shares with the datagram makers of every
// version: where datagrams go, the header values, and the version 9 options.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Destination of every datagram: family, port and address in network byte order (-d, -p).
extern sockaddr_in DestAddr;

// Header values written into every datagram (version 9 uses SysUptime and unix_secs as well).
extern std::uint32_t SysUptime;   // always 15000
extern std::uint32_t unix_secs;   // set before the first datagram and at the start of each burst
extern std::uint32_t unix_nsecs;  // always 0
extern std::uint32_t source_id;   // version 9 source id, always 0

// Version 9 options: -t and -O were given; the -F file name (empty: none), up to 254 characters.
inline constexpr std::size_t kOutputFileNameSize = 255;
extern int v9TemplateSpecified;
extern int v9OptionTemplateSpecified;
extern char outputFileName[kOutputFileNameSize];

// Writes "Error: <text>\n" to standard error and ends the program with status 1.
[[noreturn]] void failAndExit(const char* text);
