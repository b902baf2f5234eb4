// Flatness of a long run's samples, judged on medians of thirds after the warm-up.
#include "tallyx/soak/trend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace tallyx::soak {
namespace {

// Takes v by value so that sorting leaves the caller's vector alone. An even count averages the
// two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of the last third less median of the first third, of one field.
template <typename Field>
double growth(const std::vector<const Sample*>& s, Field field) {
    // third is rounded down, so the two thirds never overlap and the middle samples are left out.
    // With 10 samples, indices 0 to 2 are compared with 7 to 9.
    const std::size_t third = s.size() / 3;
    std::vector<double> first, last;
    for (std::size_t i = 0; i < third; ++i) {
        first.push_back(field(*s[i]));
        last.push_back(field(*s[s.size() - third + i]));
    }
    return median(last) - median(first);
}

Verdict judgeOne(const std::vector<const Sample*>& all, const Bounds& b) {
    Verdict v;
    v.series = all.front()->series;
    v.start = *all.front();
    v.end = *all.back();
    std::vector<const Sample*> settled;
    for (const Sample* s : all) {
        // Warm-up is counted from this series' own first sample, so a restarted daemon's new
        // series gets its own warm-up.
        if (s->seconds - v.start.seconds >= b.warmupSeconds) {
            settled.push_back(s);
        }
    }
    v.samples = settled.size();
    // With the default six samples, each third holds at least two. A shorter series gets
    // afterWarmup set to its last sample so that there is still something to show.
    if (settled.size() < b.minSamples) {
        v.afterWarmup = v.end;
        v.reason =
            "too short to judge: " + std::to_string(settled.size()) + " samples after the warm-up";
        return v;
    }
    v.judged = true;
    v.afterWarmup = *settled.front();
    v.rssGrowthKib = growth(settled, [](const Sample& s) { return s.rssKib; });
    v.fdsGrowth = growth(settled, [](const Sample& s) { return s.fds; });
    v.threadsGrowth = growth(settled, [](const Sample& s) { return s.threads; });
    // The allowance is the larger of the fixed KiB and the percentage of resident memory after
    // warm-up. At 100000 KiB and 1 % it is 1000 KiB; at 10000 KiB the 256 KiB floor holds.
    const double rssAllowed = std::max(b.rssKib, v.afterWarmup.rssKib * b.rssPercent / 100);
    char text[160];
    // Only the first failing check gives the reason. Descriptors and threads are allowed no growth
    // at all.
    if (v.rssGrowthKib > rssAllowed) {
        std::snprintf(text, sizeof text, "resident memory grew by %.0f KiB (allowed %.0f)",
                      v.rssGrowthKib, rssAllowed);
        v.reason = text;
    } else if (v.fdsGrowth > 0) {
        std::snprintf(text, sizeof text, "open descriptors grew by %.1f", v.fdsGrowth);
        v.reason = text;
    } else if (v.threadsGrowth > 0) {
        std::snprintf(text, sizeof text, "threads grew by %.1f", v.threadsGrowth);
        v.reason = text;
    } else {
        v.flat = true;
    }
    return v;
}

}  // namespace

std::vector<Verdict> judge(const std::vector<Sample>& samples, const Bounds& bounds) {
    std::vector<std::string> order;
    // The map groups samples by name, while order keeps the order of first appearance. Every list
    // gets at least one sample, so front() in judgeOne is valid.
    std::map<std::string, std::vector<const Sample*>> bySeries;
    for (const Sample& s : samples) {
        auto& list = bySeries[s.series];
        if (list.empty()) {
            order.push_back(s.series);
        }
        list.push_back(&s);
    }
    std::vector<Verdict> verdicts;
    for (const std::string& name : order) {
        verdicts.push_back(judgeOne(bySeries[name], bounds));
    }
    return verdicts;
}

bool allFlat(const std::vector<Verdict>& verdicts) {
    bool anyJudged = false;
    for (const Verdict& v : verdicts) {
        if (v.judged && !v.flat) {
            return false;
        }
        anyJudged = anyJudged || v.judged;
    }
    return anyJudged;
}

std::optional<std::vector<Sample>> readSamples(std::istream& in, std::string& error) {
    std::string line;
    if (!std::getline(in, line)) {
        error = "no header line";
        return std::nullopt;
    }
    std::vector<std::string> columns;
    {
        std::istringstream header(line);
        for (std::string c; header >> c;) {
            columns.push_back(c);
        }
    }
    // Gives a column's index in the header, or -1 when it is absent. If a name appears twice, the
    // first one counts.
    const auto column = [&](const char* name) -> long {
        const auto it = std::find(columns.begin(), columns.end(), name);
        return it == columns.end() ? -1 : it - columns.begin();
    };
    const long t = column("t"), series = column("series"), rss = column("rss_kib"),
               fds = column("fds"), threads = column("threads");
    for (const auto& [index, name] : {std::pair{t, "t"},
                                      {series, "series"},
                                      {rss, "rss_kib"},
                                      {fds, "fds"},
                                      {threads, "threads"}}) {
        if (index < 0) {
            error = std::string("no column ") + name;
            return std::nullopt;
        }
    }
    std::vector<Sample> samples;
    for (std::size_t lineNumber = 2; std::getline(in, line); ++lineNumber) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; fields >> x;) {
            f.push_back(x);
        }
        if (f.empty()) {
            continue;
        }
        if (f.size() != columns.size()) {
            error = "line " + std::to_string(lineNumber) + " has " + std::to_string(f.size()) +
                    " fields, not " + std::to_string(columns.size());
            return std::nullopt;
        }
        Sample s;
        // std::stod throws invalid_argument or out_of_range, both caught here as std::exception,
        // when a field does not begin with a number or does not fit a double.
        try {
            s.seconds = std::stod(f[static_cast<std::size_t>(t)]);
            s.series = f[static_cast<std::size_t>(series)];
            s.rssKib = std::stod(f[static_cast<std::size_t>(rss)]);
            s.fds = std::stod(f[static_cast<std::size_t>(fds)]);
            s.threads = std::stod(f[static_cast<std::size_t>(threads)]);
        } catch (const std::exception&) {
            error = "line " + std::to_string(lineNumber) + " does not read as numbers";
            return std::nullopt;
        }
        samples.push_back(s);
    }
    return samples;
}

}  // namespace tallyx::soak
