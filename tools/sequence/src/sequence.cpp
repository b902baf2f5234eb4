// Sequence accounting: where a datagram sits in its stream, the window of recent numbers, and the
// ledger of streams.
#include <algorithm>
#include <bit>
#include <cstring>

#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/sequence.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::sequence {
namespace {

static_assert(std::has_single_bit(kWindow) && kWindow % 64 == 0);

// Half the number circle: a distance below it is ahead, from it on behind.
constexpr std::uint32_t kHalf = 0x80000000u;

using classic::Field;

// Calls f(word, mask) for the bits of n numbers from `from` on (n at most kWindow), a word of the
// window at a time.
template <class F>
void forBits(std::array<std::uint64_t, kWindow / 64>& bits, std::uint32_t from, std::uint32_t n,
             F f) {
    while (n != 0) {
        const std::uint32_t at = from % kWindow;
        const std::uint32_t bit = at % 64;
        const std::uint32_t take = std::min(n, 64 - bit);
        const std::uint64_t ones = take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1;
        f(bits[at / 64], ones << bit);
        from += take;
        n -= take;
    }
}

}  // namespace

std::size_t StreamKeyHash::operator()(const StreamKey& k) const noexcept {
    const std::uint64_t rest = (std::uint64_t{k.version} << 48) |
                               (std::uint64_t{k.engineType} << 40) |
                               (std::uint64_t{k.engineId} << 32) | k.sourceId;
    // Mixed so that streams of one exporter spread as well as exporters do.
    return IpAddressHash{}(k.exporter) ^ (rest * 0x9e3779b97f4a7c15ull);
}

std::optional<Place> placeOf(std::span<const std::uint8_t> datagram) {
    // The longest header read here is version 8's; what the datagram lacks reads as zeros.
    std::array<std::uint8_t, classic::kV8Header.size> h{};
    if (!datagram.empty()) {
        std::memcpy(h.data(), datagram.data(), std::min(datagram.size(), h.size()));
    }
    Place p;
    p.version = be16(h.data());
    switch (p.version) {
        case 1:
            return p;
        case 5:
        case 7:
        case 8: {
            // The three headers place these fields alike; taken from the layouts once.
            static_assert(classic::kV5Header.at(Field::flow_sequence).offset ==
                              classic::kV7Header.at(Field::flow_sequence).offset &&
                          classic::kV5Header.at(Field::flow_sequence).offset ==
                              classic::kV8Header.at(Field::flow_sequence).offset &&
                          classic::kV5Header.at(Field::engine_id).offset ==
                              classic::kV8Header.at(Field::engine_id).offset &&
                          classic::kV5Header.at(Field::engine_type).offset ==
                              classic::kV8Header.at(Field::engine_type).offset);
            constexpr classic::FieldSpec kCount = classic::kV5Header.at(Field::count);
            constexpr classic::FieldSpec kSequence = classic::kV5Header.at(Field::flow_sequence);
            constexpr classic::FieldSpec kEngineType = classic::kV5Header.at(Field::engine_type);
            constexpr classic::FieldSpec kEngineId = classic::kV5Header.at(Field::engine_id);
            p.sequenced = true;
            p.sequence = classic::get(h.data(), kSequence);
            p.numbers = classic::get(h.data(), kCount);
            if (p.version != 7) {
                p.engineType = static_cast<std::uint8_t>(classic::get(h.data(), kEngineType));
                p.engineId = static_cast<std::uint8_t>(classic::get(h.data(), kEngineId));
            }
            return p;
        }
        case v9::kVersion: {
            v9::PacketHeader v9header;
            v9::readHeader(std::span<const std::uint8_t>(h.data(), v9::kHeaderSize), v9header);
            p.sequenced = true;
            p.sequence = v9header.sequence;
            p.numbers = 1;
            p.sourceId = v9header.sourceId;
            return p;
        }
        default:
            return std::nullopt;
    }
}

