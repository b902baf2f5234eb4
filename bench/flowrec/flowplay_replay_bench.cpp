// The player's capture replay against its datafile replay of the same datagrams, its batched sends
// against a bare sendmmsg sender, and its peak memory on a long capture. Rates are counted at one
// draining receiver on loopback (recvmmsg into an 8 MB buffer, so that it never holds the sender
// back; datagrams received over the span from the first to the last); each figure is the median
// of several runs.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/draining_receiver.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/unique_fd.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tallyx::test;
namespace frames = tallyx::capture::test;

constexpr int kDatagrams = 10000;  // what a datafile holds at most
constexpr int kRuns = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Full version 5 datagrams, as a datafile and as a pcap capture (Ethernet, IPv4, UDP).
std::string writeFullV5Datafile(const TempDir& dir) {
    return tallyx::test::writeDatafile(dir.file("datafile"), fixedRecord(fullV5(), recordSize(5)),
                                       kDatagrams);
}

std::string writeCapture(const TempDir& dir, const Bytes& payload, int packets) {
    const Bytes frame =
        frames::ethernet(frames::kIpv4, frames::Ipv4Packet{}(frames::udp(40000, 2055, payload)));
    const std::string path = dir.file("capture.pcap");
    frames::writePcap(
        path, DLT_EN10MB,
        std::vector<frames::CapturedFrame>(static_cast<std::size_t>(packets),
                                           frames::CapturedFrame{frame, frames::kStart}));
    return path;
}

// The real player sending a file as fast as the pacing allows: one burst, one pause.
double playerRate(const std::string& file, long& received) {
    DrainingReceiver receiver;
    const RunResult r =
        run({binPath("flowplay"), "-d", "127.0.0.1", "-p", std::to_string(receiver.port()), "-f",
             file, "-b", "1000000", "-i", "1"});
    std::size_t lastSize = 0;
    receiver.settle(lastSize);
    received = static_cast<long>(receiver.received());
    return r.status == 0 ? receiver.rate() : 0;
}

// Replay from a capture against replay from a datafile of the same 10000 full version 5
// datagrams: the player reads the capture a packet at a time while it sends, the datafile in
// memory.
void BM_PlayerCaptureAgainstDatafile(benchmark::State& state) {
    TempDir dir;
    const std::string datafile = writeFullV5Datafile(dir);
    const std::string capture = writeCapture(dir, fullV5(), kDatagrams);
    std::vector<double> fromDatafile;
    std::vector<double> fromCapture;
    long received = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            fromDatafile.push_back(playerRate(datafile, received));
            fromCapture.push_back(playerRate(capture, received));
        }
    }
    state.counters["datafile_dps"] = median(fromDatafile);
    state.counters["capture_dps"] = median(fromCapture);
    state.counters["capture_over_datafile"] = median(fromCapture) / median(fromDatafile);
}
BENCHMARK(BM_PlayerCaptureAgainstDatafile)->Iterations(1)->Unit(benchmark::kSecond);

// A bare sender: the same datagrams, each in a buffer of its own as the player holds a datafile's
// records, in batches of 32 through sendmmsg, from a socket with the player's default send buffer.
double bareRate(const std::vector<Bytes>& datagrams, long& received) {
    DrainingReceiver receiver;
    const tallyx::UniqueFd fd = udpSender(90000);
    const sockaddr_in to = socketAddress(receiver.port());
    constexpr std::size_t kBatch = 32;
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t sent = 0; sent < datagrams.size();) {
        const std::size_t n = std::min(kBatch, datagrams.size() - sent);
        for (std::size_t i = 0; i < n; ++i) {
            const Bytes& d = datagrams[sent + i];
            iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
        }
        const int took = sendmmsg(fd.get(), messages.data(), static_cast<unsigned>(n), 0);
        if (took < 0) {
            return 0;
        }
        sent += static_cast<std::size_t>(took);
    }
    std::size_t lastSize = 0;
    receiver.settle(lastSize);
    received = static_cast<long>(receiver.received());
    return receiver.rate();
}

// The player from a datafile and from a capture against the bare sender, all with the same 10000
// full version 5 datagrams.
void BM_PlayerSendsAgainstBareSendmmsg(benchmark::State& state) {
    TempDir dir;
    const std::string datafile = writeFullV5Datafile(dir);
    const std::string capture = writeCapture(dir, fullV5(), kDatagrams);
    const std::vector<Bytes> datagrams(kDatagrams, fixedRecord(fullV5(), recordSize(5)));
    std::vector<double> player;
    std::vector<double> fromCapture;
    std::vector<double> bare;
    std::vector<double> playerGot;
    std::vector<double> bareGot;
    long received = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            player.push_back(playerRate(datafile, received));
            playerGot.push_back(static_cast<double>(received));
            fromCapture.push_back(playerRate(capture, received));
            bare.push_back(bareRate(datagrams, received));
            bareGot.push_back(static_cast<double>(received));
        }
    }
    state.counters["player_dps"] = median(player);
    state.counters["player_capture_dps"] = median(fromCapture);
    state.counters["bare_dps"] = median(bare);
    state.counters["player_over_bare"] = median(player) / median(bare);
    state.counters["player_capture_over_bare"] = median(fromCapture) / median(bare);
    state.counters["player_received"] = median(playerGot);
    state.counters["bare_received"] = median(bareGot);
}
BENCHMARK(BM_PlayerSendsAgainstBareSendmmsg)->Iterations(1)->Unit(benchmark::kSecond);

// The real player streaming a capture of `packets` small datagrams: its peak resident memory
// stays the same however long the capture. The standard time program starts it and reports the
// figure.
void BM_PlayerCapturePeakMemory(benchmark::State& state) {
    if (!canMeasurePeakMemory()) {
        state.SkipWithError("needs /usr/bin/time");
        return;
    }
    TempDir dir;
    const int packets = static_cast<int>(state.range(0));
    const std::string capture = writeCapture(dir, ClassicBuilder(1, 1).bytes(), packets);
    UdpSocket sink;  // never read: what it cannot hold is dropped
    long maxKb = 0;
    for (auto _ : state) {
        const std::optional<long> kb = peakResidentKb({binPath("flowplay"), "-d", "127.0.0.1", "-p",
                                                       std::to_string(sink.port()), "-f", capture,
                                                       "-b", "1000000", "-i", "1"});
        if (!kb) {
            state.SkipWithError("the player failed");
            return;
        }
        maxKb = std::max(maxKb, *kb);
    }
    state.counters["peak_rss_kB"] = static_cast<double>(maxKb);
    state.counters["capture_MB"] = static_cast<double>(std::filesystem::file_size(capture)) / 1e6;
}
BENCHMARK(BM_PlayerCapturePeakMemory)
    ->Arg(1)
    ->Arg(10000)
    ->Arg(300000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
