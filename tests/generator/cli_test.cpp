// The real pktsynth against a UDP socket on 127.0.0.1: its command line, its start-up checks,
// what it prints, what it sends, and the pace of its bursts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tallyx/classic.hpp"
#include "tallyx/test/arrivals.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/progress_line.hpp"

namespace {

namespace classic = tallyx::classic;
using classic::Field;
using tallyx::test::RunResult;
using tallyx::test::TempDir;
using tallyx::test::UdpSocket;
using namespace std::chrono_literals;

// The exact text after the banner; any change to the program's usage message must be copied here
// character for character, blank lines and trailing spaces included.
const std::string kUsageBody =
    "Usage: pktsynth -d <IP address> -p <udp port> -v <version>\n"
    "                  -f <paks> [-i <delay>] [-b <burst>] [-o]\n"
    "                  [-e <entries>] [-s <soc buf>] [-a <agg>] [-n <bytecount>]\n"
    "                  [-t <temp file>] [-O <temp file>]\n"
    "  -h             : Help (this message)\n"
    "  -d <IP address>: Destination IP addr to send flows (required)\n"
    "  -p <udp port>  : Destination UDP port (required)\n"
    "  -v <version>   : Version of export packet (required)\n"
    "  -f <paks>      : Number of packets to generate (required)\n"
    "  -b <burst>     : Number of packets to sent in each burst (default 10)\n"
    "  -i <delay>     : Inter burst delay of datagrams (default 1000 msec)\n"
    "  -o             : Do not check overrun timer (to avoid Solaris 2.7 bug)\n"
    "  -e <entries>   : Number of unique records to generate (default 250000)\n"
    "  -r <IP address>: Router shortcut IP addr (default 0.0.0.0)\n"
    "  -s <soc buf>   : Send socket buffer size (default 90000 bytes)\n"
    "  -a <agg type>  : V8 aggregation type (required if V8)\n"
    "                   (valid types are: AS, PROTOPORT, TOSPROTOPORT,\n"
    "                    TOSAS, SRCPREFIX, TOSSRCPREFIX, DSTPREFIX,\n"
    "                    TOSDSTPREFIX, PREFIX, TOSPREFIX, DESTONLY,\n"
    "                    FULLFLOW, SRCDST, PREPORTPROTOCOL)\n"
    "  -n <bytecount> : byte count reported in flow (default is 1)\n"
    "  -t <template   : Template config file.\n"
    "      file>        Example file format:\n"
    "                   \n"
    "                   Template 256\n"
    "                       data 1[4],2[4],8[4],12[4]\n"
    "                   Template 257\n"
    "                       data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]\n"
    "                   \n"
    "                   'data' specifies the data part of the template.\n"
    "                   Type and length information for template fields\n"
    "                   is represented by comma separated\n"
    "                   type[length] elements.\n"
    "  -O <template   : Option template config file.\n"
    "      file>        Example file format:\n"
    "                   \n"
    "                   OptionTemplate 512\n"
    "                       scopes 2[2],3[4]\n"
    "                       data 34[4],35[1]\n"
    "                   OptionTemplate 513\n"
    "                       scopes 1[0],2[2]\n"
    "                       data 40[4],41[4],42[4]\n"
    "                   \n"
    "                   'scopes' specifies the scope part of the option\n"
    "                   template; 'data' specifies the data part of the\n"
    "                   option template.  Type and length information for\n"
    "                   template fields is represented by comma separated\n"
    "                   type[length] elements.\n"
    "  -F <filename>:   File to write packet to (for debugging V9).\n"
    "  -E <count>     : Number of exporters sending in turn, each from a source\n"
    "                   address of its own (default 1)\n"
    "  -S <IP address>: Source IP addr of the first exporter; the others follow\n"
    "                   it (default: the address chosen for the destination)\n"
    "  -X <faults>    : Faults to inject: fault[:every][,...], each hitting the\n"
    "                   datagrams whose number is a multiple of every (default\n"
    "                   100): gap, dup, swap, cut, count, version; for V9 also\n"
    "                   notemplate, retemplate, overlength, zerofield\n";

// The banner names the build date and time: "Mmm dd yyyy, hh:mm:ss".
const std::regex kBanner(
    R"(pktsynth \(compiled on [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{4}, [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\)\n\n)");

// The same templates as the example in the usage text, written to a file so that the version 9
// option checks have a real file to open.
const std::string kDataTemplates =
    "Template 256\n    data 1[4],2[4],8[4],12[4]\nTemplate 257\n"
    "    data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]\n";
// Option templates for the -O file; the run that gives both kinds must be rejected before either
// file is read.
const std::string kOptionTemplates =
    "OptionTemplate 512\n    scopes 2[2],3[4]\n    data 34[4],35[1]\nOptionTemplate 513\n"
    "    scopes 1[0],2[2]\n    data 40[4],41[4],42[4]\n";

// Placeholders in the argument tables: the receiver's port, and template files in a temp folder.
const std::string kPort = "{port}";
// Stands for the path of the data template file in the temp folder.
const std::string kDataFile = "{data}";
const std::string kOptionFile = "{options}";

class Pktsynth {
  public:
    // Written at construction, so any argument table that names the placeholders finds the files
    // already there.
    Pktsynth() {
        tallyx::test::writeFile(dir_.file("data.txt"), kDataTemplates);
        tallyx::test::writeFile(dir_.file("options.txt"), kOptionTemplates);
    }

