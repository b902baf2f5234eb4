// The recorder's highest loss-free rate on loopback and its cost per datagram at one and at
// 100,000 exporters (beside a bare recorder doing the same file work), the player's pacing over
// a minute, and loading 10000 records (time in process, peak memory of the real player).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "flowplay/loader.hpp"
#include "tallyx/batch_send.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/paced.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"
#include "tallyx/unique_file.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tallyx::test;

double monoNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A datafile of n records: full version 5 records, or version 9 records of `v9Size` bytes.
std::string writeRecords(const TempDir& dir, int n, std::size_t v9Size) {
    return tallyx::test::writeDatafile(
        dir.file("datafile"),
        v9Size == 0 ? fixedRecord(fullV5(), recordSize(5)) : v9Record(v9Datagram(v9Size, 7)), n);
}

// One trial: `count` full version 5 datagrams at `rate` per second into a recorder with the
// receive buffer `socketBuffer`, writing a capture as well when asked. Returns how many it
// recorded.
long recordAtRate(double rate, long count, int socketBuffer, bool capture) {
    TempDir dir;
    std::vector<std::string> args = {
        "-c", std::to_string(count), "-s", std::to_string(socketBuffer), "-d", dir.path()};
    if (capture) {
        args.insert(args.end(), {"-w", dir.file("recorded.pcap")});
    }
    Receiver recorder = startReceiver("flowrec", args, "Listening on");
    Child& rec = *recorder.child;
    sendPaced(recorder.port, fullV5(), count, rate);
    // A recorder that got everything has finished; one that lost some waits for the rest.
    const double deadline = monoNow() + 3.0;
    while (!rec.exited() && monoNow() < deadline) {
        usleep(10000);
    }
    if (!rec.exited()) {
        rec.signal(SIGINT);
    }
    const RunResult r = rec.wait();
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("([0-9]+) flows has been recorded"))) {
        return 0;
    }
    return std::stol(m[1]);
}

