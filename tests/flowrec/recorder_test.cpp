// The real recorder on loopback: senders, counts, the ending rules, datafiles, signals, errors,
// and a round trip through the player.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::test::foldedSum;
using capture::test::udpSummed;
using classic::Field;

const std::string kA = "127.0.0.1";
const std::string kB = "127.0.0.2";

std::string program() {
    return binPath("flowrec");
}

std::string usageText() {
    return "\nUsage: " + program() +
           " [-p <udp port>] [-c <count>] [-d <dir>] [-s <soc buf>] [-w <file>]\n\n"
           "  -h           : Help (this message)\n"
           "  -p <udp port>: UDP port to receive flows (default 9991)\n"
           "  -c <count>   : Number of flows to record (default 10)\n"
           "  -d <dir>     : Directory to write datafile(s) (default .)\n"
           "\t\t datafiles will be named according to source IP address\n"
           "  -s <soc buf> : Receive socket buffer size (default 90000 bytes)\n"
           "  -w <file>    : Also write the recorded flows to a capture file\n\n";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The recorder running on a free port, ready once it said it listens.
class Recorder {
  public:
    Recorder(const std::vector<std::string>& args, const std::string& workDir = "") {
        RunOptions opts;
        opts.workDir = workDir;
        receiver_ = startReceiver("flowrec", args, "\nListening on", opts);
    }

    bool ready() const { return receiver_.child != nullptr; }
    std::uint16_t port() const { return receiver_.port; }
    std::string listening() const { return "\nListening on " + std::to_string(port()) + "\n"; }
    Child& child() { return *receiver_.child; }
    RunResult wait() { return receiver_.child->wait(std::chrono::seconds(30)); }

  private:
    Receiver receiver_;
};

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stayOnThisCpu();  // datagrams from several sockets reach the recorder in sending order
    }

    std::string file(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    UdpSocket a_{kA};
    UdpSocket b_{kB};
};

