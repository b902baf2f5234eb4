// Definitions of the process-wide state shared by the run control and the datagram makers.
#include "pktsynth/run_state.hpp"

#include <cstdio>
#include <cstdlib>

sockaddr_in DestAddr{};
std::uint32_t SysUptime = 15000;
std::uint32_t unix_secs = 0;
std::uint32_t unix_nsecs = 0;
std::uint32_t source_id = 0;
int v9TemplateSpecified = 0;
int v9OptionTemplateSpecified = 0;
char outputFileName[kOutputFileNameSize] = {};

void failAndExit(const char* text) {
    std::fprintf(stderr, "Error: %s\n", text);
    std::exit(1);
}