// Finds the highest rate, to about 5 percent, at which a one-second run loses nothing; with
// capture 1 the recorder also writes everything to a capture (-w).
void BM_RecorderHighestLossFreeRate(benchmark::State& state) {
    const int socketBuffer = static_cast<int>(state.range(0));
    const bool capture = state.range(1) != 0;
    double best = 0, worst = 0;
    for (auto _ : state) {
        double low = 0, high = 0;
        for (double rate = 10000; rate <= 640000; rate *= 2) {
            const long n = static_cast<long>(rate);
            if (recordAtRate(rate, n, socketBuffer, capture) == n) {
                low = rate;
            } else {
                high = rate;
                break;
            }
        }
        while (high > 0 && high - low > 0.05 * high) {
            const double mid = (low + high) / 2;
            const long n = static_cast<long>(mid);
            (recordAtRate(mid, n, socketBuffer, capture) == n ? low : high) = mid;
        }
        best = low;
        worst = high;
    }
    state.counters["loss_free_per_s"] = best;
    state.counters["first_loss_per_s"] = worst;
    state.counters["loss_free_MB_per_s"] = best * 1464 / 1e6;
}
BENCHMARK(BM_RecorderHighestLossFreeRate)
    ->ArgNames({"sockbuf", "capture"})
    ->ArgsProduct({{90000, 4000000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Nanoseconds a thread or process has run on a processor (/proc/.../schedstat), or -1.
long long cpuNs(const std::string& schedstat) {
    std::ifstream in(schedstat);
    long long ns = -1;
    in >> ns;
    return ns;
}

// Peak resident memory of a running process in kB (VmHWM), or -1.
long peakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Whether the process has ended (a zombie until its parent reaps it, or gone).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z';
}

// Waits (bounded) until the socket on the port has nothing left to read.
void waitDrained(std::uint16_t port) {
    waitReceiveQueueEmpty(port, std::chrono::milliseconds(0), std::chrono::seconds(120));
}

// Sends `rounds` full version 5 datagrams from each exporter, the exporters in turn, each from
// its own address of 127.0.0.0/8, in chunks that the receiver empties from its socket before the
// next: the receiver's work is measured, not what its socket can hold.
void sendInTurn(std::uint16_t port, const std::vector<tallyx::IpAddress>& exporters, int rounds) {
    const tallyx::UniqueFd fd = udpSender(1 << 22);
    const tallyx::SocketAddress to =
        tallyx::SocketAddress::of(*tallyx::IpAddress::parse("127.0.0.1"), port);
    tallyx::BatchSender sender(fd.get(), to.get(), to.length);
    const Bytes datagram = fullV5();
    constexpr std::size_t kChunk = 1024;
    const std::vector<std::span<const std::uint8_t>> views(kChunk, datagram);
    std::vector<tallyx::IpAddress> sources;
    const std::size_t total = exporters.size() * static_cast<std::size_t>(rounds);
    for (std::size_t first = 0; first < total; first += kChunk) {
        const std::size_t n = std::min(kChunk, total - first);
        sources.clear();
        for (std::size_t i = first; i < first + n; ++i) {
            sources.push_back(exporters[i % exporters.size()]);
        }
        sender.send(std::span(views).first(n), sources);
        waitDrained(port);
    }
}

// A bare recorder doing the work flowrec does for each datagram, with nothing else: recvmmsg in
// batches of 32, then the record appended to its exporter's datafile, through one buffered file
// for a single exporter, or opened, written and closed for each datagram when the exporters are
// more than may stay open (as when they speak in turn).
class BareRecorder {
  public:
    BareRecorder(const std::string& directory, bool oneExporter)
        : socket_("127.0.0.1"), directory_(directory), oneExporter_(oneExporter) {
        socket_.setReceiveBuffer(4194304);
        buffers_ = std::make_unique<std::uint8_t[]>(kBatch * kSize);
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov_[i] = {buffers_.get() + i * kSize, kSize};
            messages_[i].msg_hdr.msg_iov = &iov_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_name = &from_[i];
        }
        thread_ = std::thread([this] { loop(); });
        while (tid_ == 0) {
            std::this_thread::yield();
        }
    }
    ~BareRecorder() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }
    long long cpuNs() const {
        return ::cpuNs("/proc/self/task/" + std::to_string(tid_) + "/schedstat");
    }

  private:
    static constexpr std::size_t kBatch = 32, kSize = 65535, kRecord = 1464;

    void loop() {
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        const tallyx::UniqueFd dir(::open(directory_.c_str(), O_DIRECTORY | O_RDONLY));
        tallyx::UniqueFile one;
        std::vector<char> oneBuffer(64 * 1024);
        if (oneExporter_) {
            one.reset(std::fopen((directory_ + "/one").c_str(), "ab"));
            std::setvbuf(one.get(), oneBuffer.data(), _IOFBF, oneBuffer.size());
        }
        while (!stop_) {
            for (auto& m : messages_) {
                m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            }
            const int n = ::recvmmsg(socket_.fd(), messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                usleep(100);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const std::uint8_t* record = buffers_.get() + static_cast<std::size_t>(i) * kSize;
                if (oneExporter_) {
                    std::fwrite(record, 1, kRecord, one.get());
                    continue;
                }
                const tallyx::IpAddressText name =
                    tallyx::addressText(tallyx::IpAddress::v4(from_[i].sin_addr));
                const int fd = ::openat(dir.get(), name.data(),
                                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (::write(fd, record, kRecord) < 0) {
                        std::perror("bare recorder");
                    }
                    ::close(fd);
                }
            }
        }
    }

    UdpSocket socket_;
    std::string directory_;
    bool oneExporter_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<iovec, kBatch> iov_{};
    std::array<mmsghdr, kBatch> messages_{};
    std::array<sockaddr_in, kBatch> from_{};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

struct ExporterTrial {
    double flowrecNs = 0;  // flowrec's processor time per datagram recorded
    double bareNs = 0;     // the bare recorder's
    long recorded = 0;     // datagrams in flowrec's datafiles
    long peakKb = 0;       // flowrec's peak resident memory
};

// Bytes of all the files in a folder.
long long folderBytes(const std::string& path) {
    long long n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        n += static_cast<long long>(e.file_size());
    }
    return n;
}

