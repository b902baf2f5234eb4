// Whole runs in this process with a stand-in for the kernel's sendmmsg: how the bursts are cut
// into batches, what happens when the kernel takes a batch only in part or refuses a datagram in
// the middle of one, and that every datagram (and every packet of the -F file) carries the bytes
// that building one datagram at a time gives.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pktsynth/datagram_source.hpp"
#include "pktsynth/generator.hpp"
#include "pktsynth/options.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/v9_templates.hpp"

namespace tallyx::pktsynth {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
// Where the export seconds sit in the header of every version, 9 included.
constexpr std::size_t kUnixSecsOffset = 8;

// What the stand-in does and what it saw. Plain data reached from a plain function: sendmmsg's
// shape leaves no room for a context pointer.
struct StandInKernel {
    std::size_t takesAtMost = kNever;  // datagrams taken per call
    std::size_t refuses = kNever;      // index (from the run's start) of the datagram refused
    std::vector<unsigned> offered;     // datagrams offered, call by call
    std::vector<Bytes> taken;          // every datagram taken, in order
};
StandInKernel kernel;

int standInSendmmsg(int, mmsghdr* messages, unsigned count, int) {
    kernel.offered.push_back(count);
    if (kernel.taken.size() == kernel.refuses) {
        errno = EPERM;
        return -1;
    }
    // As the kernel does, a call that meets the refused datagram returns what went before it.
    const std::size_t take =
        std::min({std::size_t{count}, kernel.takesAtMost, kernel.refuses - kernel.taken.size()});
    for (std::size_t i = 0; i < take; ++i) {
        const iovec& piece = *messages[i].msg_hdr.msg_iov;
        const auto* bytes = static_cast<const std::uint8_t*>(piece.iov_base);
        kernel.taken.emplace_back(bytes, bytes + piece.iov_len);
    }
    return static_cast<int>(take);
}

// Placeholders in the argument tables.
const std::string kDataFile = "{data}";
const std::string kOptionFile = "{options}";
const std::string kOutFile = "{out}";

class RunFixture {
  public:
    RunFixture() {
        test::writeFile(dir_.file("data.txt"), std::string(test::kHelpDataTemplates));
        test::writeFile(dir_.file("options.txt"), std::string(test::kHelpOptionTemplates));
    }

    std::string outFile() const { return dir_.file("out.bin"); }

