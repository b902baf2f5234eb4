// hubsim, the test collector: its settings, the command line and the run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tallyx::hubsim {

struct Settings {
    int port = -1;                                   // 0: any free port (printed)
    std::optional<std::vector<std::int32_t>> ports;  // the port set sent on connection
    long count = 0;      // close the link after this many packets; 0: never
    double rate = 0;     // packets asked for per second; 0: as fast as they come
    bool quiet = false;  // no line per packet
    bool hex = false;    // the payload in hex after each packet line
    bool check = false;  // payloads must be whole generated payloads
};

// The settings, or nothing when the usage text is due.
std::optional<Settings> parseArgs(int argc, const char* const* argv);

inline constexpr char kUsage[] =
    R"(usage: hubsim -port port [ -ports port[,port...] ] [ -count packets ] [ -rate packets-per-second ] [ -quiet ] [ -hex ] [ -check ]
)";

// Serves one ingestd connection; returns the exit status.
int run(const Settings& settings);

}  // namespace tallyx::hubsim