    // Placeholders are replaced only when they are the whole argument; a placeholder inside a
    // longer argument is passed on unchanged.
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> out = {tallyx::test::binPath("pktsynth")};
        for (const std::string& a : args) {
            if (a == kPort) {
                out.push_back(std::to_string(receiver_.port()));
            } else if (a == kDataFile) {
                out.push_back(dir_.file("data.txt"));
            } else if (a == kOptionFile) {
                out.push_back(dir_.file("options.txt"));
            } else {
                out.push_back(a);
            }
        }
        return out;
    }
    // Runs to completion with a default limit of 60 s, long enough for the paced runs below.
    RunResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = 60s) const {
        tallyx::test::RunOptions options;
        options.timeout = timeout;
        return tallyx::test::run(argv(args), options);
    }
    UdpSocket& receiver() { return receiver_; }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    UdpSocket receiver_;
};

// Status, signal and both streams, attached to assertions on the exit status so that a failed run
// explains itself.
std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.termSignal) +
           "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// --- bad command lines -----------------------------------------------------------------------

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const UsageCase& c) {
    return os << c.name;
}

class UsageText : public ::testing::TestWithParam<UsageCase> {};

// A usage error prints the banner and the full usage text on stderr, nothing on stdout, and exits
// with 1.
TEST_P(UsageText, IsTheWholeAnswerWithStatus1) {
    Pktsynth p;
    const RunResult r = p.run(GetParam().args);
    ASSERT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    std::smatch banner;
    // match_continuous anchors the banner at the start of stderr, so nothing may come before it.
    ASSERT_TRUE(std::regex_search(r.err, banner, kBanner, std::regex_constants::match_continuous))
        << r.err;
    // Whatever follows the banner must be exactly the usage text; nothing may be added after it.
    EXPECT_EQ(r.err.substr(banner.length()), kUsageBody);
}

// The shortest command line that sends one version 5 datagram; on its own it exits with 0.
const std::vector<std::string> kGood = {"-d", "127.0.0.1", "-p", kPort, "-v", "5", "-f", "1"};

