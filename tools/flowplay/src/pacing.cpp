// Pauses and deadlines on the monotonic clock.
#include "flowplay/pacing.hpp"

#include <cerrno>
#include <ctime>

namespace tallyx::flowplay {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// This assumes ns is not negative; 2'500'000'000 gives {2, 500'000'000}.
timespec toTimespec(std::int64_t ns) {
    return {static_cast<time_t>(ns / kNanosPerSecond), static_cast<long>(ns % kNanosPerSecond)};
}

}  // namespace

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// The deadline is absolute, so a wait that a signal cuts short and is retried does not run longer.
// Any other result ends the loop.
void sleepUntil(std::int64_t deadlineNs) {
    const timespec deadline = toTimespec(deadlineNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// A delay of zero or less waits not at all. A delay of 1000 ms gives a deadline 1'000'000'000 ns
// after now.
void pauseFor(int delayMs) {
    if (delayMs <= 0) {
        return;
    }
    sleepUntil(monotonicNs() + static_cast<std::int64_t>(delayMs) * 1'000'000);
}

// For example, first 1e9, time 3e9 and factor 2 give a gap of 2e9 and an offset of 1e9 ns. The
// offset is compared as a double before the cast, so a result too large for int64 becomes
// kMaxOffsetNs.
std::int64_t replayOffsetNs(std::int64_t firstNs, std::int64_t timeNs, double factor) {
    if (timeNs <= firstNs) {
        return 0;
    }
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(timeNs, firstNs, &gap)) {
        return kMaxOffsetNs;
    }
    const double offset = static_cast<double>(gap) / factor;
    return offset >= static_cast<double>(kMaxOffsetNs) ? kMaxOffsetNs
                                                       : static_cast<std::int64_t>(offset);
}

}  // namespace tallyx::flowplay
