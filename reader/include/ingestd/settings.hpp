// The daemon's settings, read once from the command line and fixed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallyx::ingestd {

struct Settings {
    std::int32_t forwardingport = -1;
    std::int32_t udpsocketbufsize = -1;
    std::int32_t packetpoolsize = -1;
    std::int32_t maxpacketsize = -1;
    std::int32_t logstatsinterval = -1;
    // With each statistics report, the counters into this file as metrics; empty: none.
    std::string metricsfile;
    std::uint32_t poolUsageWarningPercentEntries_ = 15;
    std::uint32_t cancelPoolUsageWarningPercentEntries_ = 50;
    bool debugEnabled_ = false;
    // Both levels in entries, computed from the pool size and the percentages.
    std::uint32_t poolUsageWarningNumPackets_ = 0;
    std::uint32_t cancelPoolUsageWarningNumPackets_ = 0;
};

// Base-10 in the manner of strtol: leading blanks and a sign, stops at the first non-digit, 0 when
// no digit leads.
std::int32_t stringToInt(const char* text);

// The validated settings with both levels computed, or nothing when the usage text is due.
std::optional<Settings> parseArgs(int argc, const char* const* argv);

// -debug is accepted but not shown. -metricsfile goes with -logstats, whose reports it follows.
inline constexpr char kUsage[] =
    R"(usage: ingestd -forwardingport port -udpsocketbufsize size -packetpoolsize size -maxpacketsize size [ -logstats secs [ -metricsfile path ] ] [ -poolusagewarnpct pct ] [ -cancelpoolusagewarnpct pct ]
)";

// Writes the usage line to standard error (no time prefix) and ends the process with status 1.
[[noreturn]] void usageAndExit();

}  // namespace tallyx::ingestd
