// flowprint end to end on 127.0.0.1: tables of every version and scheme, acknowledgments, the
// fatal paths, the signal exit, and its options.
#include "flowprint/flowprint.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "every_version.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace {

using tallyx::classic::Field;
using tallyx::test::ClassicBuilder;
using tallyx::test::UdpSocket;
using tallyx::test::V9Builder;
using tallyx::test::flowprint::everyVersionAndScheme;
using tallyx::test::flowprint::patterned;
using Bytes = std::vector<std::uint8_t>;

// Local time three hours east of UTC, without a time zone database.
tallyx::test::RunOptions pinnedZone() {
    tallyx::test::RunOptions o;
    // A POSIX TZ value whose negative offset puts local time three hours east, so printed times
    // match the golden text on any machine.
    o.env = {"TZ=XST-3"};
    return o;
}

// Error messages of a program run from this path start with the path and a colon.
std::string program() {
    return tallyx::test::binPath("flowprint");
}

// Every run from the port prints this line, blank line first, before any datagram.
std::string listening(std::uint16_t port) {
    return "\nListening on " + std::to_string(port) + "\n";
}

// A missing golden file reads as an empty string, which the tests check for before comparing.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(TALLYX_SOURCE_DIR) + "/tests/flowprint/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends the datagrams to a running flowprint, waits until the last line is out, ends it with
// SIGTERM and returns what it wrote.
tallyx::test::RunResult printAll(const std::vector<std::string>& args,
                                 const std::vector<Bytes>& datagrams, const std::string& lastLine,
                                 std::uint16_t& port) {
    // startReceiver is given the listening line to wait for and reports the port. That port goes
    // back to the caller, which needs it for the expected listening line.
    auto r = tallyx::test::startReceiver("flowprint", args, "Listening on", pinnedZone());
    port = r.port;
    UdpSocket sender;
    for (const Bytes& d : datagrams) {
        sender.sendTo(r.port, d);
    }
    // Waiting for the last expected line before SIGTERM keeps the signal from cutting the output
    // short; the exit status is then 15.
    EXPECT_TRUE(r.child->waitForOut(lastLine)) << r.child->out();
    r.child->signal(SIGTERM);
    return r.child->wait();
}

TEST(FlowprintContent, PrintsEveryVersionAndSchemeWithRunningCounters) {
    const std::string expected = golden("every-version-and-scheme.txt");
    ASSERT_FALSE(expected.empty());
    std::uint16_t port = 0;
    const auto res = printAll({}, everyVersionAndScheme(),
                              "    data flow set: template id=65535, 12 bytes\n", port);
    EXPECT_EQ(res.out, listening(port) + expected);
    EXPECT_EQ(res.err, "Received signal 15\nexiting\n");
    EXPECT_EQ(res.status, 15);
}

TEST(FlowprintAcknowledge, PrintsOneLinePerDatagramAndNoChecksOfContent) {
    // engine_type 2 and scheme 15 end a content run but are acknowledged here.
    std::vector<Bytes> seq = {
        ClassicBuilder(1, 24),
        ClassicBuilder(5, 1).header(Field::engine_type, 2),
        ClassicBuilder(7, 0),
        ClassicBuilder(8, 2, 15).count(60),
        ClassicBuilder(8, 44, 3).header(Field::agg_version, 1),
        V9Builder().count(999).bytes(),
    };
    std::uint16_t port = 0;
    // The version 9 line comes last, so seeing it means every datagram was acknowledged.
    const auto res = printAll({"-a"}, seq, "version 9", port);
    EXPECT_EQ(res.out, listening(port) +
                           "Received a version 1 flow from 127.0.0.1\n"
                           "Received a version 5 flow from 127.0.0.1\n"
                           "Received a version 7 flow from 127.0.0.1\n"
                           "Received a version 8 flow from 127.0.0.1\n"
                           "Received a version 8 flow from 127.0.0.1\n"
                           "Received a version 9 flow from 127.0.0.1\n");
    EXPECT_EQ(res.status, 15);
}

