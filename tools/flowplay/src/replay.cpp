// The capture replay loop.
#include "flowplay/replay.hpp"

#include "flowplay/pacing.hpp"

namespace tallyx::flowplay {
namespace {

// Paced by bursts: a batch goes when it is full or ends a burst, and a full burst is followed by
// the full pause, also when it is the last one.
class BurstPacer {
  public:
    BurstPacer(Outbox& outbox, const ReplayPacing& pacing) : outbox_(outbox), pacing_(pacing) {}

    bool take(const capture::Packet& packet) {
        outbox_.copy(packet.datagram.payload);
        const bool burstFull = ++inBurst_ == pacing_.burst;
        if ((outbox_.full() || burstFull) && !outbox_.flush()) {
            return false;
        }
        if (burstFull) {
            pauseFor(pacing_.delayMs);
            inBurst_ = 0;
        }
        return true;
    }

  private:
    Outbox& outbox_;
    const ReplayPacing& pacing_;
    int inBurst_ = 0;
};

// At the capture's timing: every deadline counts from the same start, so that waking late once
// does not push back the datagrams after it.
class TimedPacer {
  public:
    TimedPacer(Outbox& outbox, double factor) : outbox_(outbox), factor_(factor) {}

    bool take(const capture::Packet& packet) {
        if (first_) {
            first_ = false;
            firstNs_ = packet.timeNs;
            startNs_ = monotonicNs();
        } else {
            const std::int64_t due = startNs_ + replayOffsetNs(firstNs_, packet.timeNs, factor_);
            if (due > monotonicNs()) {
                // What was due before this one goes now, together.
                if (!outbox_.empty() && !outbox_.flush()) {
                    return false;
                }
                sleepUntil(due);
            }
        }
        outbox_.copy(packet.datagram.payload);
        return !outbox_.full() || outbox_.flush();
    }

  private:
    Outbox& outbox_;
    double factor_;
    bool first_ = true;
    std::int64_t firstNs_ = 0;
    std::int64_t startNs_ = 0;
};

template <class Pacer>
ReplayEnd replayWith(capture::Reader& reader, Outbox& outbox, Pacer& pacer, std::uint64_t limit) {
    capture::Packet packet;
    ReplayEnd end = ReplayEnd::done;
    for (std::uint64_t taken = 0; taken < limit;) {
        const capture::Reader::Next next = reader.next(packet);
        if (next != capture::Reader::Next::packet) {
            end = next == capture::Reader::Next::end ? ReplayEnd::done : ReplayEnd::readFailed;
            break;
        }
        if (packet.verdict != capture::Verdict::datagram) {
            continue;
        }
        if (!pacer.take(packet)) {
            return ReplayEnd::sendFailed;
        }
        ++taken;
    }
    if (!outbox.empty() && !outbox.flush()) {
        return ReplayEnd::sendFailed;
    }
    return end;
}

}  // namespace

ReplayEnd replay(capture::Reader& reader, Outbox& outbox, const ReplayPacing& pacing,
                 std::uint64_t limit) {
    if (pacing.factor > 0) {
        TimedPacer pacer(outbox, pacing.factor);
        return replayWith(reader, outbox, pacer, limit);
    }
    BurstPacer pacer(outbox, pacing);
    return replayWith(reader, outbox, pacer, limit);
}

}  // namespace tallyx::flowplay
