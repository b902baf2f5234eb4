// The real player on loopback: usage, errors, send sizes, limits, version 9 and pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/progress_line.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using classic::Field;

std::string program() {
    // The binary under test, run as a separate process; its path also appears inside the expected
    // messages and usage text.
    return binPath("flowplay");
}

std::string usageText() {
    // Compared byte for byte with what the program writes to standard error, so any change to an
    // option's wording must be made here too; the text starts with a newline and embeds the
    // program's path as invoked.
    return "\nUsage: " + program() +
           " [-f <datafile>] [-d <IP address>] [-p <udp port>]\n"
           "\t\t    [-i <delay>][-b <burst>] [-s <soc buf>] [-t <flows>]\n"
           "[-v <version>] [-x <factor>] [-F <filter>] [-S <address>]\n\n"
           "  -h             : Help (this message)\n"
           "  -f <datafile>  : Datafile to playback\n"
           "  -d <IP address>: Destination IP address\n"
           "  -p <udp port>  : Destination UDP port (default 9991)\n"
           "  -i <delay>     : Inter burst delay of datagrams (default 1000 msec)\n"
           "  -b <burst>     : Number of flows to sent in each burst (default 10)\n"
           "  -t <flows>     : Number of flows to playback (default is max possible)\n"
           "  -s <soc buf>   : Send socket buffer size (default 90000 bytes)\n\n"
           "  -v <version>   : Required for V9 version. The format\n"
           "                   of the file recorded for V9 TZX is\n"
           "                   different than other versions.\n"
           "  -x <factor>    : Play a pcap or pcapng capture given with -f\n"
           "                   at its own timing, <factor> times as fast\n"
           "  -F <filter>    : Play only the packets of a capture that\n"
           "                   match this capture filter\n"
           "  -S <address>   : Send from this source address; each further\n"
           "                   exporter of a capture from the next address\n";
}

// What standard output holds after a complete run.
std::regex completeRun(const std::string& file, int version, int sent, bool maximum = false) {
    const std::string t = "[0-9]{2}:[0-9]{2}::[0-9]{2}";
    std::string quoted = std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // regex_match needs the whole output to fit; the maximum line is expected only when maximum is
    // set, between the reading line and the version line.
    return std::regex(
        "\nReading datafile " + quoted + "\n" +
        (maximum ? "\nMaximum number of flows can be sent at one time is 10000\n" : std::string()) +
        "\nSending version " + std::to_string(version) + " data\n" + "started at: " + t +
        ", ended at: " + t + ", " + std::to_string(sent) + " flows sent.\n");
}

// n different records of one version (and scheme) at its record size.
std::vector<Bytes> records(std::uint16_t version, std::uint8_t scheme, std::size_t size, int n) {
    std::vector<Bytes> r;
    for (int i = 0; i < n; ++i) {
        // Setting unix_secs to i + 1 makes the n records differ, so the receiver can check order
        // and count.
        r.push_back(
            fixedRecord(ClassicBuilder(version, 1, scheme).header(Field::unix_secs, i + 1), size));
    }
    return r;
}

class PlayerTest : public ::testing::Test {
  protected:
    RunResult play(const Bytes& file, std::vector<std::string> args) {
        // Each call rewrites the same datafile, so cases within one test reuse it; the test's own
        // options are appended after destination, receiver port and -f.
        writeFile(datafile_, file);
        args.insert(args.begin(), {program(), "-d", "127.0.0.1", "-p",
                                   std::to_string(receiver_.port()), "-f", datafile_});
        return run(args);
    }

    TempDir dir_;
    std::string datafile_ = dir_.file("127.0.0.9");
    // Records each datagram with its arrival time in seconds, which the pacing test compares.
    TimedReceiver receiver_;
};

