// The pace of a run: a periodic POSIX timer that signals SIGRTMAX, the signal blocked except while
// the run waits between bursts, and the check for expiries that came while it was not waiting.
#pragma once

#include <signal.h>
#include <time.h>

#include <csignal>
#include <cstdint>

#include "pktsynth/outcome.hpp"

namespace tallyx::pktsynth {

// The clock of the timer and of the run's start and end times.
inline constexpr clockid_t clock_id = CLOCK_REALTIME;

class PacingTimer {
  public:
    // OverrunCheck: whether an overrun ends the run (-o turns it off).
    explicit PacingTimer(int OverrunCheck);
    // Deletes the timer and puts the signal mask back as it was.
    ~PacingTimer();
    PacingTimer(const PacingTimer&) = delete;
    PacingTimer& operator=(const PacingTimer&) = delete;

    // Installs the handler, creates the timer and arms it to expire every intervalMs
    // milliseconds, the first time one interval from now, then blocks its signal; the error names
    // the call that failed. At most one timer is started at a time in a process.
    Outcome start(std::uint32_t intervalMs);
    // Waits for the next expiry, or gives the overrun error when the check is on and the timer
    // expired more than once since the last wait.
    Outcome awaitExpiry();

  private:
    // The handler of SIGRTMAX. It runs only while the run waits (the signal is blocked at all
    // other times) and only reads and sets the flags of the timer that sent it.
    static void timer_intr(int, siginfo_t* info, void*);

    timer_t id_{};
    bool created_ = false;
    bool blocked_ = false;
    sigset_t previousMask_{};
    sigset_t waitMask_{};
    const volatile std::sig_atomic_t OverrunCheck_;
    volatile std::sig_atomic_t expired_ = 0;
    volatile std::sig_atomic_t overrun_ = 0;
};

}  // namespace tallyx::pktsynth
