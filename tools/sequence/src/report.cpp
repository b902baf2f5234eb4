// The sequence report: its line text and its JSON objects, one per stream.
#include <cinttypes>

#include "tallyx/sequence.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::sequence {
namespace {

// The stream, by exporter and version, then its engine (versions 5 and 8) or source id (9).
constexpr char kStream[] = "sequence %s version %u: ";
constexpr char kEngineStream[] = "sequence %s version %u engine %u/%u: ";
constexpr char kSourceStream[] = "sequence %s version %u source %" PRIu32 ": ";
// What arrived: the lost numbers are records, or packets for version 9.
constexpr char kCounts[] = "%" PRIu64 " datagrams, %" PRIu64 " %s lost, %" PRIu64
                           " duplicates, %" PRIu64 " late, %" PRIu64 " restarts\n";
constexpr char kUnsequenced[] = "%" PRIu64 " datagrams, no sequence numbers\n";

// Versions 5 and 8 carry engine fields in their keys; version 7's key leaves them zero, so its
// line shows no engine.
bool hasEngine(std::uint16_t version) {
    return version == 5 || version == 8;
}

// Version 9 numbers one per packet, so its losses are packets; versions 5, 7 and 8 number records.
const char* lostUnit(std::uint16_t version) {
    return version == v9::kVersion ? "packets" : "records";
}

}  // namespace

void writeReport(std::FILE* out, const Ledger& ledger) {
    for (const Stream& s : ledger.streams()) {
        const StreamKey& k = s.key;
        const IpAddressText exporter = addressText(k.exporter);
        // Widened to unsigned so the argument matches the %u in the stream formats.
        const unsigned version = k.version;
        if (hasEngine(k.version)) {
            std::fprintf(out, kEngineStream, exporter.data(), version, unsigned{k.engineType},
                         unsigned{k.engineId});
        } else if (k.version == v9::kVersion) {
            std::fprintf(out, kSourceStream, exporter.data(), version, k.sourceId);
        } else {
            std::fprintf(out, kStream, exporter.data(), version);
        }
        const Counts& c = s.tracker.counts();
        // Version 1 streams are only ever counted by countUnsequenced, so only the datagram total
        // means anything.
        if (k.version == 1) {
            std::fprintf(out, kUnsequenced, c.datagrams);
        } else {
            std::fprintf(out, kCounts, c.datagrams, c.lost, lostUnit(k.version), c.duplicates,
                         c.late, c.restarts);
        }
    }
}

void writeReport(json::Writer& out, const Ledger& ledger) {
    for (const Stream& s : ledger.streams()) {
        const StreamKey& k = s.key;
        const Counts& c = s.tracker.counts();
        // Each stream becomes one line: an outer object holding a "sequence" object, both closed
        // before endLine.
        out.beginObject().key("sequence").beginObject();
        out.key("exporter").string(addressText(k.exporter).data());
        out.key("version").number(k.version);
        if (hasEngine(k.version)) {
            out.key("engine_type").number(k.engineType).key("engine_id").number(k.engineId);
        } else if (k.version == v9::kVersion) {
            out.key("source_id").number(k.sourceId);
        }
        out.key("datagrams").number(c.datagrams);
        // Version 1 objects stop at "datagrams", without the loss, duplicate, late and restart
        // fields, matching the text line.
        if (k.version != 1) {
            // The key names its unit, like lostUnit does for the text line, so readers need not
            // check the version.
            out.key(k.version == v9::kVersion ? "lost_packets" : "lost_records").number(c.lost);
            out.key("duplicates").number(c.duplicates);
            out.key("late").number(c.late);
            out.key("restarts").number(c.restarts);
        }
        out.endObject().endObject().endLine();
    }
}

}  // namespace tallyx::sequence