// A count that asks for more records than arrived shows zeros for them, never the bytes that an
// earlier, longer datagram left in the receive buffer.
TEST(FlowprintContent, RecordsMissingFromAShortDatagramShowZeros) {
    ClassicBuilder full = patterned(5, 3);
    // The short datagram is a 24-byte header, one whole 48-byte record and 20 bytes of the second,
    // while its count still says 3. Record 0 shows its 7 packets, and records 1 and 2, which full
    // filled before, must show zeros.
    ClassicBuilder shortOne = ClassicBuilder(5, 3).record(0, Field::dPkts, 7).cut(24 + 48 + 20);
    std::uint16_t port = 0;
    // The bracket is the running total of header counts: 3 + 3 gives 6 after the second datagram.
    const auto res = printAll({}, {full, shortOne}, "Flowstat 2 [6]", port);
    const std::string zeros =
        "        0.0.0.0         0.0.0.0     0     0     0      0     0          0          0"
        "     0     0\n";
    // Starts from the second datagram's Flowstat line; that line is skipped and the rest is its
    // table.
    const std::string tail = res.out.substr(res.out.find("Flowstat 2 [6]"));
    EXPECT_EQ(tail.substr(tail.find('\n') + 1),
              "          SrcIP           DstIP SPort DPort InInt OutInt  Prot       Pkts     Octets"
              " SrcAS DstAS\n"
              "        0.0.0.0         0.0.0.0     0     0     0      0     0          7          0"
              "     0     0\n" +
                  zeros + zeros);
}

// Datagrams are received whole: a version 9 packet longer than 1468 bytes keeps its last
// flowsets. The walk lists every flowset whose header arrived and then stops without a word.
TEST(FlowprintContent, WalksLongPacketsWholeAndStopsQuietlyAtACutFlowset) {
    V9Builder big;
    big.templates({{256, {{1, 4}}}});
    for (int i = 0; i < 4; ++i) {
        big.flowset(256, Bytes(700, 1));
    }
    // cut holds a whole 12-byte flowset with id 300, then a header for id 300 claiming 64 bytes
    // (0x0040) with only two bytes behind it.
    Bytes cut =
        V9Builder().count(3).flowset(300, Bytes(8, 0)).raw({0x01, 0x2c, 0x00, 0x40, 0, 0}).bytes();
    // stuck holds an empty 4-byte flowset with id 257, then a header with id 257 and length 0,
    // which must not be listed.
    Bytes stuck = V9Builder().count(3).flowset(257, {}).raw({0x01, 0x01, 0x00, 0x00}).bytes();
    // A version 9 header with no flowsets at all.
    Bytes headerOnly = V9Builder().count(2).bytes();
    std::uint16_t port = 0;
    // The running totals 8, 11 and 13 grow by the counts 3, 3 and 2 given to the later packets.
    const auto res = printAll({}, {big.bytes(), cut, stuck, headerOnly}, "Flowstat 4 [13]", port);
    // The size is 20 bytes of version 9 header and a 12-byte template flowset (4 for its header, 4
    // for id and field count, 4 for one field). Four data flowsets of 700 bytes, each with a
    // 4-byte header, follow, far past 1468.
    EXPECT_EQ(big.bytes().size(), 20u + 12u + 4 * 704u);
    const std::string out = res.out;
    const std::string data = "    data flow set: template id=256, 704 bytes\n";
    EXPECT_NE(out.find("    template flow set: template id=256, 12 bytes\n" + data + data + data +
                       data + "\nFlowstat 2 [8]"),
              std::string::npos)
        << out;
    // a flowset whose length runs past the end is listed; nothing follows it
    EXPECT_NE(out.find("    data flow set: template id=300, 12 bytes\n"
                       "    data flow set: template id=300, 64 bytes\n\nFlowstat 3 [11]"),
              std::string::npos)
        << out;
    // a flowset length below four ends the walk instead of looping on the same place
    EXPECT_NE(out.find("    data flow set: template id=257, 4 bytes\n\nFlowstat 4 [13]"),
              std::string::npos)
        << out;
    // headerOnly prints no flowset line after its Flowstat line.
    EXPECT_EQ(out.substr(out.find("Flowstat 4 [13]")).find("flow set"), std::string::npos) << out;
    EXPECT_EQ(res.status, 15);
}

// With withProgram false the message is printed without the program name, as in the version 5
// engine_type case.
struct FatalCase {
    const char* name;
    std::vector<std::string> args;
    Bytes datagram;
    std::string message;  // after the program name and ": ", or whole when it does not start so
    bool withProgram = true;
};

