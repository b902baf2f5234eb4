// The real pktsynth speaking as a network of exporters (-E, -S): each datagram from the next
// exporter's source address, each exporter with sequences of its own from 0, over IPv4 and IPv6,
// and the address it cannot send from named. The tests move into a network namespace of their
// own, where they add the addresses they send from to its loopback interface.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/v9_templates.hpp"
#include "tallyx/unique_fd.hpp"

namespace {

using tallyx::IpAddress;
using tallyx::test::RunResult;
using namespace std::chrono_literals;

IpAddress address(const char* text) {
    return *IpAddress::parse(text);
}

std::string text(const IpAddress& a) {
    return tallyx::addressText(a).data();
}

// A UDP socket on an address of either family that tells where each datagram came from.
class SourceReceiver {
  public:
    struct Arrival {
        IpAddress from;
        std::vector<std::uint8_t> bytes;
    };

    explicit SourceReceiver(const IpAddress& on) {
        fd_.reset(socket(on.addressFamily(), SOCK_DGRAM, 0));
        // Room for every datagram of a test, whenever the test gets to read them.
        const int bytes = 32 << 20;
        if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        const tallyx::SocketAddress a = tallyx::SocketAddress::of(on, 0);
        tallyx::SocketAddress bound;
        bound.length = sizeof bound.storage;
        if (bind(fd_.get(), a.get(), a.length) != 0 ||
            getsockname(fd_.get(), bound.get(), &bound.length) != 0) {
            throw std::runtime_error("cannot bind the receiver to " + text(on));
        }
        port_ = bound.port();
    }

    std::uint16_t port() const { return port_; }

    std::optional<Arrival> next(std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        Arrival a;
        a.bytes.resize(65536);
        tallyx::SocketAddress from;
        from.length = sizeof from.storage;
        const ssize_t n =
            recvfrom(fd_.get(), a.bytes.data(), a.bytes.size(), 0, from.get(), &from.length);
        if (n < 0) {
            return std::nullopt;
        }
        a.bytes.resize(static_cast<std::size_t>(n));
        a.from = *IpAddress::of(from.get(), from.length);
        return a;
    }

  private:
    tallyx::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Where the sequence number of a datagram stands, and how far one datagram moves it.
struct VersionCase {
    std::vector<std::string> args;  // -v and what the version needs
    std::size_t sequenceOffset;     // 0: the version has none
    std::uint32_t step;             // records (versions 5, 7, 8) or packets (9) per datagram
};

const std::string kTemplates = "{templates}";

class Exporters : public ::testing::Test {
  protected:
    // pktsynth to the receiver with the arguments (-f and the rest); a run that ends on its own.
    RunResult run(const SourceReceiver& receiver, const IpAddress& destination,
                  const std::vector<std::string>& args) {
        tallyx::test::writeFile(dir_.file("t.cfg"), std::string(tallyx::test::kHelpDataTemplates));
        std::vector<std::string> argv = {tallyx::test::binPath("pktsynth"), "-d", text(destination),
                                         "-p", std::to_string(receiver.port()), "-i", "10", "-b",
                                         "100",
                                         // On a loaded machine a burst may outlast the interval:
                                         // the pacing is not what these tests look at.
                                         "-o"};
        for (const std::string& a : args) {
            argv.push_back(a == kTemplates ? dir_.file("t.cfg") : a);
        }
        tallyx::test::RunOptions options;
        options.timeout = 120s;
        return tallyx::test::run(argv, options);
    }

