// Replay timing error per window of the run.
#include "tallyx/soak/timing.hpp"

#include <algorithm>
#include <utility>

namespace tallyx::soak {
namespace {

// Sorts v in place and picks the element nearest q along it. For five values, q 0.99 gives index
// 4, the largest, and q 0.5 gives index 2. For four values, q 0.5 rounds 2.0 to index 2, the upper
// middle.
double quantile(std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

// arrivalNs_ is sized from captureNs_ after the move. This works only because captureNs_ is
// declared first and so is initialized first.
TimingCheck::TimingCheck(std::vector<std::int64_t> captureNs, double factor)
    : captureNs_(std::move(captureNs)), factor_(factor), arrivalNs_(captureNs_.size()) {}

// An index past the capture is dropped without being counted. A second arrival for the same index
// keeps the first time and counts as a duplicate.
void TimingCheck::arrival(std::size_t index, std::int64_t arrivalNs) {
    if (index >= arrivalNs_.size()) {
        return;
    }
    if (arrivalNs_[index]) {
        ++duplicates_;
        return;
    }
    arrivalNs_[index] = arrivalNs;
}

TimingReport TimingCheck::report(std::size_t windows) const {
    TimingReport r;
    r.expected = captureNs_.size();
    r.duplicates = duplicates_;
    // The reference is the first datagram of the capture that arrived.
    std::size_t first = 0;
    while (first < arrivalNs_.size() && !arrivalNs_[first]) {
        ++first;
    }
    if (first == arrivalNs_.size() || windows == 0) {
        return r;
    }
    const double span = static_cast<double>(captureNs_.back() - captureNs_[first]) / factor_;
    std::vector<std::vector<double>> errors(windows);
    for (std::size_t i = first; i < arrivalNs_.size(); ++i) {
        if (!arrivalNs_[i]) {
            continue;
        }
        ++r.received;
        const double due = static_cast<double>(captureNs_[i] - captureNs_[first]) / factor_;
        const double came = static_cast<double>(*arrivalNs_[i] - *arrivalNs_[first]);
        // span is in nanoseconds of replay time, and each window takes an equal share of it. With
        // a span of 100 s and 10 windows, a datagram due at 37 s goes to window 3, and one due at
        // the span itself is clamped into window 9.
        std::size_t w =
            span > 0 ? static_cast<std::size_t>(due / span * static_cast<double>(windows)) : 0;
        w = std::min(w, windows - 1);
        errors[w].push_back((came - due) / 1e6);
    }
    for (std::size_t w = 0; w < windows; ++w) {
        TimingWindow tw;
        tw.fromSeconds = span * static_cast<double>(w) / static_cast<double>(windows) / 1e9;
        tw.datagrams = errors[w].size();
        if (!errors[w].empty()) {
            tw.maxMs = *std::max_element(errors[w].begin(), errors[w].end());
            tw.p99Ms = quantile(errors[w], 0.99);
            tw.medianMs = quantile(errors[w], 0.5);
        }
        r.windows.push_back(tw);
    }
    const auto filled = [](const TimingWindow& w) { return w.datagrams > 0; };
    const auto firstFilled = std::find_if(r.windows.begin(), r.windows.end(), filled);
    const auto lastFilled = std::find_if(r.windows.rbegin(), r.windows.rend(), filled);
    if (firstFilled != r.windows.end()) {
        r.growthMs = lastFilled->medianMs - firstFilled->medianMs;
    }
    return r;
}

}  // namespace tallyx::soak