std::vector<FatalCase> fatalCases() {
    // The counts here are refused with -a too, and version 1 refuses 25 while the acknowledgment
    // test shows 24 accepted. Versions 2, 6 and 10 are unknown, and an empty datagram is reported
    // as version 0.
    return {
        {"v1 count 25", {}, ClassicBuilder(1, 24).count(25), "Invalid flow count\n"},
        {"v1 count 25, -a", {"-a"}, ClassicBuilder(1, 24).count(25), "Invalid flow count\n"},
        {"v7 count 28", {}, ClassicBuilder(7, 28), "Invalid flow count\n"},
        {"PREPORTPROTOCOL count 36", {}, ClassicBuilder(8, 36, 14), "Invalid flow count\n"},
        {"DESTONLY count 46, -a", {"-a"}, ClassicBuilder(8, 46, 6), "Invalid flow count\n"},
        {"v5 engine_type 2",
         {},
         ClassicBuilder(5, 1).header(Field::engine_type, 2),
         "Received a version 5 flow from 127.0.0.1, with unknown engine_type 2\n",
         false},
        {"version 2",
         {},
         ClassicBuilder(1, 1).header(Field::version, 2),
         "Received datagram with unknown or invalid version number = 2\n"},
        {"version 6, -a",
         {"-a"},
         ClassicBuilder(5, 1).header(Field::version, 6),
         "Received datagram with unknown or invalid version number = 6\n"},
        {"version 10",
         {},
         ClassicBuilder(1, 0).header(Field::version, 10),
         "Received datagram with unknown or invalid version number = 10\n"},
        {"empty datagram",
         {},
         {},
         "Received datagram with unknown or invalid version number = 0\n"},
    };
}

TEST(FlowprintFatal, EachRefusedDatagramEndsTheRunWithItsMessage) {
    for (const FatalCase& c : fatalCases()) {
        SCOPED_TRACE(c.name);
        // No pinned zone is needed, since a refused datagram prints nothing on standard output and
        // only the listening line is there.
        auto r = tallyx::test::startReceiver("flowprint", c.args, "Listening on");
        UdpSocket().sendTo(r.port, c.datagram);
        // No signal is sent; the refused datagram ends the run on its own.
        const auto res = r.child->wait();
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, (c.withProgram ? program() + ": " : "") + c.message + "exiting\n");
        EXPECT_EQ(res.out, listening(r.port));
    }
}

TEST(FlowprintFatal, APortInUseEndsWithTheBindMessage) {
    UdpSocket holder("127.0.0.1");
    const auto res = tallyx::test::run({program(), "-p", std::to_string(holder.port())});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, program() + ": bind() failed, " + std::strerror(EADDRINUSE) + "\nexiting\n");
    EXPECT_EQ(res.out, "");
}

// Runs flowprint in this process with no descriptor left, so that its socket cannot be made.
[[noreturn]] void runWithoutDescriptors(const tallyx::flowprint::Settings& settings) {
    // dup returns the lowest free descriptor and takes it. Setting both limits to that number
    // leaves no number below the limit free, so the next socket() fails with EMFILE.
    const int lowestFree = dup(0);
    const rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    setrlimit(RLIMIT_NOFILE, &none);
    const int status = tallyx::flowprint::run(settings, {"flowprint", nullptr});
    // _exit skips the flushing of stdio streams, so everything written is flushed first for
    // EXPECT_EXIT to see it.
    std::fflush(nullptr);
    // _exit also leaves out the atexit handlers of the test program in this child.
    _exit(status);
}

TEST(FlowprintFatal, ASocketThatCannotBeMadeEndsWithTheSocketMessage) {
    tallyx::flowprint::Settings settings;
    settings.port = tallyx::test::freeUdpPort();
    // EXPECT_EXIT runs this in a child process, so the lowered limit never reaches the test
    // program. Standard error must match the regular expression, with the parentheses escaped.
    EXPECT_EXIT(
        runWithoutDescriptors(settings), testing::ExitedWithCode(1),
        std::string("^flowprint: socket\\(\\) failed, ") + std::strerror(EMFILE) + "\nexiting\n$");
}

TEST(FlowprintSignals, ASignalWhileWaitingEndsWithItsNumber) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto r = tallyx::test::startReceiver("flowprint", {}, "Listening on");
        r.child->signal(sig);
        const auto res = r.child->wait();
        EXPECT_EQ(res.status, sig);
        // termSignal 0 means the process exited with the signal's number as its status instead of
        // being killed by it.
        EXPECT_EQ(res.termSignal, 0);
        EXPECT_EQ(res.err, "Received signal " + std::to_string(sig) + "\nexiting\n");
    }
}