    // Receives count datagrams and checks that datagram k came from exporter k mod exporters,
    // counting from first, with the sequence of that exporter's (k / exporters + 1)-th datagram.
    void expectTurns(SourceReceiver& receiver, std::size_t count, const IpAddress& first,
                     std::uint32_t exporters, const VersionCase& v) {
        std::map<IpAddress, std::uint32_t> seen;  // datagrams per source
        for (std::size_t k = 0; k < count; ++k) {
            const auto a = receiver.next();
            ASSERT_TRUE(a) << "datagram " << k << " of " << count;
            const IpAddress expected = *first.plus(k % exporters);
            ASSERT_EQ(text(a->from), text(expected)) << "datagram " << k;
            const std::uint32_t nth = seen[a->from]++;
            EXPECT_EQ(nth, k / exporters);
            if (v.sequenceOffset != 0) {
                ASSERT_GE(a->bytes.size(), v.sequenceOffset + 4);
                EXPECT_EQ(tallyx::be32(a->bytes.data() + v.sequenceOffset), nth * v.step)
                    << "datagram " << k << " from " << text(a->from);
            }
        }
        EXPECT_EQ(seen.size(), std::min<std::size_t>(count, exporters));
        EXPECT_FALSE(receiver.next(200ms)) << "more datagrams than sent";
    }

    void SetUp() override {
        std::string why;
        if (!tallyx::test::privateNetworkWith(
                {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::10", "2001:db8::11",
                 "2001:db8::12", "2001:db8::13"},
                why)) {
            GTEST_SKIP() << why;
        }
    }