// The bad option comes after a complete good command line, so the usage text can only come from
// that option.
std::vector<std::string> goodWith(std::vector<std::string> extra) {
    std::vector<std::string> all = kGood;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// -h prints usage even with a good command line. Addresses that do not parse, all-ones addresses,
// an IPv6 router and a short -S form give usage; so do an unknown fault name, an every of 0, and a
// fault named twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageText,
    ::testing::Values(
        UsageCase{"no_arguments", {}}, UsageCase{"help", {"-h"}},
        UsageCase{"help_with_a_value", goodWith({"-h", "1"})}, UsageCase{"c_option", {"-c", "5"}},
        UsageCase{"question_mark", goodWith({"-?"})},
        UsageCase{"letter_not_in_the_option_string", goodWith({"-x"})},
        UsageCase{"missing_argument", goodWith({"-b"})},
        UsageCase{"destination_not_an_address", {"-d", "not.an.address", "-p", "9991"}},
        UsageCase{"destination_all_ones", {"-d", "255.255.255.255", "-p", "9991", "-v", "5"}},
        UsageCase{"router_not_an_address", goodWith({"-r", "10.1.2.x"})},
        UsageCase{"router_all_ones", goodWith({"-r", "255.255.255.255"})},
        UsageCase{"router_ipv6", goodWith({"-r", "::1"})},
        UsageCase{"destination_neither_ipv4_nor_ipv6", {"-d", "::1::2", "-p", "9991"}},
        UsageCase{"source_not_an_address", goodWith({"-S", "127.0.0.x"})},
        // -S takes dotted quads only, not every form inet_addr takes.
        UsageCase{"source_in_a_short_form", goodWith({"-S", "127.1"})},
        UsageCase{"unknown_fault", goodWith({"-X", "gap:10,drop:3"})},
        UsageCase{"fault_every_0", goodWith({"-X", "dup:0"})},
        UsageCase{"fault_named_twice", goodWith({"-X", "gap:3,gap:5"})},
        // A bad address ends the parse at once, before any check of what was read earlier.
        UsageCase{"bad_address_before_the_checks", {"-f", "0", "-d", "bogus"}}),
    [](const auto& info) { return info.param.name; });

// --- start-up checks -------------------------------------------------------------------------

struct CheckCase {
    std::string name;
    std::vector<std::string> args;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const CheckCase& c) {
    return os << c.name;
}

class StartupCheck : public ::testing::TestWithParam<CheckCase> {};

// These checks print only their message, without the banner; 100 ms of silence at the receiver
// shows that nothing was sent before the exit.
TEST_P(StartupCheck, FailsWithItsMessageBeforeSendingAnything) {
    Pktsynth p;
    const RunResult r = p.run(GetParam().args);
    ASSERT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(p.receiver().receive(100ms).has_value());
}

// Unlike the other messages this one ends in a blank line, and the comparison includes it.
const std::string kVersionMessage = "Error: Incorrect version: valid values 1, 5, 7, 8 and 9\n\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCheck,
    ::testing::Values(
        CheckCase{"address_0",
                  {"-d", "0.0.0.0", "-p", "9991", "-v", "5", "-f", "10"},
                  "Error: Incorrect ip address\n"},
        // Neither -d nor -p: only the first check reports.
        CheckCase{
            "no_address_and_no_port", {"-v", "5", "-f", "10"}, "Error: Incorrect ip address\n"},
        CheckCase{"non_option_ends_the_options",
                  {"-p", kPort, "-v", "5", "-f", "1", "stray", "-d", "127.0.0.1"},
                  "Error: Incorrect ip address\n"},
        CheckCase{
            "no_port", {"-d", "127.0.0.1", "-v", "5", "-f", "1"}, "Error: Incorrect udp port\n"},
        CheckCase{"port_65536_keeps_0",
                  {"-d", "127.0.0.1", "-p", "65536", "-v", "5", "-f", "1"},
                  "Error: Incorrect udp port\n"},
        CheckCase{
            "version_6", {"-d", "127.0.0.1", "-p", kPort, "-v", "6", "-f", "1"}, kVersionMessage},
        CheckCase{"no_version", {"-d", "127.0.0.1", "-p", kPort, "-f", "1"}, kVersionMessage},
        CheckCase{"version_65542_keeps_6_in_its_low_16_bits",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "65542", "-f", "1"},
                  kVersionMessage},
        CheckCase{"version_before_packets",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "2", "-f", "0"},
                  kVersionMessage},
        CheckCase{"version_8_without_scheme",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "8", "-f", "1"},
                  "Error: Incorrect v8 aggregation\n"},
        CheckCase{"version_8_unknown_scheme",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "8", "-a", "PROTO", "-f", "1"},
                  "Error: Incorrect v8 aggregation\n"},
        CheckCase{"no_packets",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "5"},
                  "Error: Incorrect number of packets\n"},
        CheckCase{"burst_0", goodWith({"-b", "0"}), "Error: Incorrect number of burst\n"},
        CheckCase{"interval_0", goodWith({"-i", "0"}), "Error: Incorrect burst interval\n"},
        CheckCase{"interval_without_digits", goodWith({"-i", "soon"}),
                  "Error: Incorrect burst interval\n"},
        CheckCase{"unique_records_0", goodWith({"-e", "0"}), "Error: Incorrect unique records\n"},
        CheckCase{"send_buffer_0", goodWith({"-s", "0"}), "Error: Incorrect socket buffer size\n"},
        CheckCase{"version_9_without_templates",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "9", "-f", "1"},
                  "Error: One or more data or option templates must be specified for V9.\n"},
        CheckCase{"version_9_with_both_template_kinds",
                  {"-d", "127.0.0.1", "-p", kPort, "-v", "9", "-f", "1", "-t", kDataFile, "-O",
                   kOptionFile},
                  "Error: Cannot specify both data and option templates together.\n"},
        CheckCase{"output_file_name_above_254_characters", goodWith({"-F", std::string(255, 'f')}),
                  "Error: -F file name is longer than 254 characters\n"},
        CheckCase{"ipv6_address_0",
                  {"-d", "::", "-p", "9991", "-v", "5", "-f", "10"},
                  "Error: Incorrect ip address\n"},
        CheckCase{"exporters_0", goodWith({"-E", "0"}), "Error: Incorrect number of exporters\n"},
        CheckCase{"exporters_negative", goodWith({"-E", "-3"}),
                  "Error: Incorrect number of exporters\n"},
        CheckCase{"exporters_without_digits", goodWith({"-E", "many"}),
                  "Error: Incorrect number of exporters\n"},
        CheckCase{"exporters_above_2_to_the_24", goodWith({"-E", "16777217"}),
                  "Error: Incorrect number of exporters\n"},
        CheckCase{"source_of_the_other_family", goodWith({"-S", "::1"}),
                  "Error: Source and destination addresses are of different families\n"},
        CheckCase{"version_9_fault_with_version_5", goodWith({"-X", "gap,zerofield:3"}),
                  "Error: Incorrect fault for this version: zerofield\n"},
        // The exporters' addresses are worked out as the run starts, before it prints anything.
        CheckCase{"exporters_past_the_last_address", goodWith({"-S", "255.255.255.250", "-E", "7"}),
                  "Error: Too many exporters for the first source address\n"}),
    [](const auto& info) { return info.param.name; });

