// The player's clock: full pauses after bursts, and the deadlines of a capture replayed at its own
// timing.
#pragma once

#include <cstdint>

namespace tallyx::flowplay {

// Waits the full delay, to a deadline fixed before the wait, whatever interrupts it.
void pauseFor(int delayMs);

// The monotonic clock in nanoseconds, and a wait until it reads `deadlineNs`.
std::int64_t monotonicNs();
void sleepUntil(std::int64_t deadlineNs);

// The longest wait a deadline asks for, about 31 years: a tiny factor cannot overflow the clock.
inline constexpr std::int64_t kMaxOffsetNs = 1'000'000'000'000'000'000;

// When a packet captured at `timeNs` is due, counted from the moment the one captured at
// `firstNs` went: the capture's gap divided by the factor (above 0). A packet stamped before the
// first one is due at once.
std::int64_t replayOffsetNs(std::int64_t firstNs, std::int64_t timeNs, double factor);

}  // namespace tallyx::flowplay
