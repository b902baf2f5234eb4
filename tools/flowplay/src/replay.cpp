// The capture replay loop.
#include "flowplay/replay.hpp"

namespace tallyx::flowplay {

// Replays at most `limit` datagrams through the pacer. Packets with another verdict are skipped
// and don't count toward the limit. When `sources` is given, each exporter is mapped to a source
// address, and an exporter left without one stops the run.
ReplayEnd replay(capture::Reader& reader, Pacer& pacer, std::uint64_t limit, Sources* sources) {
    capture::Packet packet;
    ReplayEnd end = ReplayEnd::done;
    for (std::uint64_t taken = 0; taken < limit;) {
        const capture::Reader::Next next = reader.next(packet);
        if (next != capture::Reader::Next::packet) {
            // End of file gives done and a read failure gives readFailed; in both cases the pacer
            // is still finished after the loop.
            end = next == capture::Reader::Next::end ? ReplayEnd::done : ReplayEnd::readFailed;
            break;
        }
        if (packet.verdict != capture::Verdict::datagram) {
            continue;
        }
        const IpAddress* source =
            sources != nullptr ? sources->of(packet.datagram.source) : nullptr;
        if (sources != nullptr && source == nullptr) {
            // What came before it still goes.
            return pacer.finish() ? ReplayEnd::noSource : ReplayEnd::sendFailed;
        }
        if (!pacer.take(packet.datagram.payload, packet.timeNs, source)) {
            return ReplayEnd::sendFailed;
        }
        ++taken;
    }
    // If the limit is reached before the end of the capture, `end` stays done.
    return pacer.finish() ? end : ReplayEnd::sendFailed;
}

}  // namespace tallyx::flowplay