    // The settings of pktsynth with these options after it, read and checked.
    Settings settings(const std::vector<std::string>& options) const {
        std::vector<std::string> args = {"pktsynth", "-d", "127.0.0.1", "-p", "9", "-o", "-i", "1"};
        for (const std::string& o : options) {
            args.push_back(o == kDataFile     ? dir_.file("data.txt")
                           : o == kOptionFile ? dir_.file("options.txt")
                           : o == kOutFile    ? outFile()
                                              : o);
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        Settings s;
        Outcome o = parseOptions(static_cast<int>(args.size()), argv.data(), s);
        if (o.done()) {
            o = checkSettings(s);
        }
        EXPECT_TRUE(o.done()) << o.text();
        return s;
    }

    // A whole run with these options, sending with the stand-in.
    Outcome run(const std::vector<std::string>& options) const {
        return pktsynth::run(settings(options), standInSendmmsg);
    }

  private:
    test::TempDir dir_;
};

// Datagrams built one at a time by a second source of the same options, each with the export
// seconds of the datagram it is held against (they follow the clock from burst to burst).
std::vector<Bytes> oneAtATime(const RunFixture& run, const std::vector<std::string>& options,
                              std::span<const Bytes> against) {
    DatagramSource source(run.settings(options));
    // What the run does before its first datagram.
    std::FILE* devNull = std::fopen("/dev/null", "w");
    EXPECT_TRUE(source.start(devNull).done());
    std::fclose(devNull);
    std::vector<Bytes> out;
    std::array<std::uint8_t, kMaxDatagramBytes> buffer{};
    for (const Bytes& a : against) {
        source.setUnixSecs(be32(a.data() + kUnixSecsOffset));
        std::size_t length = 0;
        EXPECT_TRUE(source.buildOne(buffer, length).done());
        out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return out;
}

struct BatchCase {
    std::string name;
    std::vector<std::string> options;
    std::size_t takesAtMost = kNever;
    std::size_t refuses = kNever;
    std::vector<unsigned> offered;  // datagrams the stand-in is offered, call by call
    std::size_t sent;               // datagrams that go out
    std::string error;              // the run's error, empty when it finishes
};

std::ostream& operator<<(std::ostream& os, const BatchCase& c) {
    return os << c.name;
}

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, GoOutInOrderWithTheBytesOfOneAtATime) {
    const BatchCase& c = GetParam();
    RunFixture run;
    kernel = StandInKernel{c.takesAtMost, c.refuses, {}, {}};
    const Outcome o = run.run(c.options);
    EXPECT_EQ(o.text(), c.error);
    EXPECT_EQ(kernel.offered, c.offered);
    ASSERT_EQ(kernel.taken.size(), c.sent);
    // Sequences, record values and export seconds as the unbatched path makes them.
    const std::vector<Bytes> expected = oneAtATime(run, c.options, kernel.taken);
    for (std::size_t i = 0; i < c.sent; ++i) {
        EXPECT_EQ(kernel.taken[i], expected[i]) << "datagram " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Batches,
    ::testing::Values(
        BatchCase{"burst_larger_than_a_batch",
                  {"-v", "5", "-f", "150", "-b", "100"},
                  kNever,
                  kNever,
                  {64, 36, 50},
                  150,
                  ""},
        BatchCase{"burst_smaller_than_a_batch",
                  {"-v", "1", "-f", "12", "-b", "5"},
                  kNever,
                  kNever,
                  {5, 5, 2},
                  12,
                  ""},
        BatchCase{"version_8_scheme",
                  {"-v", "8", "-a", "FULLFLOW", "-f", "70", "-b", "70"},
                  kNever,
                  kNever,
                  {64, 6},
                  70,
                  ""},
        BatchCase{"version_9_data_templates",
                  {"-v", "9", "-t", kDataFile, "-f", "7", "-b", "3"},
                  kNever,
                  kNever,
                  {3, 3, 1},
                  7,
                  ""},
        BatchCase{"version_9_option_templates",
                  {"-v", "9", "-O", kOptionFile, "-f", "4", "-b", "4"},
                  kNever,
                  kNever,
                  {4},
                  4,
                  ""},
        // The rest of a batch taken in part goes in the next call, within the same burst.
        BatchCase{"partial_batches_are_finished",
                  {"-v", "7", "-f", "10", "-b", "10"},
                  4,
                  kNever,
                  {10, 6, 2},
                  10,
                  ""},
        // The datagrams before the refused one go out; the run ends with today's message.
        BatchCase{"refused_in_the_middle_of_a_batch",
                  {"-v", "5", "-f", "20", "-b", "20"},
                  kNever,
                  7,
                  {20, 13},
                  7,
                  "sendto failed"},
        BatchCase{"refused_in_a_later_burst_after_a_partial_batch",
                  {"-v", "8", "-a", "AS", "-f", "20", "-b", "8"},
                  3,
                  10,
                  {8, 5, 2, 8, 6},
                  10,
                  "sendto failed"},
        BatchCase{"version_9_refused_with_the_reason",
                  {"-v", "9", "-t", kDataFile, "-f", "5", "-b", "5"},
                  kNever,
                  2,
                  {5, 3},
                  2,
                  "sendto failed: Operation not permitted"}),
    [](const auto& info) { return info.param.name; });

// The positions of the datagrams taken, in the order taken: version 5 datagram k (from 1) carries
// the sequence 30 * (k - 1).
std::vector<std::uint32_t> positionsTaken() {
    std::vector<std::uint32_t> k;
    for (const Bytes& d : kernel.taken) {
        k.push_back(be32(d.data() + 16) / 30 + 1);
    }
    return k;
}

struct OrderCase {
    std::string name;
    std::string faults;
    std::uint32_t datagrams;
    std::uint32_t burst;  // batches of at most this size
    std::vector<std::uint32_t> positions;
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.name;
}

class FaultOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FaultOrder, DatagramsGoOutAtThePositionsTheFaultsImply) {
    const OrderCase& c = GetParam();
    RunFixture run;
    kernel = StandInKernel{};
    const Outcome o = run.run({"-v", "5", "-f", std::to_string(c.datagrams), "-b",
                               std::to_string(c.burst), "-X", c.faults});
    ASSERT_TRUE(o.done()) << o.text();
    EXPECT_EQ(positionsTaken(), c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultOrder,
    ::testing::Values(
        OrderCase{"gap", "gap:3", 10, 10, {1, 2, 4, 5, 7, 8, 10}},
        OrderCase{"dup", "dup:4", 9, 10, {1, 2, 3, 4, 4, 5, 6, 7, 8, 8, 9}},
        OrderCase{"swap", "swap:3", 7, 10, {1, 2, 4, 3, 5, 7, 6}},
        OrderCase{"swap_spares_the_last_datagram", "swap:5", 5, 10, {1, 2, 3, 4, 5}},
        // The datagram after a held one is its partner, never held itself.
        OrderCase{"swap_every_datagram_pairs_them", "swap:1", 5, 10, {2, 1, 4, 3, 5}},
        // The partner is not sent: the held datagram goes out where it would have.
        OrderCase{"swap_before_a_gap", "gap:2,swap:1", 4, 10, {1, 3}},
        OrderCase{"dup_and_swap_on_one_datagram", "dup:2,swap:2", 4, 10, {1, 3, 2, 2, 4, 4}},
        // Held at the end of a batch (and of a burst), out after the first of the next.
        OrderCase{"swap_across_batches", "swap:2", 6, 2, {1, 3, 2, 5, 4, 6}},
        OrderCase{"swap_across_many_batches",
                  "swap:3,dup:2",
                  9,
                  1,
                  {1, 2, 2, 4, 4, 3, 5, 7, 6, 6, 8, 8, 9}},
        OrderCase{"gap_hides_every_other_fault", "gap:3,dup:3,swap:3,cut:3", 6, 10, {1, 2, 4, 5}},
        OrderCase{"gap_dup_and_swap_together",
                  "gap:10,dup:7,swap:13",
                  28,
                  28,
                  {1,  2,  3,  4,  5,  6,  7,  7,  8,  9,  11, 12, 14, 14, 13,
                   15, 16, 17, 18, 19, 21, 21, 22, 23, 24, 25, 27, 26, 28, 28}}),
    [](const auto& info) { return info.param.name; });

TEST(OutputFile, HoldsTheVersion9PacketsOfOneAtATimeAndNothingIsSent) {
    for (const std::string templates : {"-t", "-O"}) {
        SCOPED_TRACE(templates);
        RunFixture run;
        const std::vector<std::string> options = {
            "-v", "9",  templates, templates == "-t" ? kDataFile : kOptionFile, "-f", "7", "-b",
            "3",  "-F", kOutFile};
        kernel = StandInKernel{};
        const Outcome o = run.run(options);
        ASSERT_TRUE(o.done()) << o.text();
        EXPECT_TRUE(kernel.offered.empty());

        const Bytes file = test::readFile(run.outFile());
        // Packets of one run are all as long as the first.
        ASSERT_GE(file.size(), kUnixSecsOffset + 4);
        const std::size_t length =
            oneAtATime(run, options, std::vector<Bytes>(1, file)).front().size();
        ASSERT_EQ(file.size(), 7 * length);
        std::vector<Bytes> packets;
        for (std::size_t at = 0; at < file.size(); at += length) {
            packets.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                 file.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        EXPECT_EQ(packets, oneAtATime(run, options, packets));
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
