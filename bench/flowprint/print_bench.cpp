// Datagrams per second that flowprint decodes and formats, its output going to a file; and the same
// datagrams taken from a loopback socket as received live, and from a capture file (-r).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "flowprint/flowprint.hpp"
#include "tallyx/capture/writer.hpp"
#include "tallyx/receiver.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_file.hpp"

namespace {

using tallyx::classic::Field;
using tallyx::test::ClassicBuilder;

// Prints the datagram over and over into a temporary file, as text or as JSON lines (-j), going
// back to its start now and then so that the file stays small; every row still goes through
// stdio into the file.
void printInto(benchmark::State& state, const std::vector<std::uint8_t>& datagram, bool ackOnly,
               bool json = false, bool devNull = false) {
    tallyx::UniqueFile file(devNull ? std::fopen("/dev/null", "w") : std::tmpfile());
    if (json) {
        tallyx::flowprint::bufferJsonLines(file.get());  // as the program does with -j
    }
    tallyx::flowprint::Printer printer(file.get(), stderr, "flowprint", ackOnly, json);
    const tallyx::flowprint::Origin origin{*tallyx::IpAddress::parse("192.168.100.200"), 40000,
                                           1'700'000'000'123'456'789};
    std::size_t n = 0;
    for (auto _ : state) {
        tallyx::Received view(datagram);
        if (!printer.print(view, origin)) {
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
std::vector<std::uint8_t> fullV5() {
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
    return b.bytes();
}

// json 0: text, json 1: JSON lines (-j), in the same run; null 1: into /dev/null, the formatting
// alone without the kernel's copy of the bytes (JSON lines, which name every field, are about
// twice the bytes of the text).
void BM_PrintV5ThirtyRecords(benchmark::State& state) {
    printInto(state, fullV5(), false, state.range(0) != 0, state.range(1) != 0);
}
BENCHMARK(BM_PrintV5ThirtyRecords)->ArgNames({"json", "null"})->ArgsProduct({{0, 1}, {0, 1}});

void setRate(benchmark::State& state, std::int64_t datagrams) {
    state.SetItemsProcessed(datagrams);
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

// Live: a burst waits in the socket (sent while the timer is paused), then flowprint's receive
// and printer take it, in content mode.
void BM_DecodeLiveV5(benchmark::State& state) {
    constexpr int kBurst = 1000;
    std::optional<tallyx::flowtool::Receiver> receiver = tallyx::flowtool::Receiver::open(
        "flowprint", {.port = 0, .socketBuffer = 16 * 1024 * 1024});
    if (!receiver) {
        state.SkipWithError("no socket");
        return;
    }
    const std::vector<std::uint8_t> datagram = fullV5();
    tallyx::test::UdpSocket sender;
    tallyx::UniqueFile file(std::tmpfile());
    tallyx::flowprint::Printer printer(file.get(), stderr, "flowprint", false);
    const tallyx::flowprint::Origin origin{*tallyx::IpAddress::parse("127.0.0.1"), 40000, 0};
    std::int64_t printed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::rewind(file.get());
        for (int i = 0; i < kBurst; ++i) {
            sender.sendTo(receiver->port(), datagram);
        }
        state.ResumeTiming();
        for (int i = 0; i < kBurst; ++i) {
            if (receiver->next({.flushWhenIdle = file.get()}) !=
                tallyx::flowtool::Receiver::Outcome::datagram) {
                state.SkipWithError("receive failed");
                return;
            }
            tallyx::Received view(receiver->datagram());
            if (!printer.print(view, origin)) {
                state.SkipWithError("datagram refused");
                return;
            }
            ++printed;
        }
        std::fflush(file.get());
    }
    setRate(state, printed);
}
BENCHMARK(BM_DecodeLiveV5);

// From a capture: flowprint -r over a file of the same datagrams, each behind its frame headers.
void BM_DecodeCaptureV5(benchmark::State& state) {
    constexpr int kDatagrams = 10000;
    const tallyx::test::TempDir dir;
    tallyx::flowprint::Settings settings;
    settings.captureFile = dir.file("v5.pcap");
    const std::vector<std::uint8_t> datagram = fullV5();
    tallyx::capture::Writer writer;
    if (!writer.open(settings.captureFile.c_str())) {
        state.SkipWithError(writer.error());
        return;
    }
    for (int i = 0; i < kDatagrams; ++i) {
        writer.write({{127, 0, 0, 1},
                      40000,
                      {127, 0, 0, 1},
                      9991,
                      1'700'000'000'000'000'000 + i * 10'000,
                      datagram});
    }
    writer.close();
    tallyx::UniqueFile file(std::tmpfile());
    std::int64_t printed = 0;
    for (auto _ : state) {
        std::rewind(file.get());
        if (tallyx::flowprint::printCapture(settings, "flowprint", file.get(), stderr) != 0) {
            state.SkipWithError("capture refused");
            return;
        }
        printed += kDatagrams;
    }
    setRate(state, printed);
}
BENCHMARK(BM_DecodeCaptureV5);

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
    printInto(state, b.bytes(), false, state.range(0) != 0);
}
BENCHMARK(BM_PrintV8PrePortProtocol)->ArgName("json")->Arg(0)->Arg(1);

// A version 9 packet as pktsynth sends it for one template of four 4-byte fields: the template
// flowset and a data flowset of 89 records. The text shows two flowset lines; the JSON lines
// carry the template and every record's values as well.
void BM_PrintV9TemplateAndData(benchmark::State& state) {
    std::vector<std::uint8_t> records;
    for (std::uint32_t r = 1; r <= 89; ++r) {
        for (int f = 0; f < 4; ++f) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                records.push_back(static_cast<std::uint8_t>(r >> shift));
            }
        }
    }
    const std::vector<std::uint8_t> packet =
        tallyx::test::V9Builder()
            .unixSecs(1700000000)
            .templates({{256, {{1, 4}, {2, 4}, {8, 4}, {12, 4}}}})
            .flowset(256, records)
            .bytes();
    printInto(state, packet, false, state.range(0) != 0);
}
BENCHMARK(BM_PrintV9TemplateAndData)->ArgName("json")->Arg(0)->Arg(1);

// Acknowledgment mode: the header checks and one line.
void BM_AcknowledgeV5(benchmark::State& state) {
    printInto(state, ClassicBuilder(5, 30).bytes(), true, state.range(0) != 0);
}
BENCHMARK(BM_AcknowledgeV5)->ArgName("json")->Arg(0)->Arg(1);

}  // namespace
