// Sequence accounting of received export datagrams: per exporter and stream, how many sequence
// numbers never arrived, and how many datagrams came twice, late, or from an exporter that
// started again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "tallyx/ip_address.hpp"
#include "tallyx/json.hpp"

namespace tallyx::sequence {

// How far behind the next expected number a datagram may start and still count as reordered or
// repeated: in records for versions 5, 7 and 8, in packets for version 9. Further back, it counts
// as the exporter starting again. A power of two; each stream keeps one bit per number.
inline constexpr std::uint32_t kWindow = 2048;

// The stream a datagram belongs to: its exporter, its version, and for versions 5 and 8 the
// engine, for version 9 the source id, that number their datagrams each on their own.
struct StreamKey {
    IpAddress exporter;
    std::uint16_t version = 0;
    std::uint8_t engineType = 0;
    std::uint8_t engineId = 0;
    std::uint32_t sourceId = 0;

    friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

struct StreamKeyHash {
    std::size_t operator()(const StreamKey& k) const noexcept;
};

// What a datagram's header says about its place in its stream.
struct Place {
    std::uint16_t version = 0;
    std::uint8_t engineType = 0;  // versions 5 and 8
    std::uint8_t engineId = 0;    // versions 5 and 8
    std::uint32_t sourceId = 0;   // version 9
    bool sequenced = false;       // version 1 carries no sequence number
    // The first number the datagram takes (flow_sequence; the version 9 packet sequence) and how
    // many it takes (the record count; one packet for version 9): the next expected number is
    // their sum.
    std::uint32_t sequence = 0;
    std::uint32_t numbers = 0;
};

// The place of a datagram of version 1, 5, 7, 8 or 9 (header bytes it lacks read as zeros);
// nullopt for any other version.
std::optional<Place> placeOf(std::span<const std::uint8_t> datagram);

// How one datagram of a stream arrived.
enum class Arrival {
    unsequenced,  // version 1: counted, nothing more
    first,        // the stream's first datagram
    inOrder,      // at the next expected number
    afterGap,     // ahead of it: the numbers between never arrived (so far)
    duplicate,    // behind it, bringing no number that was missing
    late,         // behind it, filling numbers that were missing
    restart,      // further behind than the window: the exporter started again
};

struct Counts {
    std::uint64_t datagrams = 0;
    // Numbers that never arrived: records for versions 5, 7 and 8, packets for version 9. Exact
    // when nothing arrived more than the window late.
    std::uint64_t lost = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t late = 0;
    std::uint64_t restarts = 0;
};

// One stream: the next number expected and, for the kWindow numbers before it, which arrived.
// Sequence numbers wrap at 2^32: a datagram up to 2^31 - 1 numbers ahead is ahead, one further
// away is behind. Constant work per datagram; nothing allocated.
class Tracker {
  public:
    // A datagram from `sequence` on taking `numbers` numbers (below 2^16, as a count field holds).
    Arrival account(std::uint32_t sequence, std::uint32_t numbers);
    // A datagram that carries no sequence number.
    void countUnsequenced() { ++counts_.datagrams; }

    const Counts& counts() const { return counts_; }

  private:
    void begin(std::uint32_t sequence, std::uint32_t numbers);
    // Moves the next expected number past `gap` numbers that did not arrive, then `numbers` that
    // did.
    void advance(std::uint32_t gap, std::uint32_t numbers);
    // A datagram before the stream's first one, while that is still inside the window.
    Arrival beforeFirst(std::uint32_t sequence, std::uint32_t numbers, std::uint32_t behind);
    // Numbers from `from` on, at most kWindow of them, that behind the next expected one did
    // not arrive; marks them arrived.
    std::uint32_t fill(std::uint32_t from, std::uint32_t n);
    void mark(std::uint32_t from, std::uint32_t n, bool arrived);

    bool started_ = false;
    std::uint32_t expected_ = 0;
    // The first number since the stream began, and whether the window still reaches it: an
    // earlier number within the window then arrived late, not twice.
    std::uint32_t first_ = 0;
    bool firstInWindow_ = false;
    // One bit per number, at the number modulo kWindow: set when it arrived.
    std::array<std::uint64_t, kWindow / 64> arrived_{};
    Counts counts_;
};

struct Stream {
    StreamKey key;
    Tracker tracker;
};

// Every stream heard from, found by its key in constant time; a stream's state is made when its
// first datagram arrives, and nothing is allocated for the datagrams that follow.
class Ledger {
  public:
    // Accounts a datagram that the tool accepted; nullopt, and nothing counted, for a version
    // that has no stream.
    std::optional<Arrival> account(const IpAddress& exporter,
                                   std::span<const std::uint8_t> datagram);

    // In the order first heard.
    const std::deque<Stream>& streams() const { return streams_; }

  private:
    std::deque<Stream> streams_;  // addresses stay put as streams are added
    std::unordered_map<StreamKey, Stream*, StreamKeyHash> index_;
    Stream* last_ = nullptr;  // exporters tend to send several datagrams in a row
};

// The report at the end of a run: one line per stream, in the order first heard.
void writeReport(std::FILE* out, const Ledger& ledger);
// The same as one JSON object per line.
void writeReport(json::Writer& out, const Ledger& ledger);

}  // namespace tallyx::sequence