ExporterTrial recordExporters(std::size_t exporterCount, int rounds) {
    std::vector<tallyx::IpAddress> exporters;
    const tallyx::IpAddress first = *tallyx::IpAddress::parse("127.1.0.1");
    for (std::size_t e = 0; e < exporterCount; ++e) {
        exporters.push_back(*first.plus(e));
    }
    const long total = static_cast<long>(exporterCount) * rounds;
    ExporterTrial t;
    {
        TempDir dir;
        const std::string out = dir.file("out.txt");
        const std::string data = dir.file("data");
        const std::uint16_t port = freeUdpPort();
        const BackgroundProgram recorder({binPath("flowrec"), "-p", std::to_string(port), "-c",
                                          "-1", "-s", "4194304", "-d", data},
                                         out);
        for (const double readyBy = monoNow() + 10;
             recorder.started() && readFile(out).size() < 10 && monoNow() < readyBy;) {
            usleep(5000);
        }
        const std::string schedstat = "/proc/" + std::to_string(recorder.pid()) + "/schedstat";
        const long long before = cpuNs(schedstat);
        sendInTurn(port, exporters, rounds);
        const long long after = cpuNs(schedstat);
        t.peakKb = peakKb(recorder.pid());
        ::kill(recorder.pid(), SIGINT);  // its datafiles closed before they are counted
        for (const double endBy = monoNow() + 60; !ended(recorder.pid()) && monoNow() < endBy;) {
            usleep(10000);
        }
        t.recorded = static_cast<long>(folderBytes(data) / 1464);
        t.flowrecNs = static_cast<double>(after - before) / static_cast<double>(total);
    }
    {
        TempDir dir;
        BareRecorder bare(dir.path(), exporterCount == 1);
        const long long before = bare.cpuNs();
        sendInTurn(bare.port(), exporters, rounds);
        usleep(20000);  // its last batch written
        t.bareNs = static_cast<double>(bare.cpuNs() - before) / static_cast<double>(total);
    }
    return t;
}

// The recorder's processor time per datagram with one exporter and with 100,000 speaking in turn
// (two datagrams each, 200,000 in all either way), and the share of the one-exporter rate that it
// keeps (one_ns / many_ns); the same for a bare recorder doing the same file work, whose share is
// what the file system allows. With 100,000 exporters no datafile can stay open from one
// datagram of its exporter to the next. flowrec's peak resident memory with 100,000 exporters.
void BM_RecorderManyExporters(benchmark::State& state) {
    privateNetwork();  // where allowed, no other traffic on the loopback
    ExporterTrial one, many;
    for (auto _ : state) {
        one = recordExporters(1, 200000);
        many = recordExporters(100000, 2);
    }
    state.counters["one_ns_per_dgram"] = one.flowrecNs;
    state.counters["many_ns_per_dgram"] = many.flowrecNs;
    state.counters["many_share"] = many.flowrecNs > 0 ? one.flowrecNs / many.flowrecNs : 0;
    state.counters["bare_one_ns"] = one.bareNs;
    state.counters["bare_many_ns"] = many.bareNs;
    state.counters["bare_share"] = many.bareNs > 0 ? one.bareNs / many.bareNs : 0;
    state.counters["many_of_bare"] = many.flowrecNs > 0 ? many.bareNs / many.flowrecNs : 0;
    state.counters["recorded_one"] = static_cast<double>(one.recorded);
    state.counters["recorded_many"] = static_cast<double>(many.recorded);
    state.counters["peak_MiB_one"] = static_cast<double>(one.peakKb) / 1024;
    state.counters["peak_MiB_many"] = static_cast<double>(many.peakKb) / 1024;
}
BENCHMARK(BM_RecorderManyExporters)->Iterations(1)->Unit(benchmark::kSecond);

