// Reading and walking a capture in-process (datagrams per second), beside reading the same
// datagrams from a datafile, and writing a capture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/capture/walk.hpp"
#include "tallyx/capture/writer.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_file.hpp"

namespace {

using namespace tallyx;
using capture::test::Bytes;

constexpr int kDatagrams = 10000;

// Full version 5 datagrams (1464 bytes), as a capture behind Ethernet, IPv4 and UDP, and as a
// datafile; written once for every benchmark.
struct Files {
    test::TempDir dir;
    std::string capture = dir.file("run.pcap");
    std::string datafile = dir.file("10.0.0.1");
    Bytes datagram = test::ClassicBuilder(5, 30).each(classic::Field::dOctets, 1500).bytes();
    Bytes frame = capture::test::ethernet(
        0x0800, capture::test::Ipv4Packet{}(capture::test::udp(40000, 2055, datagram)));

    Files() {
        std::vector<capture::test::CapturedFrame> frames;
        for (int i = 0; i < kDatagrams; ++i) {
            frames.push_back({frame, 1'765'879'200'000'000'000 + i * 1000});
        }
        capture::test::writePcap(capture, DLT_EN10MB, frames);
        UniqueFile f(std::fopen(datafile.c_str(), "wb"));
        for (int i = 0; i < kDatagrams; ++i) {
            datafile::writeFixedRecord(f.get(), datagram, datagram.size());
        }
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// The whole capture, opened and read to its end; with argument 1 behind a filter.
void BM_ReadCapture(benchmark::State& state) {
    const Files& f = files();
    std::size_t datagrams = 0;
    for (auto _ : state) {
        capture::Reader r;
        if (!r.open(f.capture.c_str()) || (state.range(0) != 0 && !r.setFilter("udp port 2055"))) {
            state.SkipWithError(r.error());
            return;
        }
        capture::Packet p;
        while (r.next(p) == capture::Reader::Next::packet) {
            datagrams += p.verdict == capture::Verdict::datagram ? 1 : 0;
            benchmark::DoNotOptimize(p.datagram.payload.data());
        }
    }
    if (datagrams != static_cast<std::size_t>(kDatagrams) * state.iterations()) {
        state.SkipWithError("a datagram was skipped");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
}
BENCHMARK(BM_ReadCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same datagrams from a datafile, record by record.
void BM_ReadDatafile(benchmark::State& state) {
    const Files& f = files();
    std::size_t records = 0;
    std::vector<std::uint8_t> record;
    for (auto _ : state) {
        UniqueFile file(std::fopen(f.datafile.c_str(), "rb"));
        datafile::Reader r(file.get(), false);
        while (r.next(record) == datafile::ReadStatus::record) {
            ++records;
            benchmark::DoNotOptimize(record.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(records));
}
BENCHMARK(BM_ReadDatafile)->Unit(benchmark::kMillisecond);

// One frame walked from the Ethernet header to the export datagram.
void BM_WalkFrame(benchmark::State& state) {
    const Files& f = files();
    capture::Datagram d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            capture::walk(DLT_EN10MB, f.frame, static_cast<std::uint32_t>(f.frame.size()), d));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkFrame);

// Datagrams written behind synthetic headers with both checksums, to a file that takes them all.
void BM_WriteCapture(benchmark::State& state) {
    const Files& f = files();
    capture::Writer w;
    if (!w.open("/dev/null")) {
        state.SkipWithError(w.error());
        return;
    }
    capture::ReceivedDatagram d{{10, 0, 0, 1}, 40000, {}, 2055, 1'765'879'200'000'000'000,
                                f.datagram};
    for (auto _ : state) {
        d.arrivalNs += 1000;
        if (!w.write(d)) {
            state.SkipWithError(w.error());
            break;
        }
    }
    w.close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCapture);

}  // namespace
