// Whether a long run's resident memory, descriptors and threads stay flat: judged on the medians
// of the first and last thirds of the samples after a warm-up, so that a single spike on a busy
// machine decides nothing and a steady creep decides everything.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyx::soak {

// One sample of one process (or one life of a restarted daemon): the series it belongs to.
struct Sample {
    double seconds = 0;  // since the start of the soak
    std::string series;
    double rssKib = 0;
    double fds = 0;
    double threads = 0;
};

struct Bounds {
    double warmupSeconds = 30;  // counted from each series' first sample
    // Resident memory may grow by the larger of these between the two medians.
    double rssKib = 256;
    double rssPercent = 1;
    // At least this many samples after warm-up, or the series is too short to judge.
    std::size_t minSamples = 6;
};

struct Verdict {
    std::string series;
    Sample start;
    Sample afterWarmup;
    Sample end;
    std::size_t samples = 0;  // after warm-up
    // Medians of the last third less those of the first third, after warm-up.
    double rssGrowthKib = 0;
    double fdsGrowth = 0;
    double threadsGrowth = 0;
    bool judged = false;  // false: too few samples after the warm-up
    bool flat = false;
    std::string reason;  // why not flat or not judged
};

// Judges each series (in order of first appearance).
std::vector<Verdict> judge(const std::vector<Sample>& samples, const Bounds& bounds);

// The run is flat when at least one series was judged and every judged one is flat (a life of a
// restarted daemon may be too short to judge; it decides nothing).
bool allFlat(const std::vector<Verdict>& verdicts);

// Reads samples from text: a header line naming the columns, then one line per sample, fields
// separated by blanks. The columns t, series, rss_kib, fds and threads are used; others are
// passed over. Nullopt with the reason in `error` when a column is missing or a line does not
// read.
std::optional<std::vector<Sample>> readSamples(std::istream& in, std::string& error);

}  // namespace tallyx::soak