// A capture of Ethernet frames holding UDP datagrams and other packets, written by libpcap.
namespace frames = tallyx::capture::test;

struct Sent {
    std::array<std::uint8_t, 4> source{127, 0, 0, 1};
    std::uint16_t sourcePort = 40000;
    Bytes payload;
};

frames::CapturedFrame frame(const Sent& s, std::size_t n) {
    frames::Ipv4Packet ip;
    ip.source = s.source;
    ip.destination = {127, 0, 0, 1};
    return {frames::ethernet(0x0800, ip(frames::udp(s.sourcePort, 9991, s.payload))),
            1'700'000'000'000'000'000 + static_cast<std::int64_t>(n) * 1'000'000};
}

std::vector<frames::CapturedFrame> framesOf(const std::vector<Bytes>& datagrams) {
    std::vector<frames::CapturedFrame> out;
    for (const Bytes& d : datagrams) {
        out.push_back(frame({.payload = d}, out.size()));
    }
    return out;
}

// The name is always in.pcap, so each directory holds one capture.
std::string writeCapture(const tallyx::test::TempDir& dir,
                         const std::vector<frames::CapturedFrame>& captured) {
    const std::string path = dir.file("in.pcap");
    frames::writePcap(path, DLT_EN10MB, captured);
    return path;
}

// Every version and scheme the capture reader takes for an export datagram: version 8 of an unknown
// scheme it skips (it has no record size to check the datagram against).
std::vector<Bytes> everyKnownVersionAndScheme() {
    std::vector<Bytes> known;
    for (Bytes& d : everyVersionAndScheme()) {
        // d[1] is the low byte of the big-endian version and d[22] the aggregation byte of a
        // version 8 header. Other versions pass, and version 8 passes only for schemes 1 to 14,
        // which drops 0 and 15.
        if (d[1] != 8 || (d[22] >= 1 && d[22] <= 14)) {
            known.push_back(std::move(d));
        }
    }
    return known;
}

