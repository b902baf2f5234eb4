// Replaying a capture: its export datagrams streamed from the file to the pacer in capture order.
#pragma once

#include <cstdint>

#include "flowplay/pacer.hpp"
#include "flowplay/sources.hpp"
#include "tallyx/capture/reader.hpp"

namespace tallyx::flowplay {

enum class ReplayEnd {
    done,        // the end of the capture, or `limit` datagrams
    sendFailed,  // the outbox tells which datagram and why
    readFailed,  // the capture is damaged or cut inside a packet (the reader tells why); what came
                 // before it went out
    noSource,    // an exporter found no source address left (the sources tell which); what came
                 // before it went out
};

// Sends the payload of every packet the reader finds to be an export datagram, at most `limit` of
// them; the reader counts the packets skipped and why. Memory stays the same however long the
// capture, but for an entry per exporter with sources: one packet is read at a time, and the
// pacer copies it into the outbox. With sources, each datagram leaves from its exporter's source
// address; without, from the socket's own.
ReplayEnd replay(capture::Reader& reader, Pacer& pacer, std::uint64_t limit, Sources* sources);

}  // namespace tallyx::flowplay