  private:
    tallyx::test::TempDir dir_;
};

const VersionCase kV1{{"-v", "1"}, 0, 0};
const VersionCase kV5{{"-v", "5"}, 16, 30};
const VersionCase kV7{{"-v", "7"}, 16, 27};
const VersionCase kV8{{"-v", "8", "-a", "AS"}, 16, 51};
const VersionCase kV9{{"-v", "9", "-t", kTemplates}, 12, 1};

struct TurnCase {
    std::string name;
    std::string destination;
    std::vector<std::string> exporterArgs;  // -E and -S
    std::string first;                      // the first exporter's address
    std::uint32_t exporters;
    std::uint32_t datagrams;
    VersionCase version;
};

std::ostream& operator<<(std::ostream& os, const TurnCase& c) {
    return os << c.name;
}

class Turns : public Exporters, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(Turns, EachDatagramComesFromTheNextExporterWithItsOwnSequence) {
    const TurnCase& c = GetParam();
    SourceReceiver receiver(address(c.destination.c_str()));
    std::vector<std::string> args = c.version.args;
    args.insert(args.end(), {"-f", std::to_string(c.datagrams)});
    args.insert(args.end(), c.exporterArgs.begin(), c.exporterArgs.end());
    const RunResult r = run(receiver, address(c.destination.c_str()), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectTurns(receiver, c.datagrams, address(c.first.c_str()), c.exporters, c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Turns,
    ::testing::Values(
        // Without -S the first exporter is the address the system chooses for the destination.
        TurnCase{"one_exporter_of_E_1", "127.0.0.1", {"-E", "1"}, "127.0.0.1", 1, 3, kV5},
        TurnCase{
            "S_alone_is_one_exporter", "127.0.0.1", {"-S", "127.0.0.9"}, "127.0.0.9", 1, 3, kV7},
        TurnCase{
            "two_exporters", "127.0.0.1", {"-E", "2", "-S", "127.0.0.5"}, "127.0.0.5", 2, 5, kV5},
        TurnCase{"version_1_has_no_sequence", "127.0.0.1", {"-E", "2"}, "127.0.0.1", 2, 4, kV1},
        TurnCase{"version_9_packet_sequences", "127.0.0.1", {"-E", "3"}, "127.0.0.1", 3, 7, kV9},
        TurnCase{"many_exporters_across_a_byte",
                 "127.0.0.1",
                 {"-E", "300", "-S", "127.0.0.200"},
                 "127.0.0.200",
                 300,
                 600,
                 kV8},
        TurnCase{"more_exporters_than_datagrams",
                 "127.0.0.1",
                 {"-E", "1000000"},
                 "127.0.0.1",
                 1000000,
                 5,
                 kV5},
        TurnCase{"addresses_added_to_the_interface",
                 "127.0.0.1",
                 {"-E", "2", "-S", "192.0.2.1"},
                 "192.0.2.1",
                 2,
                 4,
                 kV5},
        TurnCase{
            "ipv6", "2001:db8::1", {"-E", "4", "-S", "2001:db8::10"}, "2001:db8::10", 4, 10, kV9},
        TurnCase{"ipv6_one_exporter_from_the_chosen_address",
                 "2001:db8::1",
                 {"-E", "1"},
                 "2001:db8::1",
                 1,
                 2,
                 kV8}),
    [](const auto& info) { return info.param.name; });

TEST_F(Exporters, AThousandExportersEachStartTheirOwnSequenceAtZero) {
    SourceReceiver receiver(address("127.0.0.1"));
    const RunResult r =
        run(receiver, address("127.0.0.1"), {"-v", "5", "-f", "3000", "-E", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The record values go on from datagram to datagram whichever exporter sends it.
    std::map<IpAddress, std::vector<std::uint32_t>> sequences;
    for (std::uint32_t k = 0; k < 3000; ++k) {
        const auto a = receiver.next();
        ASSERT_TRUE(a) << "datagram " << k;
        sequences[a->from].push_back(tallyx::be32(a->bytes.data() + 16));
        EXPECT_EQ(tallyx::be32(a->bytes.data() + 24), 1 + 30 * k) << "first srcaddr of " << k;
    }
    ASSERT_EQ(sequences.size(), 1000u);
    for (const auto& [from, s] : sequences) {
        EXPECT_EQ(s, (std::vector<std::uint32_t>{0, 30, 60})) << text(from);
    }
    EXPECT_EQ(sequences.begin()->first, address("127.0.0.1"));
    EXPECT_EQ(sequences.rbegin()->first, address("127.0.3.232"));
}

TEST_F(Exporters, IPv6DestinationWithoutExportersGoesFromTheSocketsOwnAddress) {
    SourceReceiver receiver(address("2001:db8::1"));
    const RunResult r = run(receiver, address("2001:db8::1"), {"-v", "5", "-f", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::uint32_t k = 0; k < 2; ++k) {
        const auto a = receiver.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bytes.size(), 1464u);
        EXPECT_EQ(tallyx::be32(a->bytes.data() + 16), 30 * k);
    }
}

struct RefusalCase {
    std::string name;
    std::string destination;
    std::vector<std::string> exporterArgs;
    std::uint32_t sentBefore;  // datagrams from the exporters before it
    std::string refused;       // the address named
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
    return os << c.name;
}

class Refusals : public Exporters, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NameTheFirstAddressTheHostCannotSendFromAndStop) {
    const RefusalCase& c = GetParam();
    SourceReceiver receiver(address(c.destination.c_str()));
    std::vector<std::string> args = {"-v", "5", "-f", "20"};
    args.insert(args.end(), c.exporterArgs.begin(), c.exporterArgs.end());
    const RunResult r = run(receiver, address(c.destination.c_str()), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot send from " + c.refused + ": not an address of this host\n");
    EXPECT_EQ(r.out.find("Time elapsed"), std::string::npos);
    std::uint32_t arrived = 0;
    while (receiver.next(300ms)) {
        ++arrived;
    }
    EXPECT_EQ(arrived, c.sentBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(RefusalCase{"documentation_address_towards_loopback",
                                  "127.0.0.1",
                                  {"-S", "198.51.100.7"},
                                  0,
                                  "198.51.100.7"},
                      RefusalCase{"after_the_added_addresses",
                                  "127.0.0.1",
                                  {"-E", "4", "-S", "192.0.2.1"},
                                  2,
                                  "192.0.2.3"},
                      RefusalCase{"ipv6_after_the_added_addresses",
                                  "2001:db8::1",
                                  {"-E", "5", "-S", "2001:db8::10"},
                                  4,
                                  "2001:db8::14"},
                      // ::1 is the only address of its kind: the second exporter has none.
                      RefusalCase{"ipv6_loopback_without_S", "::1", {"-E", "2"}, 1, "::2"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