TEST(PlayerUsage, BadOrMissingOptionsGiveTheUsageTextAndStatus1) {
    // Every case must give only the usage text on standard error, nothing on standard output, and
    // status 1. Among the factors, 1e-400 is below the smallest positive double, and 2x has
    // trailing characters after the number.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-h"},
        {"-y"},
        {"-x"},
        {"-d", "127.0.0.1"},
        {"-f", "file"},
        {"-d", "", "-f", "file"},
        {"-d", "127.0.0.1", "-f", "file", "-p", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-p", "65536"},
        {"-d", "127.0.0.1", "-f", "file", "-i", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-b", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-t", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-s", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-v", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-v", "nine"},
        {"-d", "127.0.0.1", "-f"},
        // A factor is a number above 0.
        {"-d", "127.0.0.1", "-f", "file", "-x", "0"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "0.0"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "-1"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "ten"},
        {"-d", "127.0.0.1", "-f", "file", "-x", ""},
        {"-d", "127.0.0.1", "-f", "file", "-x", "2x"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "inf"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "nan"},
        {"-d", "127.0.0.1", "-f", "file", "-x", "1e-400"},
        {"-d", "127.0.0.1", "-f", "file", "-F"},
        {"-d", "127.0.0.1", "-f", "file", "-S"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string name;
        // The trace name is the arguments joined with trailing spaces; the case with no arguments
        // gets an empty name.
        for (const std::string& a : args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        const RunResult r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usageText());
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(PlayerTest, ADestinationOrNameItCannotTakeIsAnErrorWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string longName(1024, 'f');
    // Only literal addresses are taken: a host name, the shorthand 127.1, a fifth part,
    // zero-padded parts and a malformed IPv6 literal are all refused, and a 1024-character name is
    // one over the 1023 allowed.
    const std::vector<Case> cases = {
        {{"-d", "localhost", "-f", datafile_},
         program() + ": Invalid destination IP address localhost\n"},
        {{"-d", "127.1", "-f", datafile_}, program() + ": Invalid destination IP address 127.1\n"},
        {{"-d", "127.0.0.1.5", "-f", datafile_},
         program() + ": Invalid destination IP address 127.0.0.1.5\n"},
        {{"-d", "127.000.000.0001", "-f", datafile_},
         program() + ": Invalid destination IP address 127.000.000.0001\n"},
        {{"-d", "2001:db8:::1", "-f", datafile_},
         program() + ": Invalid destination IP address 2001:db8:::1\n"},
        {{"-d", "127.0.0.1", "-f", longName},
         program() + ": Datafile name longer than 1023 characters\n"},
    };
    for (const Case& c : cases) {
        // The second argument: the destination in most cases.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(PlayerTest, AMissingDatafileIsAnOpenError) {
    const RunResult r = run({program(), "-d", "127.0.0.1", "-f", dir_.file("none")});
    EXPECT_EQ(r.status, 1);
    // The reading line reaches standard output before fopen fails, so an open error still leaves
    // it.
    EXPECT_EQ(r.out, "\nReading datafile " + dir_.file("none") + "\n");
    EXPECT_EQ(r.err, program() + ": fopen() failed, No such file or directory\n");
}

TEST_F(PlayerTest, AFirstRecordItCannotPlayEndsItBeforeAnythingIsSent) {
    struct Case {
        std::string name;
        Bytes file;
        std::vector<std::string> args;
        std::string err;
    };
    // Unknown versions, schemes and lengths print their message followed by the usage text; an
    // empty file gives only the fread message.
    const std::vector<Case> cases = {
        {"a version 9 datafile without -v 9",
         v9Record(v9Datagram(300, 1)),
         {},
         program() + ": Read datagram with unknown or invalid version number\n" + usageText()},
        {"version 6",
         Bytes(1468, 6),
         {},
         program() + ": Read datagram with unknown or invalid version number\n" + usageText()},
        {"scheme 15",
         fixedRecord(ClassicBuilder(8, 1, 15), 1468),
         {},
         program() + ": Read version 8 datagram with unknown aggregation scheme 15\n" +
             usageText()},
        {"a version 5 datafile with -v 9",
         concat(records(5, 0, 1464, 2)),
         {"-v", "9"},
         program() + ": Invalid version 9 record length 327681\n" + usageText()},
        {"an empty datafile", {}, {}, program() + ": fread() failed, end of file\n"},
        {"an empty datafile with -v 9",
         {},
         {"-v", "9"},
         program() + ": fread() failed, end of file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = play(c.file, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "\nReading datafile " + datafile_ + "\n");
        // Waits 100 ms to check that no datagram was sent.
        EXPECT_FALSE(receiver_.next(std::chrono::milliseconds(100)).has_value());
    }
}

TEST_F(PlayerTest, SendsEveryRecordWholeAtTheSizeOfItsVersionOrScheme) {
    struct Case {
        std::uint16_t version;
        std::uint8_t scheme;
    };
    const Case cases[] = {{1, 0}, {5, 0}, {7, 0}, {8, 1}, {8, 3}, {8, 5}, {8, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.scheme));
        const std::vector<Bytes> sent =
            records(c.version, c.scheme, recordSize(c.version, c.scheme), 3);
        // -i 1 keeps any pause short; with three records and the default burst of 10 no burst
        // fills anyway.
        const RunResult r = play(concat(sent), {"-i", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, completeRun(datafile_, c.version, 3))) << r.out;
        EXPECT_EQ(receiver_.all(), sent);
    }
}

TEST_F(PlayerTest, PlaysNoMoreThanTheLimitAndNoPartialLastRecord) {
    const std::vector<Bytes> five = records(7, 0, 1428, 5);
    struct Case {
        std::string name;
        Bytes file;
        std::vector<std::string> args;
        int sent;
    };
    // -t -1 still sends one record, since the first is always kept; -t 20000 on five records sends
    // all five; the 1000-byte tail of the third 1428-byte record is not sent.
    const std::vector<Case> cases = {
        {"-t 2", concat(five), {"-t", "2"}, 2},
        {"-t 1", concat(five), {"-t", "1"}, 1},
        {"-t -1", concat(five), {"-t", "-1"}, 1},
        {"-t 20000", concat(five), {"-t", "20000"}, 5},
        {"a partial last record",
         concat({five[0], five[1], Bytes(five[2].begin(), five[2].begin() + 1000)}),
         {},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", "1"});
        const RunResult r = play(c.file, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, completeRun(datafile_, 7, c.sent))) << r.out;
        EXPECT_EQ(receiver_.all(), std::vector<Bytes>(five.begin(), five.begin() + c.sent));
    }
}

TEST_F(PlayerTest, PlaysVersion9RecordsAtTheirOwnLengthsWithMinusV9) {
    const std::vector<Bytes> sent = {v9Datagram(300, 1), v9Datagram(100, 2), v9Datagram(1472, 3),
                                     v9Datagram(9000, 4)};
    std::vector<Bytes> file;
    for (const Bytes& d : sent) {
        file.push_back(v9Record(d));
    }
    // A partial last record: it is not sent.
    file.push_back(Bytes(file[0].begin(), file[0].begin() + 50));  // a partial record: not sent
    const RunResult r = play(concat(file), {"-v", "9", "-i", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, completeRun(datafile_, 9, 4))) << r.out;
    EXPECT_EQ(receiver_.all(), sent);
}

TEST_F(PlayerTest, ABadVersion9LengthAfterGoodRecordsStopsLoadingWithAMessage) {
    const Bytes a = v9Datagram(300, 1);
    // The second record declares 70000 bytes; loading stops there with only the first kept, so the
    // third good record is not sent either.
    const RunResult r =
        play(concat({v9Record(a), v9Record(a, 70000), v9Record(a)}), {"-v", "9", "-i", "1"});
    // Status stays 0 and the message comes without the usage text, because good records were
    // loaded before the bad length.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, program() + ": Invalid version 9 record length 70000\n");
    EXPECT_TRUE(std::regex_match(r.out, completeRun(datafile_, 9, 1))) << r.out;
    EXPECT_EQ(receiver_.all(), std::vector<Bytes>{a});
}

TEST_F(PlayerTest, ShowsTheMaximumLineOnlyWhenTenThousandRecordsWereLoaded) {
    const Bytes one = fixedRecord(ClassicBuilder(1, 24), 1168);
    Bytes file;
    for (int i = 0; i < 10001; ++i) {
        file.insert(file.end(), one.begin(), one.end());
    }
    // A limit above 10000 is taken as 10000.
    const RunResult full = play(file, {"-b", "20000", "-i", "1", "-t", "20000"});
    EXPECT_EQ(full.status, 0);
    EXPECT_TRUE(std::regex_match(full.out, completeRun(datafile_, 1, 10000, true))) << full.out;
    const RunResult below = play(file, {"-b", "20000", "-i", "1", "-t", "9999"});
    EXPECT_EQ(below.status, 0);
    EXPECT_TRUE(std::regex_match(below.out, completeRun(datafile_, 1, 9999))) << below.out;
}

TEST_F(PlayerTest, PausesTheFullDelayAfterEveryFullBurstAlsoBeforeTheEnd) {
    // 20 records in bursts of 10, 1.5 seconds apart: 10, a pause, 10, a pause, the end. The
    // batches and pauses of every burst size, datafiles and captures alike, are in the pacer's
    // tests; this is the real wait.
    const std::vector<Bytes> sent = records(5, 0, 1464, 20);
    writeFile(datafile_, concat(sent));
    Child player({program(), "-d", "127.0.0.1", "-p", std::to_string(receiver_.port()), "-f",
                  datafile_, "-b", "10", "-i", "1500"});
    std::vector<double> at;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto a = receiver_.next();
        ASSERT_TRUE(a.has_value()) << i;
        EXPECT_EQ(a->bytes, sent[i]);
        at.push_back(a->seconds);
    }
    const RunResult r = player.wait();
    const double ended = realNow();
    EXPECT_EQ(r.status, 0);
    for (std::size_t i = 1; i < at.size(); ++i) {
        const double gap = at[i] - at[i - 1];
        // Index 10 is the gap between the last datagram of the first burst and the first of the
        // second, the only place a 1.5 s pause belongs; the 5 s bound would catch a pause far
        // longer than asked.
        if (i == 10) {
            EXPECT_GE(gap, 1.45) << i;
            EXPECT_LT(gap, 5.0) << i;
        } else {
            // A pause here would take 1.5 s; a loaded machine may stall a burst for less.
            EXPECT_LT(gap, 1.0) << i;
        }
    }
    // The second burst is also full, so the player pauses again before it exits: at least 1.45 s
    // between the last datagram and the end of the wait.
    EXPECT_GE(ended - at[19], 1.45);
}

TEST_F(PlayerTest, ShowsItsProgressOnATerminalAlsoDuringAPauseAndClearsItBeforeTheEnd) {
    // One burst, sent before the line's first quarter second is out, then a pause of 1.2 seconds:
    // only the pause can show it.
    const std::vector<Bytes> sent = records(5, 0, 1464, 10);
    writeFile(datafile_, concat(sent));
    const RunResult r = run({program(), "-d", "127.0.0.1", "-p", std::to_string(receiver_.port()),
                             "-f", datafile_, "-b", "10", "-i", "1200"},
                            onTerminal());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, progressShownAndCleared(10))) << r.err;
    // Standard output still holds only the complete-run text, unchanged by the progress line.
    EXPECT_TRUE(std::regex_match(r.out, completeRun(datafile_, 5, 10))) << r.out;
    EXPECT_EQ(receiver_.all(), sent);
}

}  // namespace
}  // namespace tallyx::test
