// The pacer, and its waits on the monotonic clock.
#include "flowplay/pacer.hpp"

#include <cerrno>
#include <ctime>

namespace tallyx::flowplay {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Waits until the monotonic clock reads the deadline, whatever interrupts the wait.
void sleepUntil(std::int64_t deadlineNs) {
    const timespec deadline{static_cast<time_t>(deadlineNs / kNanosPerSecond),
                            static_cast<long>(deadlineNs % kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

bool Pacer::take(std::span<const std::uint8_t> datagram, std::int64_t timeNs,
                 const IpAddress* source) {
    const bool timed = pacing_.factor > 0;
    if (timed && !awaitDue(timeNs)) {
        return false;
    }
    outbox_.copy(datagram, source);
    if (timed) {
        return !outbox_.full() || flush();
    }
    return closeBurst();
}

bool Pacer::finish() {
    return outbox_.empty() || flush();
}

bool Pacer::flush() {
    if (!outbox_.flush()) {
        return false;
    }
    progress_.tick(outbox_.sent());
    return true;
}

bool Pacer::closeBurst() {
    const bool burstFull = ++inBurst_ == pacing_.burst;
    if ((outbox_.full() || burstFull) && !flush()) {
        return false;
    }
    if (burstFull) {
        // The full delay, to a deadline fixed before the wait; a negative one waits not at all.
        if (pacing_.delayMs > 0) {
            waitUntil(monotonicNs() + static_cast<std::int64_t>(pacing_.delayMs) * 1'000'000);
        }
        inBurst_ = 0;
    }
    return true;
}

bool Pacer::awaitDue(std::int64_t timeNs) {
    if (first_) {
        first_ = false;
        firstNs_ = timeNs;
        startNs_ = monotonicNs();
    } else {
        // Every deadline counts from the same start, so that waking late once does not push
        // back the datagrams after it.
        const std::int64_t due = startNs_ + replayOffsetNs(firstNs_, timeNs, pacing_.factor);
        if (due > monotonicNs()) {
            // What was due before this one goes now, together.
            if (!outbox_.empty() && !flush()) {
                return false;
            }
            waitUntil(due);
        }
    }
    return true;
}

void Pacer::waitUntil(std::int64_t deadlineNs) {
    while (progress_.drawing()) {
        const std::int64_t next = monotonicNs() + Progress::kRedrawNs;
        if (next >= deadlineNs) {
            break;
        }
        sleepUntil(next);
        progress_.tick(outbox_.sent());
    }
    sleepUntil(deadlineNs);
}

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
