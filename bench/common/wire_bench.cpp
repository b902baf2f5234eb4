// Decoding a full version 5 datagram and walking a version 9 packet.
#include <benchmark/benchmark.h>

#include "tallyx/classic.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/v9.hpp"

namespace {

using tallyx::classic::Field;

// Each iteration decodes the same datagram, built once outside the timed loop, and reads three
// fields from every record it reports present.
void BM_DecodeFullV5Datagram(benchmark::State& state) {
    tallyx::test::ClassicBuilder b(5, 30);
    b.each(Field::srcaddr, 0x0a000001).each(Field::dPkts, 1).each(Field::dOctets, 1500);
    const std::vector<std::uint8_t>& bytes = b.bytes();
    // The field positions are looked up at compile time, so the loop times only decoding and
    // reading.
    constexpr auto kPkts = tallyx::classic::kV5Record.at(Field::dPkts);
    constexpr auto kOctets = tallyx::classic::kV5Record.at(Field::dOctets);
    constexpr auto kSrc = tallyx::classic::kV5Record.at(Field::srcaddr);
    for (auto _ : state) {
        const auto d = tallyx::classic::decode(bytes);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < d.recordsPresent(); ++i) {
            const std::uint8_t* r = d.recordAt(i);
            // Summing the fields and passing the sum to DoNotOptimize keeps the compiler from
            // dropping the reads.
            sum += tallyx::classic::get(r, kPkts) + tallyx::classic::get(r, kOctets) +
                   tallyx::classic::get(r, kSrc);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes per second come from iterations times the datagram's size.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFullV5Datagram);

void BM_WalkV9Packet(benchmark::State& state) {
    // A template flowset and 16 data flowsets of 80 bytes each: a packet near the size limit.
    tallyx::test::V9Builder b;
    // Template 256 has four fields of 4 bytes each, so one record takes 16 bytes.
    b.templates({{256, {{1, 4}, {2, 4}, {8, 4}, {12, 4}}}});
    for (int i = 0; i < 16; ++i) {
        b.flowset(256, std::vector<std::uint8_t>(80, static_cast<std::uint8_t>(i)));
    }
    const std::vector<std::uint8_t> packet = b.bytes();
    for (auto _ : state) {
        // A fresh walker each iteration starts again at the packet's first flowset.
        tallyx::v9::FlowsetWalker w(packet);
        tallyx::v9::Flowset f;
        std::size_t bytes = 0;
        // Adding up the flowset lengths gives the walk a result that cannot be optimized away.
        while (w.next(f)) {
            bytes += f.length;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkV9Packet);

}  // namespace
