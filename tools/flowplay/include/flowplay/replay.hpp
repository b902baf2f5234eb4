// Replaying a capture: its export datagrams streamed from the file to the outbox in capture order,
// paced in bursts or at the capture's own timing.
#pragma once

#include <cstdint>

#include "flowplay/outbox.hpp"
#include "tallyx/capture/reader.hpp"

namespace tallyx::flowplay {

struct ReplayPacing {
    // Without a factor: a full pause of `delayMs` after every `burst` datagrams (never when the
    // burst is not above 0).
    int burst = 10;
    int delayMs = 1000;
    // Above 0: each datagram is due when the capture's time since the first datagram, divided by
    // the factor, has passed since the first one went; what is due goes out together.
    double factor = 0;
};

enum class ReplayEnd {
    done,        // the end of the capture, or `limit` datagrams
    sendFailed,  // the outbox tells which datagram and why
    readFailed,  // the capture is damaged or cut inside a packet (the reader tells why); what came
                 // before it went out
};

// Sends the payload of every packet the reader finds to be an export datagram, at most `limit` of
// them; the reader counts the packets skipped and why. Memory stays the same however long the
// capture: one packet is read at a time, and a batch is copied into the outbox.
ReplayEnd replay(capture::Reader& reader, Outbox& outbox, const ReplayPacing& pacing,
                 std::uint64_t limit);

}  // namespace tallyx::flowplay