// What a capture prints is what the same datagrams print live, in both modes, the listening line
// aside; the run ends with status 0 at the end of the file.
TEST(FlowprintCapture, PrintsTheSameAsTheDatagramsReceivedLive) {
    struct Case {
        std::vector<std::string> args;
        std::vector<Bytes> datagrams;
        std::string lastLine;
    };
    const Case cases[] = {
        {{}, everyKnownVersionAndScheme(), "    data flow set: template id=65535, 12 bytes\n"},
        {{"-a"}, everyKnownVersionAndScheme(), "Received a version 9 flow from 127.0.0.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "content" : c.args[0]);
        std::uint16_t port = 0;
        const auto live = printAll(c.args, c.datagrams, c.lastLine, port);
        // rfind at position 0 tests that the live output starts with the listening line.
        ASSERT_EQ(live.out.rfind(listening(port), 0), 0u);
        const tallyx::test::TempDir dir;
        // The same datagrams become the frames of a capture read with -r; the options follow the
        // file.
        std::vector<std::string> argv = {program(), "-r", writeCapture(dir, framesOf(c.datagrams))};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto res = tallyx::test::run(argv, pinnedZone());
        EXPECT_EQ(res.status, 0);
        // The capture run prints no listening line, so its output must equal the live output with
        // that line removed.
        EXPECT_EQ(res.out, live.out.substr(listening(port).size()));
        EXPECT_EQ(res.err, "");
    }
}

// Packets that carry no whole export datagram print nothing, and are counted by reason on
// standard error at the end; the filter passes over packets without counting them. The sender
// printed is the capture's source address, IPv6 included.
TEST(FlowprintCapture, PrintsOnlyTheExportDatagramsTheFilterPassesAndCountsTheSkipped) {
    const Bytes v1 = ClassicBuilder(1, 2);
    frames::Ipv4Packet fragment;
    // The more-fragments flag makes this packet an IP fragment.
    fragment.flagsAndOffset = 0x2000;  // more fragments
    frames::Ipv4Packet tcp;
    // Protocol 6 marks the packet as TCP, though it holds UDP bytes.
    tcp.protocol = 6;
    frames::CapturedFrame cut = frame({.payload = v1}, 5);
    // originalLength keeps the full length while 10 bytes are cut off the captured bytes, which
    // makes this frame cut by the snap length.
    cut.originalLength = static_cast<std::uint32_t>(cut.bytes.size());
    cut.bytes.resize(cut.bytes.size() - 10);
    frames::Ipv6Packet v6;
    // Only the last byte of the IPv6 source is set; the expected sender is 2001:db8::7.
    v6.source[15] = 7;
    // Frames 0, 1, 6 and 7 carry a whole datagram; frames 2 to 5 are skipped for one reason each,
    // the three-byte payload being no export datagram.
    std::vector<frames::CapturedFrame> captured = {
        frame({.payload = v1}, 0),
        frame({.source = {10, 0, 0, 2}, .payload = v1}, 1),
        {frames::ethernet(0x0800, fragment(frames::udp(1, 9991, v1))), 2},
        {frames::ethernet(0x0800, tcp(frames::udp(1, 9991, v1))), 3},
        frame({.payload = {1, 2, 3}}, 4),
        cut,
        frame({.sourcePort = 40001, .payload = v1}, 6),
        {frames::ethernet(0x86dd, v6(frames::udp(1, 9991, v1))), 7},
    };
    struct Case {
        std::string filter;
        std::string out;
        std::string err;  // after the program name on each line
    };
    // With a filter, packets it rejects are not counted, so standard error stays empty.
    const Case cases[] = {
        {"",
         "Received a version 1 flow from 127.0.0.1\nReceived a version 1 flow from 10.0.0.2\n"
         "Received a version 1 flow from 127.0.0.1\nReceived a version 1 flow from 2001:db8::7\n",
         "1 packets skipped: cut by the snap length\n"
         "1 packets skipped: IP fragment\n"
         "1 packets skipped: not UDP\n"
         "1 packets skipped: not an export datagram\n"},
        {"src host 10.0.0.2 or udp src port 40001",
         "Received a version 1 flow from 10.0.0.2\nReceived a version 1 flow from 127.0.0.1\n", ""},
        {"ip6", "Received a version 1 flow from 2001:db8::7\n", ""},
    };
    const tallyx::test::TempDir dir;
    const std::string path = writeCapture(dir, captured);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<std::string> argv = {program(), "-a", "-r", path};
        if (!c.filter.empty()) {
            argv.insert(argv.end(), {"-F", c.filter});
        }
        const auto res = tallyx::test::run(argv);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, c.out);
        std::string err;
        // Prefixes each expected line with the program name and a colon; an empty err gives an
        // empty string.
        for (std::size_t at = 0; at < c.err.size();) {
            const std::size_t end = c.err.find('\n', at) + 1;
            err += program() + ": " + c.err.substr(at, end - at);
            at = end;
        }
        EXPECT_EQ(res.err, err);
    }
}

