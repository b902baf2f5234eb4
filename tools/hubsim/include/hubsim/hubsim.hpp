// hubsim, the test collector: options and the run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace hubsim {

struct Options {
    int port = -1;                                   // 0: any free port (printed)
    std::optional<std::vector<std::int32_t>> ports;  // the port set sent on connection
    long count = 0;      // close the link after this many packets; 0: never
    double rate = 0;     // packets asked for per second; 0: as fast as they come
    bool quiet = false;  // no line per packet
    bool hex = false;    // the payload in hex after each packet line
    bool check = false;  // payloads must be whole generated payloads
};

std::optional<Options> parseOptions(int argc, const char* const* argv);

inline constexpr const char* kUsage =
    "usage: hubsim -port port [ -ports port[,port...] ] [ -count packets ] "
    "[ -rate packets-per-second ] [ -quiet ] [ -hex ] [ -check ]\n";

// Serves one ingestd connection; returns the exit status.
int run(const Options& options);

}  // namespace hubsim