TEST(RecorderUsage, BadOptionsGiveTheUsageTextAndStatus1) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},       {"-x"},      {"-p", "0"}, {"-p", "65536"},   {"-c", "0"},
        {"-c", "no"}, {"-s", "0"}, {"-p"},      {"-d", ".", "-z"}, {"-w"}};
    for (const auto& args : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usageText());
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(RecorderTest, EndsAsSoonAsEverySenderHeardFromIsComplete) {
    Recorder rec({"-c", "2", "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    const Bytes a1 = ClassicBuilder(5, 10).each(Field::dPkts, 1);
    const Bytes a2 = ClassicBuilder(5, 30).each(Field::dPkts, 2);
    const Bytes a3 = ClassicBuilder(5, 1).each(Field::dPkts, 3);
    const Bytes b1 = v9Datagram(300, 0xB1), b2 = v9Datagram(100, 0xB2);
    a_.sendTo(rec.port(), a1);
    b_.sendTo(rec.port(), b1);
    a_.sendTo(rec.port(), a2);  // A is complete, B is not: go on
    a_.sendTo(rec.port(), a3);  // dropped without a word
    b_.sendTo(rec.port(), b2);  // the last one missing: finished
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rec.listening());
    EXPECT_EQ(r.err, "2 flows has been recorded in " + file(kA) + "\n" +
                         "2 flows has been recorded in " + file(kB) + "\nFinished recording\n");
    EXPECT_EQ(readFile(file(kA)), concat({fixedRecord(a1, 1464), fixedRecord(a2, 1464)}));
    EXPECT_EQ(readFile(file(kB)), concat({v9Record(b1), v9Record(b2)}));
}

TEST_F(RecorderTest, ASenderFirstHeardAfterTheOthersCompletedIsNeverRecorded) {
    Recorder rec({"-c", "2", "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    const Bytes d = ClassicBuilder(1, 24);
    a_.sendTo(rec.port(), d);
    a_.sendTo(rec.port(), d);
    b_.sendTo(rec.port(), d);  // queued behind A's second: a recorder reading on would take it
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "2 flows has been recorded in " + file(kA) + "\nFinished recording\n");
    EXPECT_FALSE(exists(file(kB)));
}

// The state letter of a process ('T' once it is stopped).
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// A burst queued whole while the recorder is stopped, so that its receives take it in full
// batches: the count ends inside one. The recorder records exactly the count and reads nothing
// past it, as it never did: not even an invalid datagram taken in the same batch ends it with
// an error.
TEST_F(RecorderTest, ACountEndingInsideABatchRecordsExactlyItAndLooksAtNothingAfter) {
    struct Case {
        int count;
        int burst;  // the count's datagrams and those after it; the last one is invalid
    };
    for (const Case c : {Case{3, 6}, Case{40, 45}}) {
        SCOPED_TRACE(c.count);
        TempDir dir;
        Recorder rec({"-c", std::to_string(c.count), "-s", "4194304", "-d", dir.path()});
        ASSERT_TRUE(rec.ready());
        rec.child().signal(SIGSTOP);
        for (int i = 0; i < 3000 && processState(rec.child().pid()) != 'T'; ++i) {
            usleep(1000);
        }
        ASSERT_EQ(processState(rec.child().pid()), 'T');
        std::vector<Bytes> records;
        for (int i = 0; i < c.burst; ++i) {
            const Bytes d = i + 1 < c.burst ? Bytes(ClassicBuilder(1, i % 25).each(Field::dPkts, i))
                                            : Bytes{0, 2, 0, 0};
            a_.sendTo(rec.port(), d);
            if (i < c.count) {
                records.push_back(fixedRecord(d, 1168));
            }
        }
        rec.child().signal(SIGCONT);
        const RunResult r = rec.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::to_string(c.count) + " flows has been recorded in " + dir.file(kA) +
                             "\nFinished recording\n");
        EXPECT_EQ(readFile(dir.file(kA)), concat(records));
    }
}

TEST_F(RecorderTest, WritesEveryVersionAndSchemeInItsRecordFormWithZeroFiller) {
    // One sender, one datafile: each datagram's record follows the one before. A full datagram of
    // nonzero bytes comes before shorter ones, whose filler must still be zeros.
    std::vector<std::pair<Bytes, std::size_t>> sent;  // datagram, record size (0: version 9)
    sent.push_back({Bytes(ClassicBuilder(8, 45, 6).each(Field::dPkts, 0xFFFFFFFF)), 1468});
    sent.push_back({ClassicBuilder(5, 10).each(Field::dOctets, 7), 1464});  // 504 bytes
    sent.push_back({ClassicBuilder(1, 24).each(Field::srcaddr, 1), 1168});
    sent.push_back({ClassicBuilder(7, 3), 1428});
    for (const classic::Scheme& s : classic::kSchemes) {
        sent.push_back({ClassicBuilder(8, s.maxCount, s.code).each(Field::dPkts, s.code),
                        recordSize(8, s.code)});
    }
    // The generator pads version 8 to 1468 bytes; the padding past the record size is not kept.
    sent.push_back({ClassicBuilder(8, 51, 1).padTo(1468), 1456});
    // Version 9 whole, also beyond the 1468 bytes of the fixed versions.
    sent.push_back({v9Datagram(300, 0x93), 0});
    sent.push_back({v9Datagram(1472, 0x94), 0});
    sent.push_back({v9Datagram(9000, 0x95), 0});

    Recorder rec({"-c", std::to_string(sent.size()), "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    std::vector<Bytes> expected;
    for (const auto& [d, size] : sent) {
        a_.sendTo(rec.port(), d);
        expected.push_back(size != 0 ? fixedRecord(d, size) : v9Record(d));
    }
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes got = readFile(file(kA));
    ASSERT_EQ(got.size(), concat(expected).size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Bytes(got.begin() + at, got.begin() + at + expected[i].size()), expected[i])
            << "record " << i;
        at += expected[i].size();
    }
    // The worked case: 300 bytes become 00 00 01 2C and the datagram.
    const std::size_t v9At = got.size() - (4 + 9000) - (4 + 1472) - (4 + 300);
    EXPECT_EQ(Bytes(got.begin() + v9At, got.begin() + v9At + 4), (Bytes{0, 0, 1, 0x2C}));
}

TEST_F(RecorderTest, AnInvalidDatagramEndsTheRecorderBeforeAnyFileIsTouched) {
    struct Case {
        std::string name;
        Bytes datagram;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"v8 PREPORTPROTOCOL with 36 records", ClassicBuilder(8, 35, 14).count(36),
         ": Invalid flow count\n"},
        {"v1 with 25 records", ClassicBuilder(1, 24).count(25), ": Invalid flow count\n"},
        {"version 6", Bytes{0, 6, 0, 1},
         ": Received unknown or invalid datagram, version number = 6\n"},
        {"an empty datagram", Bytes{},
         ": Received unknown or invalid datagram, version number = 0\n"},
        {"v8 scheme 15", ClassicBuilder(8, 1, 15),
         ": Received version 8 datagram with unknown aggregation scheme 15\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec({"-c", "3", "-d", dir_.path()});
        ASSERT_TRUE(rec.ready());
        a_.sendTo(rec.port(), c.datagram);
        const RunResult r = rec.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, program() + c.message + "exiting\n");
        EXPECT_FALSE(exists(file(kA)));
    }
}

TEST_F(RecorderTest, ACompleteSendersInvalidDatagramStillEndsItAfterTheSummaries) {
    Recorder rec({"-c", "2", "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    const Bytes d = ClassicBuilder(7, 27);
    a_.sendTo(rec.port(), d);
    b_.sendTo(rec.port(), d);
    a_.sendTo(rec.port(), d);
    a_.sendTo(rec.port(), ClassicBuilder(7, 27).count(28).bytes());
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program() + ": Invalid flow count\n" + "2 flows has been recorded in " +
                         file(kA) + "\n1 flows has been recorded in " + file(kB) + "\nexiting\n");
    EXPECT_EQ(readFile(file(kA)).size(), 2 * 1428u);
    EXPECT_EQ(readFile(file(kB)).size(), 1428u);
}

TEST_F(RecorderTest, AppendsToTheDatafilesOfEarlierRunsAndCountsOnlyItsOwn) {
    const Bytes first = ClassicBuilder(5, 1).each(Field::dPkts, 1);
    const Bytes second = ClassicBuilder(5, 2).each(Field::dPkts, 2);
    for (const Bytes& d : {first, second}) {
        Recorder rec({"-c", "1", "-d", dir_.path()});
        ASSERT_TRUE(rec.ready());
        a_.sendTo(rec.port(), d);
        const RunResult r = rec.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "1 flows has been recorded in " + file(kA) + "\nFinished recording\n");
    }
    EXPECT_EQ(readFile(file(kA)), concat({fixedRecord(first, 1464), fixedRecord(second, 1464)}));
}

TEST_F(RecorderTest, CreatesAMissingRelativeDirectoryWithItsParentsForEverySender) {
    // The name is made into folders as it stands, never handed to a command interpreter; "."
    // and a folder that exists are taken as they are, and so is a trailing or doubled slash.
    for (const std::string relative :
         {"out/run1", "out/run2;touch injected", "out/run3/", "out//run4", "out", "."}) {
        SCOPED_TRACE(relative);
        Recorder rec({"-c", "2", "-d", relative}, dir_.path());
        ASSERT_TRUE(rec.ready());
        const Bytes d = ClassicBuilder(1, 1);
        for (int i = 0; i < 2; ++i) {
            a_.sendTo(rec.port(), d);
            b_.sendTo(rec.port(), d);
        }
        const RunResult r = rec.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        const Bytes both = concat({fixedRecord(d, 1168), fixedRecord(d, 1168)});
        EXPECT_EQ(readFile(file(relative + "/" + kA)), both);
        EXPECT_EQ(readFile(file(relative + "/" + kB)), both);
        EXPECT_EQ(r.err, "2 flows has been recorded in " + relative + "/" + kA + "\n" +
                             "2 flows has been recorded in " + relative + "/" + kB +
                             "\nFinished recording\n");
    }
    EXPECT_FALSE(exists(file("injected")));
}

TEST_F(RecorderTest, ASignalFinishesAtOnceWithTheSummariesAndItsNumberAsStatus) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        Recorder rec({"-c", "-1", "-d", dir.path()});
        ASSERT_TRUE(rec.ready());
        const Bytes d = ClassicBuilder(5, 30);
        for (int i = 0; i < 3; ++i) {
            a_.sendTo(rec.port(), d);
        }
        b_.sendTo(rec.port(), d);
        // B's datafile appears with its first datagram, which came after all of A's.
        for (int i = 0; i < 3000 && !exists(dir.file(kB)); ++i) {
            usleep(10000);
        }
        ASSERT_TRUE(exists(dir.file(kB)));
        rec.child().signal(sig);
        const RunResult r = rec.wait();
        EXPECT_EQ(r.status, sig);
        EXPECT_EQ(r.err, "Received signal " + std::to_string(sig) + "\n" +
                             "3 flows has been recorded in " + dir.file(kA) + "\n" +
                             "1 flows has been recorded in " + dir.file(kB) + "\nexiting\n");
        EXPECT_EQ(readFile(dir.file(kA)), concat({d, d, d}));
        EXPECT_EQ(readFile(dir.file(kB)), d);
    }
}