// --- what one datagram carries ------------------------------------------------------------

struct SendCase {
    // The name that gtest shows for the case.
    std::string name;
    std::vector<std::string> args;  // -f 1 and the destination are added
    std::uint16_t version;
    // Extra checks on the decoded datagram; an empty function checks only the version.
    std::function<void(const classic::Datagram&)> check;
};

std::ostream& operator<<(std::ostream& os, const SendCase& c) {
    return os << c.name;
}

// Decoding must find every record the header counts before any value is compared. A failed ASSERT
// here returns only from this function, not from the test.
void everyRecord(const classic::Datagram& d, Field f, std::uint32_t v) {
    ASSERT_EQ(d.recordsPresent(), d.count);
    for (std::size_t i = 0; i < d.count; ++i) {
        ASSERT_EQ(classic::get(d.recordAt(i), *d.record, f), v) << "record " << i;
    }
}

class OneDatagram : public ::testing::TestWithParam<SendCase> {};

TEST_P(OneDatagram, ArrivesAsTheOptionsSay) {
    const SendCase& c = GetParam();
    Pktsynth p;
    // Only the destination and -f 1 are fixed; the case's arguments come after them, so a case can
    // repeat an option such as -v.
    std::vector<std::string> args = {"-d", "127.0.0.1", "-p", kPort, "-f", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = p.run(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // Waits up to 10 s for the single datagram, which goes out without waiting for the timer.
    const auto got = p.receiver().receive(10s);
    ASSERT_TRUE(got.has_value());
    const classic::Datagram d = classic::decode(*got);
    ASSERT_EQ(d.status, classic::DecodeStatus::ok);
    EXPECT_EQ(d.version, c.version);
    // An empty std::function must not be called, so cases without extra checks stop after the
    // version.
    if (c.check) {
        c.check(d);
    }
}

// A byte count of 0 or below keeps the default of 1. Version 65541 keeps 5 in its low 16 bits, and
// the last -v wins. An unknown -a scheme, template files outside version 9 and an -F path that
// cannot be opened are all accepted. With -e 1 every record carries the value 1, as the builders
// give.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneDatagram,
    ::testing::Values(
        SendCase{"byte_count_1500",
                 {"-v", "5", "-n", "1500"},
                 5,
                 [](const classic::Datagram& d) { everyRecord(d, Field::dOctets, 1500); }},
        SendCase{"byte_count_0_keeps_1",
                 {"-v", "5", "-n", "0"},
                 5,
                 [](const classic::Datagram& d) { everyRecord(d, Field::dOctets, 1); }},
        SendCase{"negative_byte_count_keeps_1",
                 {"-v", "1", "-n", "-5"},
                 1,
                 [](const classic::Datagram& d) { everyRecord(d, Field::dOctets, 1); }},
        SendCase{"router_shortcut",
                 {"-v", "7", "-r", "10.1.2.3"},
                 7,
                 [](const classic::Datagram& d) {
                     everyRecord(d, Field::router_sc, tallyx::test::ipv4("10.1.2.3"));
                 }},
        SendCase{"no_router_shortcut",
                 {"-v", "8", "-a", "destonly"},
                 8,
                 [](const classic::Datagram& d) { everyRecord(d, Field::router_sc, 0); }},
        SendCase{"scheme_keyword_in_any_case",
                 {"-v", "8", "-a", "protoport"},
                 8,
                 [](const classic::Datagram& d) {
                     EXPECT_EQ(d.headerField(Field::aggregation), 2U);
                     // The full size of one version 8 protoport datagram as it reaches the socket.
                     EXPECT_EQ(d.bytes.size(), 1468U);
                 }},
        SendCase{"unknown_scheme_ignored_outside_version_8", {"-v", "5", "-a", "bogus"}, 5, {}},
        SendCase{"version_keeps_its_low_16_bits", {"-v", "65541"}, 5, {}},
        SendCase{"later_option_wins", {"-v", "1", "-v", "7"}, 7, {}},
        SendCase{"cycle_of_one",
                 {"-v", "5", "-e", "1"},
                 5,
                 [](const classic::Datagram& d) { everyRecord(d, Field::srcaddr, 1); }},
        SendCase{"template_files_ignored_outside_version_9",
                 {"-v", "5", "-t", kDataFile, "-O", kOptionFile},
                 5,
                 {}},
        SendCase{
            "unopenable_output_file_ignored", {"-v", "1", "-F", "/nonexistent/dir/out"}, 1, {}}),
    [](const auto& info) { return info.param.name; });

// One burst of 20 datagrams with three fault kinds, each every few datagrams, so the counts in the
// final line can be worked out by hand.
TEST(Faults, TheFinalLineCountsEachFaultInjected) {
    Pktsynth p;
    const RunResult r = p.run({"-d", "127.0.0.1", "-p", kPort, "-v", "5", "-f", "20", "-b", "20",
                               "-X", "gap:10,dup:7,swap:13"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // 20 built: 10 and 20 never sent, 7 and 14 twice, 13 after 14.
    const std::regex end(
        R"(\nTime elapsed: [0-9]+\.[0-9]{9} sec \nFaults injected: gap 2, dup 2, swap 1\n$)");
    EXPECT_TRUE(std::regex_search(r.out, end)) << r.out;
    std::vector<std::uint32_t> sequences;
    // Reads until nothing arrives for 500 ms, taken as the end of the run.
    while (const auto d = p.receiver().receive(500ms)) {
        // Every v5 datagram here carries 30 records and the sequence starts at 0, so the sequence
        // divided by 30 plus 1 is the datagram's number: 330 gives 12.
        sequences.push_back(classic::decode(*d).headerField(Field::flow_sequence) / 30 + 1);
    }
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1,  2,  3,  4,  5,  6,  7,  7,  8,  9,
                                                     11, 12, 14, 14, 13, 15, 16, 17, 18, 19}));
}