// A minute of replay in bursts of 10, 100 ms apart: how far each burst starts from where the full
// pause after the previous burst ends, and from a fixed schedule of one burst per delay.
void BM_PlayerPacingOverAMinute(benchmark::State& state) {
    constexpr int kBurst = 10, kDelayMs = 100, kBursts = 600;
    TempDir dir;
    const std::string file = writeRecords(dir, kBurst * kBursts, 0);
    TimedReceiver receiver;
    std::vector<double> at;
    for (auto _ : state) {
        at.clear();
        Child player({binPath("flowplay"), "-d", "127.0.0.1", "-p", std::to_string(receiver.port()),
                      "-f", file, "-b", std::to_string(kBurst), "-i", std::to_string(kDelayMs)});
        while (at.size() < static_cast<std::size_t>(kBurst * kBursts)) {
            const auto a = receiver.next(std::chrono::seconds(5));
            if (!a) {
                break;
            }
            at.push_back(a->seconds);
        }
        player.wait(std::chrono::seconds(120));
    }
    if (at.size() != static_cast<std::size_t>(kBurst * kBursts)) {
        state.SkipWithError("datagrams went missing");
        return;
    }
    const double delay = kDelayMs / 1000.0;
    double sumLate = 0, maxLate = 0, maxDrift = 0;
    for (int k = 1; k < kBursts; ++k) {
        const double start = at[static_cast<std::size_t>(k * kBurst)];
        const double previousEnd = at[static_cast<std::size_t>(k * kBurst - 1)];
        const double late = start - (previousEnd + delay);
        sumLate += late;
        maxLate = std::max(maxLate, late);
        maxDrift = std::max(maxDrift, start - (at[0] + k * delay));
    }
    state.counters["pause_overrun_mean_us"] = sumLate / (kBursts - 1) * 1e6;
    state.counters["pause_overrun_max_us"] = maxLate * 1e6;
    state.counters["schedule_drift_end_ms"] =
        (at[static_cast<std::size_t>((kBursts - 1) * kBurst)] - (at[0] + (kBursts - 1) * delay)) *
        1e3;
    state.counters["schedule_drift_max_ms"] = maxDrift * 1e3;
}
BENCHMARK(BM_PlayerPacingOverAMinute)->Iterations(1)->Unit(benchmark::kSecond);

// Loading 10000 records in process: full version 5 records, or version 9 records of 300 and of
// 1472 bytes.
void BM_PlayerLoad10000Records(benchmark::State& state) {
    TempDir dir;
    const std::string file = writeRecords(dir, 10000, static_cast<std::size_t>(state.range(0)));
    const bool version9 = state.range(0) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        const tallyx::flowplay::Loaded l = tallyx::flowplay::load(f, version9, 10000);
        std::fclose(f);
        bytes = 0;
        for (const auto& r : l.records) {
            bytes += r.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["record_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PlayerLoad10000Records)->Arg(0)->Arg(300)->Arg(1472)->Unit(benchmark::kMillisecond);

// The real player loading and sending records in one burst: its peak resident memory, for one
// record (the program's own baseline) and for 10000, as the standard time program reports it.
void BM_PlayerPeakMemory(benchmark::State& state) {
    if (!canMeasurePeakMemory()) {
        state.SkipWithError("needs /usr/bin/time");
        return;
    }
    TempDir dir;
    const int records = static_cast<int>(state.range(0));
    const std::size_t v9Size = static_cast<std::size_t>(state.range(1));
    const std::string file = writeRecords(dir, records, v9Size);
    UdpSocket sink;  // never read: what it cannot hold is dropped
    long maxKb = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {binPath("flowplay"),
                                         "-d",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(sink.port()),
                                         "-f",
                                         file,
                                         "-b",
                                         "10000",
                                         "-i",
                                         "1"};
        if (v9Size != 0) {
            args.insert(args.end(), {"-v", "9"});
        }
        const std::optional<long> kb = peakResidentKb(args);
        if (!kb) {
            state.SkipWithError("the player failed");
            return;
        }
        maxKb = std::max(maxKb, *kb);
    }
    state.counters["peak_rss_kB"] = static_cast<double>(maxKb);
}
BENCHMARK(BM_PlayerPeakMemory)
    ->Args({1, 0})
    ->Args({10000, 0})
    ->Args({10000, 1472})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
