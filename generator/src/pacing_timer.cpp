// The pacing timer of a run and the handler of its signal.
#include "pktsynth/pacing_timer.hpp"

#include <atomic>

#include "tallyx/signals.hpp"

namespace tallyx::pktsynth {

namespace {

constexpr char kSigactionFailed[] = "sigaction SIGALRM";
constexpr char kTimerCreateFailed[] = "timer_create";
constexpr char kTimerSettimeFailed[] = "timer_settime";
constexpr char kTimerOverrun[] = "Timer overrun";

// The timer whose signals count. A deleted timer's signal may still be pending, and its value
// then names a timer that is gone: the handler ignores every signal but the current timer's.
std::atomic<void*> currentTimer{nullptr};
static_assert(std::atomic<void*>::is_always_lock_free);

}  // namespace

PacingTimer::PacingTimer(int OverrunCheck) : OverrunCheck_(OverrunCheck != 0 ? 1 : 0) {}

PacingTimer::~PacingTimer() {
    if (created_) {
        currentTimer.store(nullptr);
        timer_delete(id_);
    }
    if (blocked_) {
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }
}

Outcome PacingTimer::start(std::uint32_t intervalMs) {
    if (!installSignalAction(SIGRTMAX, timer_intr)) {
        return Outcome::error(kSigactionFailed);
    }
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMAX;
    ev.sigev_value.sival_ptr = this;
    if (timer_create(clock_id, &ev, &id_) != 0) {
        return Outcome::error(kTimerCreateFailed);
    }
    created_ = true;
    currentTimer.store(this);
    // The first expiry comes one interval after arming, and then every interval.
    itimerspec period{};
    period.it_value.tv_sec = static_cast<time_t>(intervalMs / 1000);
    period.it_value.tv_nsec = static_cast<long>((intervalMs % 1000) * 1000000);
    period.it_interval = period.it_value;
    if (timer_settime(id_, 0, &period, nullptr) != 0) {
        return Outcome::error(kTimerSettimeFailed);
    }
    sigset_t timerSignal;
    sigemptyset(&timerSignal);
    sigaddset(&timerSignal, SIGRTMAX);
    sigprocmask(SIG_BLOCK, &timerSignal, &previousMask_);
    blocked_ = true;
    // The wait lets the timer's signal in even if it was blocked before the run.
    waitMask_ = previousMask_;
    sigdelset(&waitMask_, SIGRTMAX);
    return {};
}

Outcome PacingTimer::awaitExpiry() {
    while (expired_ == 0) {
        sigsuspend(&waitMask_);  // returns once a handler has run
    }
    expired_ = 0;
    if (overrun_ != 0) {
        return Outcome::error(kTimerOverrun);
    }
    return {};
}

void PacingTimer::timer_intr(int, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER || info->si_value.sival_ptr != currentTimer.load()) {
        return;  // not from the current timer: no timer to ask
    }
    PacingTimer* timer = static_cast<PacingTimer*>(info->si_value.sival_ptr);
    if (timer->OverrunCheck_ != 0 && timer_getoverrun(timer->id_) != 0) {
        timer->overrun_ = 1;
    }
    timer->expired_ = 1;
}

}  // namespace tallyx::pktsynth
