// Nanoseconds per datagram that the sequence accounting adds to a receiving tool (-L): version 5
// datagrams from 1, 1000 or 100000 exporters in turn, each stream in order or with every 10th
// datagram lost, every 7th twice and every 13th swapped with the next; allocations counted while
// accounting, and the memory of the streams.
#include <benchmark/benchmark.h>

#include <vector>

#include "tallyx/sequence.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/datagrams.hpp"

namespace {

using tallyx::IpAddress;
using tallyx::classic::Field;
using tallyx::sequence::Ledger;

constexpr std::uint32_t kRecords = 30;

// The order in which one exporter's datagrams arrive: positions 0, 1, 2, ... or with faults.
std::vector<std::uint32_t> arrivals(std::size_t n, bool faults) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!faults || i % 10 != 9) {
            order.push_back(i);
            if (faults && i % 7 == 6) {
                order.push_back(i);
            }
        }
    }
    if (faults) {
        for (std::size_t i = 12; i + 1 < order.size(); i += 13) {
            std::swap(order[i], order[i + 1]);
        }
    }
    return order;
}

void BM_Account(benchmark::State& state) {
    const auto exporters = static_cast<std::size_t>(state.range(0));
    const bool faults = state.range(1) != 0;
    std::vector<IpAddress> addresses;
    for (std::size_t i = 0; i < exporters; ++i) {
        addresses.push_back(*IpAddress::parse("10.0.0.1")->plus(i));
    }
    // One datagram per position, shared by all exporters (each has its own stream).
    const std::vector<std::uint32_t> order = arrivals(1000, faults);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        datagrams.push_back(
            tallyx::test::ClassicBuilder(5, kRecords).header(Field::flow_sequence, i * kRecords));
    }
    Ledger ledger;
    for (const IpAddress& a : addresses) {
        ledger.account(a, datagrams[0]);
    }
    // Every position once with the allocations counted, then the timed rounds: the next
    // position of every exporter in turn.
    const auto round = [&](std::size_t position) {
        const std::vector<std::uint8_t>& d = datagrams[order[position]];
        for (const IpAddress& a : addresses) {
            benchmark::DoNotOptimize(ledger.account(a, d));
        }
    };
    const std::size_t allocations = tallyx::test::allocationsDuring([&] {
        for (std::size_t p = 1; p < order.size(); ++p) {
            round(p);
        }
    });
    std::size_t position = 1;
    std::size_t accounted = 0;
    for (auto _ : state) {
        round(position);
        accounted += addresses.size();
        position = position + 1 < order.size() ? position + 1 : 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(accounted));
    state.counters["ns_per_datagram"] = benchmark::Counter(
        static_cast<double>(accounted), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["bytes_per_stream"] = sizeof(tallyx::sequence::Stream);
}
BENCHMARK(BM_Account)->ArgNames({"exporters", "faults"})->ArgsProduct({{1, 1000, 100000}, {0, 1}});

}  // namespace
