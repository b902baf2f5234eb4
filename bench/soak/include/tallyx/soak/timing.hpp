// How far a replay's arrivals stray from the capture's timing, window by window over the run: the
// error of a datagram is its arrival after the first one less its capture time after the first
// one (divided by the replay factor). A constant delay cancels out; lateness that adds up shows as
// window medians that grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tallyx::soak {

struct TimingWindow {
    double fromSeconds = 0;  // into the replay, by capture time
    std::size_t datagrams = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

struct TimingReport {
    std::size_t expected = 0;
    std::size_t received = 0;
    std::size_t duplicates = 0;
    std::vector<TimingWindow> windows;
    // Median of the last window less median of the first.
    double growthMs = 0;
};

class TimingCheck {
  public:
    // The capture's time stamps in order, and the replay factor (-x).
    TimingCheck(std::vector<std::int64_t> captureNs, double factor);

    // The datagram with this index in the capture arrived at this time (any clock, nanoseconds).
    void arrival(std::size_t index, std::int64_t arrivalNs);
    TimingReport report(std::size_t windows) const;

  private:
    std::vector<std::int64_t> captureNs_;
    double factor_;
    std::vector<std::optional<std::int64_t>> arrivalNs_;
    std::size_t duplicates_ = 0;
};

}  // namespace tallyx::soak