TEST_F(RecorderTest, ASignalWhileWaitingWithNoSenderEndsWithNoSummary) {
    Recorder rec({"-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    rec.child().signal(SIGTERM);
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_EQ(r.err, "Received signal 15\nexiting\n");
}

struct CapturedDatagram {
    std::string source, destination;
    std::uint16_t sourcePort, destinationPort;
    Bytes payload;
    std::int64_t timeNs;
};

// Every packet of a capture the recorder wrote: each must be a whole export datagram behind
// valid IPv4 and UDP checksums.
std::vector<CapturedDatagram> readCapture(const std::string& path) {
    std::vector<CapturedDatagram> out;
    capture::Reader reader;
    EXPECT_TRUE(reader.open(path.c_str())) << reader.error();
    capture::Packet p;
    while (reader.next(p) == capture::Reader::Next::packet) {
        EXPECT_EQ(p.verdict, capture::Verdict::datagram);
        const std::uint8_t* ip = p.captured.data() + 14;
        EXPECT_EQ(foldedSum(Bytes(ip, ip + 20)), 0xffff);
        EXPECT_EQ(foldedSum(udpSummed(ip, ip + 20, 8 + p.datagram.payload.size())), 0xffff);
        out.push_back({capture::addressText(p.datagram.source).data(),
                       capture::addressText(p.datagram.destination).data(), p.datagram.sourcePort,
                       p.datagram.destinationPort,
                       Bytes(p.datagram.payload.begin(), p.datagram.payload.end()), p.timeNs});
    }
    return out;
}

// With -w the recorder writes each datagram it records, and only those, to a capture as well:
// its exporter's address and port, the address and port it was sent to, its kernel arrival time.
// The capture is whole whether the count or a signal ends the run; the datafiles are as always.
TEST_F(RecorderTest, AlsoWritesWhatItRecordsToACaptureWithArrivalTimesAndValidChecksums) {
    const Bytes a1 = ClassicBuilder(5, 10).each(Field::dPkts, 1);
    const Bytes a2 = ClassicBuilder(1, 24).each(Field::dPkts, 2);
    const Bytes b1 = v9Datagram(300, 0xB1), b2 = v9Datagram(1400, 0xB2);
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "signal" : "count");
        TempDir dir;
        const std::string capturePath = dir.file("rec.pcap");
        Recorder rec({"-c", bySignal ? "-1" : "2", "-d", dir.path(), "-w", capturePath});
        ASSERT_TRUE(rec.ready());
        const double before = realNow();
        a_.sendTo(rec.port(), a1);
        b_.sendTo(rec.port(), b1, "127.0.0.3");
        a_.sendTo(rec.port(), a2);
        if (!bySignal) {
            a_.sendTo(rec.port(), a1);  // A is complete: dropped, and not captured either
        }
        b_.sendTo(rec.port(), b2, "127.0.0.3");
        UdpSocket c("127.0.0.4");
        if (bySignal) {
            // A third sender's datafile appears with its first datagram, which came after all the
            // others.
            c.sendTo(rec.port(), a1);
            for (int i = 0; i < 3000 && !exists(dir.file("127.0.0.4")); ++i) {
                usleep(10000);
            }
            rec.child().signal(SIGINT);
        }
        const RunResult r = rec.wait();
        const double after = realNow();
        EXPECT_EQ(r.status, bySignal ? SIGINT : 0) << r.err;
        EXPECT_EQ(readFile(dir.file(kA)), concat({fixedRecord(a1, 1464), fixedRecord(a2, 1168)}));
        EXPECT_EQ(readFile(dir.file(kB)), concat({v9Record(b1), v9Record(b2)}));

        const std::vector<CapturedDatagram> got = readCapture(capturePath);
        const struct {
            std::string source, destination;
            std::uint16_t sourcePort;
            Bytes payload;
        } want[] = {{kA, "127.0.0.1", a_.port(), a1},
                    {kB, "127.0.0.3", b_.port(), b1},
                    {kA, "127.0.0.1", a_.port(), a2},
                    {kB, "127.0.0.3", b_.port(), b2},
                    {"127.0.0.4", "127.0.0.1", c.port(), a1}};
        ASSERT_EQ(got.size(), std::size(want) - (bySignal ? 0 : 1));
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].source, want[i].source);
            EXPECT_EQ(got[i].destination, want[i].destination);
            EXPECT_EQ(got[i].sourcePort, want[i].sourcePort);
            EXPECT_EQ(got[i].destinationPort, rec.port());
            EXPECT_EQ(got[i].payload, want[i].payload);
            // The clock the kernel stamps with may run a little behind the one read here.
            EXPECT_GE(static_cast<double>(got[i].timeNs) / 1e9, before - 0.005);
            EXPECT_LE(static_cast<double>(got[i].timeNs) / 1e9, after);
            if (i > 0) {
                EXPECT_GT(got[i].timeNs, got[i - 1].timeNs);
            }
        }
    }
}

