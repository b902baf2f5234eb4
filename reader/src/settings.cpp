// Command line of ingestd: whole-word options, strtol-style values, checks after all are read.
#include "ingestd/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tallyx/numbers.hpp"

namespace tallyx::ingestd {
namespace {

// Entries for a percentage of the pool, rounded down; 64-bit so that large pools do not wrap.
std::uint32_t entriesFor(std::int32_t pool, std::uint32_t percent) {
    // Widening to 64 bits keeps pool × percent from wrapping. Pool 1000 at 15 percent gives 150000
    // / 100 = 150. Pool 7 at 10 percent gives 70 / 100 = 0, so a small pool warns only when it is
    // empty.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(pool)) *
                                      percent / 100u);
}

}  // namespace

std::int32_t stringToInt(const char* text) {
    return toInt(text);
}

// Returns nullopt on an unknown option, a missing value or a failed check. Options not given keep
// the Settings defaults, and a repeated option keeps its last value.
std::optional<Settings> parseArgs(int argc, const char* const* argv) {
    Settings s;
    bool metricsfileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (std::strcmp(name, "-debug") == 0) {
            s.debugEnabled_ = true;
            continue;
        }
        if (std::strcmp(name, "-metricsfile") == 0) {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            s.metricsfile = argv[++i];
            metricsfileGiven = true;
            continue;
        }
        std::int32_t* target = nullptr;
        std::uint32_t* percent = nullptr;
        if (std::strcmp(name, "-forwardingport") == 0) {
            target = &s.forwardingport;
        } else if (std::strcmp(name, "-udpsocketbufsize") == 0) {
            target = &s.udpsocketbufsize;
        } else if (std::strcmp(name, "-packetpoolsize") == 0) {
            target = &s.packetpoolsize;
        } else if (std::strcmp(name, "-maxpacketsize") == 0) {
            target = &s.maxpacketsize;
        } else if (std::strcmp(name, "-logstats") == 0) {
            target = &s.logstatsinterval;
        } else if (std::strcmp(name, "-poolusagewarnpct") == 0) {
            percent = &s.poolUsageWarningPercentEntries_;
        } else if (std::strcmp(name, "-cancelpoolusagewarnpct") == 0) {
            percent = &s.cancelPoolUsageWarningPercentEntries_;
        } else {
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        // Percent values are stored unsigned, so -1 becomes 4294967295 and fails the 100-percent
        // check below.
        const std::int32_t value = stringToInt(argv[++i]);
        if (target != nullptr) {
            *target = value;
        } else {
            *percent = static_cast<std::uint32_t>(value);
        }
    }
    // The warning level must not exceed the cancel level. With warn 20 and cancel 10 percent, the
    // warning would clear on the next return of an entry and fire again at once.
    if (s.forwardingport < 0 || s.udpsocketbufsize < 0 || s.packetpoolsize < 0 ||
        s.maxpacketsize < 0 || s.poolUsageWarningPercentEntries_ > 100 ||
        s.cancelPoolUsageWarningPercentEntries_ > 100 ||
        s.poolUsageWarningPercentEntries_ > s.cancelPoolUsageWarningPercentEntries_) {
        return std::nullopt;
    }
    // The file is written with each statistics report: none without them, and it needs a name.
    if (metricsfileGiven && (s.metricsfile.empty() || s.logstatsinterval <= 0)) {
        return std::nullopt;
    }
    // The counts are derived only after the size and percentages are final, so the order of the
    // options does not matter.
    s.poolUsageWarningNumPackets_ = entriesFor(s.packetpoolsize, s.poolUsageWarningPercentEntries_);
    s.cancelPoolUsageWarningNumPackets_ =
        entriesFor(s.packetpoolsize, s.cancelPoolUsageWarningPercentEntries_);
    return s;
}

// Usage goes to stderr and the process exits with status 1.
void usageAndExit() {
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace tallyx::ingestd
