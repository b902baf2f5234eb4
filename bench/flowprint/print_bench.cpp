// Datagrams per second that flowprint decodes and formats, its output going to a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "flowprint/flowprint.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/unique_file.hpp"

namespace {

using tallyx::classic::Field;
using tallyx::test::ClassicBuilder;

// Prints the datagram over and over into a temporary file, going back to its start now and then
// so that the file stays small; every row still goes through stdio into the file.
void printInto(benchmark::State& state, const std::vector<std::uint8_t>& datagram, bool ackOnly) {
    tallyx::UniqueFile file(std::tmpfile());
    tallyx::flowprint::Printer printer(file.get(), stderr, "flowprint", ackOnly);
    std::size_t n = 0;
    for (auto _ : state) {
        if (!printer.print(datagram, "192.168.100.200")) {
            state.SkipWithError("datagram refused");
            break;
        }
        if (++n % 4096 == 0) {
            std::rewind(file.get());
        }
    }
    std::fflush(file.get());
    state.SetItemsProcessed(state.iterations());
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A full version 5 datagram: 30 records with addresses, ports and counters of every width.
void BM_PrintV5ThirtyRecords(benchmark::State& state) {
    ClassicBuilder b(5, 30);
    b.header(Field::unix_secs, 1700000000)
        .each(Field::srcaddr, 0x0a000001, 0x01010101)
        .each(Field::dstaddr, 0xc0a80001, 7)
        .each(Field::srcport, 1024, 97)
        .each(Field::dstport, 80, 1)
        .each(Field::input, 1)
        .each(Field::output, 2)
        .each(Field::prot, 6, 0)
        .each(Field::dPkts, 1, 13)
        .each(Field::dOctets, 1500, 99991)
        .each(Field::src_as, 64512, 1)
        .each(Field::dst_as, 3320, 11);
    printInto(state, b.bytes(), false);
}
BENCHMARK(BM_PrintV5ThirtyRecords);

// A full version 8 PREPORTPROTOCOL datagram as the generator sends it: 35 records in 1468 bytes.
void BM_PrintV8PrePortProtocol(benchmark::State& state) {
    ClassicBuilder b(8, 35, 14);
    b.header(Field::unix_secs, 1700000000)
        .each(Field::src_prefix, 0x0a000000, 0x100)
        .each(Field::dst_prefix, 0xac100000, 0x100)
        .each(Field::src_mask, 24, 0)
        .each(Field::dst_mask, 16, 0)
        .each(Field::tos, 0, 1)
        .each(Field::prot, 17, 0)
        .each(Field::srcport, 5000, 3)
        .each(Field::dstport, 53, 0)
        .each(Field::input, 3)
        .each(Field::output, 4)
        .each(Field::dPkts, 10, 1000)
        .each(Field::dOctets, 4000, 123457)
        .padTo(tallyx::classic::kMaxDatagram);
    printInto(state, b.bytes(), false);
}
BENCHMARK(BM_PrintV8PrePortProtocol);

// Acknowledgment mode: the header checks and one line.
void BM_AcknowledgeV5(benchmark::State& state) {
    printInto(state, ClassicBuilder(5, 30).bytes(), true);
}
BENCHMARK(BM_AcknowledgeV5);

}  // namespace