// The round trip: a capture written while recording, replayed by the player at its original
// timing into a second recorder, gives the same datafile, and the datagrams arrive with the gaps
// they first arrived with (within bounds a loaded machine keeps).
TEST_F(RecorderTest, ACaptureReplayedAtItsOwnTimingRecordsTheSameDatafileWithTheSameGaps) {
    using namespace std::chrono_literals;
    const struct {
        std::chrono::milliseconds gapBefore;
        Bytes datagram;
    } sent[] = {{0ms, ClassicBuilder(5, 30).each(Field::dPkts, 1)},
                {150ms, v9Datagram(300, 0x91)},
                {60ms, ClassicBuilder(5, 3).each(Field::dPkts, 2)},
                {300ms, ClassicBuilder(1, 24).each(Field::dPkts, 3)},
                {100ms, v9Datagram(1400, 0x92)}};
    const std::string count = std::to_string(std::size(sent));
    TempDir first, second;
    Recorder recordLive({"-c", count, "-d", first.path(), "-w", first.file("live.pcap")});
    ASSERT_TRUE(recordLive.ready());
    for (const auto& s : sent) {
        std::this_thread::sleep_for(s.gapBefore);  // the gaps measured, not a synchronisation
        a_.sendTo(recordLive.port(), s.datagram);
    }
    ASSERT_EQ(recordLive.wait().status, 0);

    Recorder recordReplay({"-c", count, "-d", second.path(), "-w", second.file("replay.pcap")});
    ASSERT_TRUE(recordReplay.ready());
    const RunResult played = run({binPath("flowplay"), "-f", first.file("live.pcap"), "-d", kA,
                                  "-p", std::to_string(recordReplay.port()), "-x", "1"});
    EXPECT_EQ(played.status, 0) << played.err;
    ASSERT_EQ(recordReplay.wait().status, 0);

    const Bytes original = readFile(first.file(kA));
    EXPECT_FALSE(original.empty());
    EXPECT_EQ(readFile(second.file(kA)), original);
    const std::vector<CapturedDatagram> live = readCapture(first.file("live.pcap"));
    const std::vector<CapturedDatagram> replayed = readCapture(second.file("replay.pcap"));
    ASSERT_EQ(live.size(), std::size(sent));
    ASSERT_EQ(replayed.size(), std::size(sent));
    // Each arrival counted from the first: the player's deadlines count from its start, so a
    // stall on a loaded machine delays one datagram, not the ones after it. A late first datagram
    // makes the others seem early by as much: within 150 ms early, 250 ms late. Timing ignored,
    // halved or doubled is farther off at the later datagrams (210 to 610 ms after the first).
    for (std::size_t i = 1; i < live.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replayed[i].payload, live[i].payload);
        const auto liveOffset = static_cast<double>(live[i].timeNs - live[0].timeNs);
        const auto replayOffset = static_cast<double>(replayed[i].timeNs - replayed[0].timeNs);
        EXPECT_GE(replayOffset, liveOffset - 150e6);
        EXPECT_LE(replayOffset, liveOffset + 250e6);
    }
}