// -o so that a burst delayed on a busy machine cannot end the run with an overrun.
TEST(Progress, OnATerminalTheLineIsDrawnThenClearedAndWithoutOneNothingIsWritten) {
    // Four bursts 200 ms apart: long enough for the line to be drawn at least once. A loaded
    // machine may hold a burst back past the next expiry: the overrun check is not looked at here.
    const std::vector<std::string> args = {"-d", "127.0.0.1", "-p", kPort, "-v",  "5", "-f",
                                           "8",  "-b",        "2",  "-i",  "200", "-o"};
    Pktsynth p;
    tallyx::test::RunOptions onTerminal = tallyx::test::onTerminal();
    onTerminal.timeout = 60s;
    // The same arguments run with a terminal on stderr; the progress pattern is given the datagram
    // count of 8.
    const RunResult shown = tallyx::test::run(p.argv(args), onTerminal);
    ASSERT_EQ(shown.status, 0) << describe(shown);
    EXPECT_TRUE(std::regex_match(shown.err, tallyx::test::progressShownAndCleared(8))) << shown.err;
    EXPECT_NE(shown.out.find("Time elapsed"), std::string::npos);

    // The second run has stderr on a pipe, so no progress line may appear.
    const RunResult piped = p.run(args);
    ASSERT_EQ(piped.status, 0) << describe(piped);
    EXPECT_EQ(piped.err, "");
}