// A capture that cannot be read, or a filter that does not compile, ends the run like every
// fatal error: the reason after the program name, then "exiting", status 1. So does a datagram
// the printer refuses, after what came before it was printed.
TEST(FlowprintCapture, ErrorsEndWithTheReasonAndStatus1) {
    const tallyx::test::TempDir dir;
    // good holds one version 1 datagram; cutShort is the same file without its last 5 bytes.
    const std::string good = writeCapture(dir, framesOf({ClassicBuilder(1, 1)}));
    const std::string cutShort = dir.file("cut.pcap");
    Bytes cutBytes = tallyx::test::readFile(good);
    cutBytes.resize(cutBytes.size() - 5);
    tallyx::test::writeFile(cutShort, cutBytes);
    const std::string notCapture = dir.file("datafile");
    // A version 5 datafile given to -r, which the capture reader does not open.
    tallyx::test::writeFile(notCapture, ClassicBuilder(5, 1).bytes());
    const std::string refused = dir.file("refused.pcap");
    // The first datagram (engine_type 1) prints its table, then the second (engine_type 2) is
    // refused.
    frames::writePcap(refused, DLT_EN10MB,
                      framesOf({ClassicBuilder(5, 1).header(Field::engine_type, 1),
                                ClassicBuilder(5, 1).header(Field::engine_type, 2)}));
    struct Case {
        std::vector<std::string> args;
        std::string err;  // a regular expression
        std::string outStart;
    };
    const Case cases[] = {
        {{"-r", dir.file("missing.pcap")}, ": .*missing\\.pcap: No such file or directory\n", ""},
        {{"-r", notCapture}, ": [^\n]+\n", ""},
        {{"-r", good, "-F", "udp port"}, ": [^\n]*syntax error[^\n]*\n", ""},
        {{"-r", cutShort}, ": [^\n]*truncated[^\n]*\n", ""},
        {{"-r", refused},
         "Received a version 5 flow from 127\\.0\\.0\\.1, with unknown engine_type 2\n",
         "\nFlowstat 1 [1] from 127.0.0.1 LCE 0, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto res = tallyx::test::run(argv);
        EXPECT_EQ(res.status, 1);
        // Only the refused-datagram message lacks the program name, and it is the only case with
        // output, so outStart picks the prefix.
        const std::string prefix = c.outStart.empty() ? program() : "";
        EXPECT_TRUE(std::regex_match(res.err, std::regex(prefix + c.err + "exiting\n"))) << res.err;
        // Standard output begins with the first datagram's table, printed before the run ended.
        EXPECT_EQ(res.out.substr(0, c.outStart.size()), c.outStart);
        if (c.outStart.empty()) {
            EXPECT_EQ(res.out, "");
        }
    }
}

// Follows "Usage: " and the program path on standard error.
const std::string kUsageTail =
    " [-p <udp port>] [-s <soc buf>] [-a] [-j] [-L] [-r <file> [-F <filter>]]\n\n"
    "  -h           : Help (this message)\n"
    "  -p <udp port>: UDP port to receive flows (default 9991)\n"
    "  -s <soc buf> : Receive socket buffer size (default 90000 bytes)\n"
    "  -a           : Print acknowledgment only (default is print content of flows)\n"
    "  -j           : Print each flow as one JSON object per line\n"
    "  -L           : Account sequence numbers per exporter, reported at the end\n"
    "  -r <file>    : Read flows from a capture file instead of the port (- is standard input)\n"
    "  -F <filter>  : Print only the packets of the capture that match the capture filter\n\n";

TEST(FlowprintOptions, UsageTextForHelpUnknownOptionsAndZeroValues) {
    // Values that convert to zero are refused: 65536 keeps 0 in its low 16 bits, and abc and x1
    // give 0. -h still wins after -a, -r needs a file, and -F needs -r.
    const std::vector<std::vector<std::string>> cases = {{"-h"},          {"-x"},
                                                         {"-p"},          {"-p", "0"},
                                                         {"-p", "65536"}, {"-p", "abc"},
                                                         {"-s", "0"},     {"-s", "x1"},
                                                         {"-a", "-h"},    {"-r"},
                                                         {"-F", "udp"}};  // a filter without a
                                                                          // capture to apply it to
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const auto res = tallyx::test::runTool("flowprint", args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "\nUsage: " + program() + kUsageTail);
        EXPECT_EQ(res.out, "");
    }
}

TEST(FlowprintOptions, ConvertsValuesLikeAtoi) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::uint16_t port;
        int socketBuffer;
        bool ackOnly;
    };
    // The port keeps the low 16 bits of the value: 65537 and 2^32 + 1 leave 1, -1 leaves 65535,
    // and 131072 leaves 0, which is refused. Leading blanks and a plus sign are taken, conversion
    // stops at the first non-digit, and the last -p wins.
    const Case cases[] = {
        {{}, true, 9991, 90000, false},
        {{"-p", "65537"}, true, 1, 90000, false},  // only the low 16 bits
        {{"-p", "  +42xyz"}, true, 42, 90000, false},
        {{"-p", "4294967297"}, true, 1, 90000, false},
        {{"-p", "-1"}, true, 65535, 90000, false},
        {{"-s", "-5", "-a"}, true, 9991, -5, true},  // negative sizes go to the socket as they are
        {{"-s", "12abc", "-p", "7", "-p", "8"}, true, 8, 12, false},
        {{"-p", "131072"}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flowprint"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tallyx::test::Argv argv(args);
        tallyx::flowprint::Settings s;
        SCOPED_TRACE(testing::PrintToString(c.args));
        // parseOptions returns false where usage would be printed; the settings are checked only
        // when it succeeds.
        ASSERT_EQ(tallyx::flowprint::parseOptions(argv.argc(), argv.argv(), s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(s.socketBuffer, c.socketBuffer);
            EXPECT_EQ(s.ackOnly, c.ackOnly);
        }
    }
}

}  // namespace