Arrival Tracker::account(std::uint32_t sequence, std::uint32_t numbers) {
    ++counts_.datagrams;
    if (!started_) {
        begin(sequence, numbers);
        return Arrival::first;
    }
    const std::uint32_t ahead = sequence - expected_;
    if (ahead == 0) {
        advance(0, numbers);
        return Arrival::inOrder;
    }
    if (ahead < kHalf) {
        counts_.lost += ahead;
        advance(ahead, numbers);
        return Arrival::afterGap;
    }
    const std::uint32_t behind = expected_ - sequence;  // 1 to 2^31
    if (behind > kWindow) {
        ++counts_.restarts;
        begin(sequence, numbers);
        return Arrival::restart;
    }
    // A datagram without records fills nothing, wherever it starts.
    if (numbers != 0 && firstInWindow_ && sequence - first_ >= kHalf) {
        return beforeFirst(sequence, numbers, behind);
    }
    const std::uint32_t filled = fill(sequence, std::min(numbers, behind));
    if (numbers > behind) {
        advance(0, numbers - behind);
    }
    if (filled == 0) {
        ++counts_.duplicates;
        return Arrival::duplicate;
    }
    counts_.lost -= filled;
    ++counts_.late;
    return Arrival::late;
}

void Tracker::begin(std::uint32_t sequence, std::uint32_t numbers) {
    started_ = true;
    // Nothing before the first datagram is known missing.
    arrived_.fill(~std::uint64_t{0});
    expected_ = sequence + numbers;
    first_ = sequence;
    firstInWindow_ = numbers < kWindow;
}

void Tracker::advance(std::uint32_t gap, std::uint32_t numbers) {
    // Together the two cover every bit a number of the new window maps to.
    mark(expected_, gap, false);
    mark(expected_ + gap, numbers, true);
    // Both below 2^31 + 2^16, and the distance at most kWindow before: nothing wraps.
    expected_ += gap + numbers;
    if (firstInWindow_ && expected_ - first_ >= kWindow) {
        firstInWindow_ = false;
    }
}

Arrival Tracker::beforeFirst(std::uint32_t sequence, std::uint32_t numbers, std::uint32_t behind) {
    // It was sent before the first datagram that arrived: a late arrival. Its numbers were never
    // counted missing; those between its end and the first datagram are now known to be.
    const std::uint32_t before = first_ - sequence;  // 1 to behind
    if (numbers < before) {
        const std::uint32_t gap = before - numbers;
        mark(sequence + numbers, gap, false);
        counts_.lost += gap;
    } else {
        counts_.lost -= fill(first_, std::min(numbers, behind) - before);
    }
    first_ = sequence;  // behind by at most kWindow: the window still reaches it
    if (numbers > behind) {
        advance(0, numbers - behind);
    }
    ++counts_.late;
    return Arrival::late;
}

std::uint32_t Tracker::fill(std::uint32_t from, std::uint32_t n) {
    std::uint32_t missing = 0;
    forBits(arrived_, from, n, [&](std::uint64_t& word, std::uint64_t mask) {
        missing += static_cast<std::uint32_t>(std::popcount(~word & mask));
        word |= mask;
    });
    return missing;
}

void Tracker::mark(std::uint32_t from, std::uint32_t n, bool arrived) {
    if (n >= kWindow) {
        arrived_.fill(arrived ? ~std::uint64_t{0} : 0);
        return;
    }
    forBits(arrived_, from, n, [&](std::uint64_t& word, std::uint64_t mask) {
        word = arrived ? word | mask : word & ~mask;
    });
}

std::optional<Arrival> Ledger::account(const IpAddress& exporter,
                                       std::span<const std::uint8_t> datagram) {
    const std::optional<Place> place = placeOf(datagram);
    if (!place) {
        return std::nullopt;
    }
    const StreamKey key{exporter, place->version, place->engineType, place->engineId,
                        place->sourceId};
    Stream* stream = last_;
    if (stream == nullptr || !(stream->key == key)) {
        const auto found = index_.find(key);
        if (found != index_.end()) {
            stream = found->second;
        } else {
            stream = &streams_.emplace_back(Stream{key, {}});
            index_.emplace(key, stream);
        }
        last_ = stream;
    }
    if (!place->sequenced) {
        stream->tracker.countUnsequenced();
        return Arrival::unsequenced;
    }
    return stream->tracker.account(place->sequence, place->numbers);
}

}  // namespace tallyx::sequence