// The receiver's port plus 65536 still reaches the receiver: 40000 becomes 105536, whose low 16
// bits are 40000 again.
TEST(Destination, PortKeepsItsLow16Bits) {
    Pktsynth p;
    const std::string wrapped = std::to_string(p.receiver().port() + 65536);
    const RunResult r = p.run({"-d", "127.0.0.1", "-p", wrapped, "-v", "5", "-f", "1"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(p.receiver().receive(10s).has_value());
}

// The file starts with text, so an empty file afterwards shows that the run truncated it even
// though a classic version writes nothing to it.
TEST(OutputFile, IsCreatedEmptyForAClassicVersion) {
    Pktsynth p;
    const std::string out = p.dir().file("out.bin");
    tallyx::test::writeFile(out, std::string("left over"));
    const RunResult r = p.run({"-d", "127.0.0.1", "-p", kPort, "-v", "5", "-f", "1", "-F", out});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(p.receiver().receive(10s).has_value());
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), 0U);
}

// The run must end with status 1 at the first failed send, before it prints its elapsed time.
TEST(SendFailure, EndsTheRunWithItsMessage) {
    // The loopback broadcast address: the socket may not send there without SO_BROADCAST.
    Pktsynth p;
    const RunResult r = p.run({"-d", "127.255.255.255", "-p", "9991", "-v", "5", "-f", "3"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Error: sendto failed\n");
    EXPECT_EQ(r.out.find("Time elapsed"), std::string::npos);
}

// --- what is printed before the run ----------------------------------------------------------

struct EstimateCase {
    std::string name;
    std::vector<std::string> args;
    std::string lines;
};

std::ostream& operator<<(std::ostream& os, const EstimateCase& c) {
    return os << c.name;
}

class Estimates : public ::testing::TestWithParam<EstimateCase> {};

// The run is started as a child and read only up to the line that starts the sending; the run is
// not waited for, so a run of 2^32 - 1 datagrams can be tested.
TEST_P(Estimates, PrintedBeforeSending) {
    Pktsynth p;
    std::vector<std::string> args = {"-d", "127.0.0.1", "-p", kPort, "-v", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // Only what comes before the first datagram matters; a long run is ended once it has begun.
    tallyx::test::Child c(p.argv(args));
    ASSERT_TRUE(c.waitForOut("\nSending data...\n\n")) << c.out() << c.err();
    // The row's lines are spliced into the regex as they stand, so they must hold no regex
    // metacharacters other than the escapes already in them.
    const std::regex expected(R"(Clock resolution: [0-9]+\.[0-9]{9} sec\n)" + GetParam().lines +
                              R"(\nSending data\.\.\.\n\n)");
    EXPECT_TRUE(std::regex_search(c.out(), expected, std::regex_constants::match_continuous))
        << c.out();
}

// Bursts are f / b rounded up: 25 / 10 gives 3 and 100 / 7 gives 15. The rate is b * 1000 / i,
// truncated: 7000 / 1500 gives 4, and 1000 / 3 gives 333.
INSTANTIATE_TEST_SUITE_P(
    Cases, Estimates,
    ::testing::Values(
        EstimateCase{"three_bursts",
                     {"-f", "25", "-b", "10", "-i", "1000"},
                     "Number of burst: 3\nEstimated rate: 10 pps\nEstimated duration: 2 sec\n"},
        EstimateCase{"one_datagram",
                     {"-f", "1", "-b", "10", "-i", "1000"},
                     "Number of burst: 1\nEstimated rate: 10 pps\nEstimated duration: 0 sec\n"},
        EstimateCase{"truncating_division",
                     {"-f", "100", "-b", "7", "-i", "1500"},
                     "Number of burst: 15\nEstimated rate: 4 pps\nEstimated duration: 21 sec\n"},
        // -1 datagrams are 2^32 - 1 in unsigned arithmetic, and f * d wraps.
        EstimateCase{"negative_count_as_unsigned",
                     {"-f", "-1", "-b", "1", "-i", "3"},
                     "Number of burst: 4294967295\nEstimated rate: 333 pps\n"
                     "Estimated duration: 4294967 sec\n"},
        // 1000 * 2^29 wraps to 0 in 32 bits: no division by it.
        EstimateCase{"burst_whose_rate_wraps_to_0",
                     {"-f", "3", "-b", "536870912", "-i", "1000"},
                     "Number of burst: 1\nEstimated rate: 0 pps\nEstimated duration: 0 sec\n"}),
    [](const auto& info) { return info.param.name; });

// --- pacing ----------------------------------------------------------------------------------

using Arrival = tallyx::test::TimedReceiver::Arrival;

// Gives the seconds of the final "Time elapsed" line, or -1 when the line is absent or not at the
// very end, so callers can check for it with a comparison against 0.
double elapsedSeconds(const std::string& out) {
    std::smatch m;
    const std::regex line(R"(\nTime elapsed: ([0-9]+)\.([0-9]{9}) sec \n$)");
    if (!std::regex_search(out, m, line)) {
        return -1;
    }
    // The nine fractional digits are nanoseconds: "2.500000000" gives 2.5.
    return std::stod(m[1].str()) + std::stod(m[2].str()) / 1e9;
}

// 25 datagrams in bursts of 10 at 1000 ms give bursts of 10, 10 and 5 with two intervals between
// them, hence at least 1.5 s in all.
TEST(Pacing, SendsBurstsOneIntervalApartWithOneExportTimeEach) {
    Pktsynth p;
    // The kernel's arrival times, so that a slow test process does not blur the gaps.
    tallyx::test::TimedReceiver receiver;
    tallyx::test::Child c(p.argv({"-d", "127.0.0.1", "-p", std::to_string(receiver.port()), "-v",
                                  "5", "-f", "25", "-b", "10", "-i", "1000"}));

    std::vector<Arrival> arrivals;
    // Each datagram may take up to 15 s to arrive; a missing one fails with the count reached so
    // far.
    while (arrivals.size() < 25) {
        auto a = receiver.next(15s);
        ASSERT_TRUE(a.has_value()) << "after " << arrivals.size() << " datagrams";
        arrivals.push_back(std::move(*a));
    }
    const RunResult r = c.wait(30s);
    ASSERT_EQ(r.status, 0) << describe(r);
    const double elapsed = elapsedSeconds(r.out);
    EXPECT_GE(elapsed, 1.5) << r.out;
    EXPECT_LT(elapsed, 20.0) << r.out;

    // Datagrams of one burst go out back to back; bursts are about a second apart.
    std::vector<std::vector<Arrival>> bursts(1);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        // A gap of more than 0.5 s starts a new burst; datagrams of one burst arrive far closer
        // together, and bursts about a second apart.
        if (i > 0 && arrivals[i].seconds - arrivals[i - 1].seconds > 0.5) {
            bursts.emplace_back();
        }
        bursts.back().push_back(arrivals[i]);
    }
    ASSERT_EQ(bursts.size(), 3U);
    EXPECT_EQ(bursts[0].size(), 10U);
    EXPECT_EQ(bursts[1].size(), 10U);
    EXPECT_EQ(bursts[2].size(), 5U);
    for (std::size_t b = 1; b < bursts.size(); ++b) {
        const double gap = bursts[b].front().seconds - bursts[b - 1].front().seconds;
        EXPECT_GT(gap, 0.5) << "burst " << b;
        EXPECT_LT(gap, 5.0) << "burst " << b;
    }
    const double whole = bursts[2].front().seconds - bursts[0].front().seconds;
    EXPECT_GT(whole, 1.5);
    EXPECT_LT(whole, 10.0);

    // One export time per burst, taken when the burst starts.
    std::uint32_t previous = 0;
    // Every datagram of a burst carries the burst's export time, the times never go back, and each
    // lies within -0.5 s to +1.5 s of the burst's first arrival.
    for (const auto& burst : bursts) {
        const std::uint32_t secs =
            classic::decode(burst.front().bytes).headerField(Field::unix_secs);
        for (const Arrival& a : burst) {
            EXPECT_EQ(classic::decode(a.bytes).headerField(Field::unix_secs), secs);
        }
        EXPECT_GE(secs, previous);
        previous = secs;
        // Taken just before the burst's first datagram went out.
        EXPECT_GT(burst.front().seconds - secs, -0.5);
        EXPECT_LT(burst.front().seconds - secs, 1.5);
    }
}

TEST(Pacing, AnIntervalOfAWholeSecondAndAHalfKeepsItsMilliseconds) {
    // Three bursts of two, 1.5 s apart by the kernel's arrival times: the half second neither lost
    // (1 s) nor shrunk to microseconds (1.0005 s). The timer is armed after the launch, so no burst
    // leaves before its interval counted from the launch, whatever the load; a loaded machine
    // can only make a burst late, and late by well under a second.
    Pktsynth p;
    tallyx::test::TimedReceiver receiver;
    // Taken before the launch, so any delay in starting the child only widens the measured gap.
    const double launched = tallyx::test::realNow();
    tallyx::test::Child c(p.argv({"-d", "127.0.0.1", "-p", std::to_string(receiver.port()), "-v",
                                  "5", "-f", "6", "-b", "2", "-i", "1500"}));
    std::vector<double> at;
    while (at.size() < 6) {
        auto a = receiver.next(15s);
        ASSERT_TRUE(a.has_value()) << "after " << at.size() << " datagrams";
        at.push_back(a->seconds);
    }
    const RunResult r = c.wait(30s);
    ASSERT_EQ(r.status, 0) << describe(r);
    for (std::size_t burst = 1; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        // The first datagram of burst 1 is at index 2 and that of burst 2 at index 4, since each
        // burst has two.
        const double first = at[2 * burst];
        // The kernel stamps with the real-time clock, the timer runs on another: 2 ms between them.
        EXPECT_GE(first - launched, 1.5 * static_cast<double>(burst) - 0.002);
        EXPECT_LT(first - at[0], 1.5 * static_cast<double>(burst) + 1.0);
        EXPECT_LT(at[2 * burst + 1] - first, 0.5) << "one burst goes out back to back";
    }
}

// With one datagram the run sends it and ends without waiting out the 5 s interval.
TEST(Pacing, OneDatagramGoesOutWithoutWaiting) {
    Pktsynth p;
    const RunResult r =
        p.run({"-d", "127.0.0.1", "-p", kPort, "-v", "7", "-f", "1", "-b", "10", "-i", "5000"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const double elapsed = elapsedSeconds(r.out);
    EXPECT_GE(elapsed, 0.0) << r.out;
    // A wait for the timer would take the whole interval; a loaded machine takes far less.
    EXPECT_LT(elapsed, 4.0) << r.out;
}

// Bursts far too large for a 1 ms interval: expiries pile up while a burst goes out.
const std::vector<std::string> kOverloaded = {"-d", "127.0.0.1", "-p", kPort, "-v",
                                              "5",  "-i",        "1",  "-b",  "20000"};

// Bursts of 20000 every 1 ms cannot keep up; with the check on, the run fails after it has started
// sending and before it prints its elapsed time. The 120 s limit leaves room for a slow machine.
TEST(Pacing, TimerOverrunEndsTheRun) {
    Pktsynth p;
    std::vector<std::string> args = kOverloaded;
    args.insert(args.end(), {"-f", "100000"});
    const RunResult r = p.run(args, 120s);
    ASSERT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Error: Timer overrun\n");
    EXPECT_NE(r.out.find("\nSending data...\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Time elapsed"), std::string::npos) << r.out;
}

// Same overload with -o and 60000 datagrams: the run must finish with status 0, an empty stderr
// and its final line.
TEST(Pacing, WithoutTheOverrunCheckTheRunFallsBehindAndFinishes) {
    Pktsynth p;
    std::vector<std::string> args = kOverloaded;
    args.insert(args.end(), {"-f", "60000", "-o"});
    const RunResult r = p.run(args, 120s);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The missed expiries are dropped and the run reaches its end.
    EXPECT_GE(elapsedSeconds(r.out), 0.0) << r.out;
}

}  // namespace