TEST_F(RecorderTest, SetUpAndFileErrorsEndWithTheirMessageAndStatus1) {
    struct Case {
        std::string name;
        std::function<std::vector<std::string>()> prepare;  // the options after -p
        std::string err;
        bool send;
    };
    const std::string blocker = file("plain-file");
    writeFile(blocker, std::string("not a folder"));
    std::filesystem::create_directories(file("taken/" + kA));
    // Where the system refuses a new folder, whatever it says is the message.
    const int sysErrno = ::mkdir("/sys/tallyx-probe", 0777) == 0 ? 0 : errno;
    const std::vector<Case> cases = {
        {"a folder under a plain file",
         [&] {
             return std::vector<std::string>{"-d", blocker + "/sub"};
         },
         program() + ": system() failed, Not a directory\nexiting\n", true},
        // A name that exists is taken as it is: the datafile's open tells what is wrong with it.
        {"a plain file as the folder",
         [&] {
             return std::vector<std::string>{"-d", blocker};
         },
         program() + ": fopen() failed, Not a directory\nexiting\n", true},
        {"a plain file as the folder, with a trailing slash",
         [&] {
             return std::vector<std::string>{"-d", blocker + "/"};
         },
         program() + ": fopen() failed, Not a directory\nexiting\n", true},
        {"an empty name",
         [&] {
             return std::vector<std::string>{"-d", ""};
         },
         program() + ": system() failed, No such file or directory\nexiting\n", true},
        {"a parent where no folder can be made",
         [&] {
             return std::vector<std::string>{"-d", "/proc/tallyx/run"};
         },
         program() + ": system() failed, No such file or directory\nexiting\n", true},
        {"a parent that refuses new folders",
         [&] {
             return std::vector<std::string>{"-d", "/sys/tallyx/run"};
         },
         program() + ": system() failed, " + std::strerror(sysErrno) + "\nexiting\n", true},
        {"a datafile name that is a folder",
         [&] {
             return std::vector<std::string>{"-d", file("taken")};
         },
         program() + ": fopen() failed, Is a directory\nexiting\n", true},
        // No listening line: the capture is made before it.
        {"a capture under a plain file",
         [&] {
             return std::vector<std::string>{"-d", file("out"), "-w", blocker + "/rec.pcap"};
         },
         program() + ": " + blocker + "/rec.pcap: Not a directory\nexiting\n", false},
        {"a directory name with no room for the address",
         [&] {
             return std::vector<std::string>{"-d", std::string(1008, 'd')};
         },
         program() + ": Directory name longer than 1007 characters\nexiting\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = freeUdpPort();
        std::vector<std::string> argv = {program(), "-p", std::to_string(port)};
        const std::vector<std::string> args = c.prepare();
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv);
        if (c.send) {
            ASSERT_TRUE(child.waitForOut("Listening on"));
            a_.sendTo(port, ClassicBuilder(5, 1).bytes());
        }
        const RunResult r = child.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(RecorderTest, APortInUseIsABindError) {
    UdpSocket taken("0.0.0.0");
    const RunResult r = run({program(), "-p", std::to_string(taken.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program() + ": bind() failed,  Address already in use\nexiting\n");
}

TEST_F(RecorderTest, AFailedCloseIsReportedAndEndsWithStatus1) {
    // The datafile is the full device: the buffered record fails when the file is closed.
    ASSERT_EQ(::symlink("/dev/full", file(kA).c_str()), 0);
    Recorder rec({"-c", "1", "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    a_.sendTo(rec.port(), ClassicBuilder(5, 1).bytes());
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program() + " fclose() failed No space left on device\nexiting\n");
}

// A capture on the full device fails at its first datagram (larger than the stream's buffer): the
// failure is told once, as it happened, and the datafiles are still closed and summarised.
TEST_F(RecorderTest, AFailedCaptureWriteIsReportedOnceAndEndsWithStatus1) {
    Recorder rec({"-c", "3", "-d", dir_.path(), "-w", "/dev/full"});
    ASSERT_TRUE(rec.ready());
    a_.sendTo(rec.port(), v9Datagram(9000, 0x95));
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program() + ": write failed: No space left on device\n" +
                         "0 flows has been recorded in " + file(kA) + "\nexiting\n");
}

// One datafile that cannot be closed stops neither the others' closes and summaries nor the
// capture's close.
TEST_F(RecorderTest, AFailedCloseStillClosesAndSummarisesEveryOtherFile) {
    ASSERT_EQ(::symlink("/dev/full", file(kA).c_str()), 0);
    const std::string capturePath = file("rec.pcap");
    Recorder rec({"-c", "2", "-d", dir_.path(), "-w", capturePath});
    ASSERT_TRUE(rec.ready());
    const Bytes d = ClassicBuilder(5, 1);
    for (int i = 0; i < 2; ++i) {
        a_.sendTo(rec.port(), d);
        b_.sendTo(rec.port(), d);
    }
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program() + " fclose() failed No space left on device\n" +
                         "2 flows has been recorded in " + file(kB) + "\nexiting\n");
    EXPECT_EQ(readFile(file(kB)), concat({fixedRecord(d, 1464), fixedRecord(d, 1464)}));
    EXPECT_EQ(readCapture(capturePath).size(), 4u);
}

TEST_F(RecorderTest, AFailedWriteIsReportedAndEndsWithStatus1) {
    // More records than the datafile's buffer holds: a write reaches the full device.
    ASSERT_EQ(::symlink("/dev/full", file(kA).c_str()), 0);
    Recorder rec({"-c", "200", "-s", "4000000", "-d", dir_.path()});
    ASSERT_TRUE(rec.ready());
    for (int i = 0; i < 100; ++i) {
        a_.sendTo(rec.port(), ClassicBuilder(5, 1).bytes());
    }
    const RunResult r = rec.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(program() + ": fwrite() failed, No space left on device\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("exiting\n"));
}

TEST_F(RecorderTest, ARecordedDatafileReplayedIntoASecondRecorderComesOutTheSame) {
    struct Case {
        std::string name;
        std::vector<Bytes> datagrams;
        std::vector<std::string> playerArgs;
    };
    const std::vector<Case> cases = {
        {"version 5",
         {ClassicBuilder(5, 30).each(Field::dPkts, 1), ClassicBuilder(5, 3).each(Field::dPkts, 2),
          ClassicBuilder(5, 0)},
         {}},
        {"version 8 PREFIX",
         {ClassicBuilder(8, 35, 5).each(Field::flows, 1), ClassicBuilder(8, 1, 5).padTo(1468)},
         {}},
        {"version 9", {v9Datagram(300, 1), v9Datagram(1472, 2), v9Datagram(5000, 3)}, {"-v", "9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string count = std::to_string(c.datagrams.size());
        TempDir first, second;
        Recorder recordLive({"-c", count, "-d", first.path()});
        ASSERT_TRUE(recordLive.ready());
        for (const Bytes& d : c.datagrams) {
            a_.sendTo(recordLive.port(), d);
        }
        ASSERT_EQ(recordLive.wait().status, 0);

        Recorder recordReplay({"-c", count, "-d", second.path()});
        ASSERT_TRUE(recordReplay.ready());
        std::vector<std::string> play = {
            binPath("flowplay"), "-d", kA, "-p", std::to_string(recordReplay.port()), "-f",
            first.file(kA),      "-i", "1"};
        play.insert(play.end(), c.playerArgs.begin(), c.playerArgs.end());
        const RunResult played = run(play);
        EXPECT_EQ(played.status, 0) << played.err;
        ASSERT_EQ(recordReplay.wait().status, 0);

        const Bytes original = readFile(first.file(kA));
        EXPECT_FALSE(original.empty());
        EXPECT_EQ(readFile(second.file(kA)), original);
    }
}

}  // namespace
}  // namespace tallyx::test
