// The real player with -S: each exporter of a capture from its own source address, in order of
// first appearance, for one, two and many exporters; a datafile from the one address; the
// addresses it refuses; a capture of many exporters replayed into the real recorder. The receiver
// on loopback checks each datagram's source.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tallyx/ip_address.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::test::CapturedFrame;
using capture::test::ethernet;
using capture::test::Ipv4Packet;
using capture::test::Ipv6Packet;
using capture::test::kStart;
using capture::test::udp;
using classic::Field;

std::string program() {
    return binPath("flowplay");
}

IpAddress address(const std::string& text) {
    return *IpAddress::parse(text.c_str());
}

struct Received {
    Bytes bytes;
    IpAddress from;
};

// Every datagram that arrives on the socket until a short quiet spell, with its source address.
std::vector<Received> receiveAll(int fd) {
    std::vector<Received> got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
        Bytes bytes(65536);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            break;
        }
        bytes.resize(static_cast<std::size_t>(n));
        got.push_back(
            {std::move(bytes), *IpAddress::of(reinterpret_cast<sockaddr*>(&from), length)});
    }
    return got;
}

// A datagram told apart by its export time.
Bytes numbered(std::uint32_t i) {
    return ClassicBuilder(5, 1).header(Field::unix_secs, 1000 + i);
}

// The frame of a datagram from an exporter of either family.
Bytes frameFrom(const IpAddress& exporter, const Bytes& payload) {
    if (exporter.isV4()) {
        Ipv4Packet ip;
        std::copy_n(exporter.bytes.begin(), 4, ip.source.begin());
        return ethernet(0x0800, ip(udp(40000, 2055, payload)));
    }
    Ipv6Packet ip;
    ip.source = exporter.bytes;
    return ethernet(0x86dd, ip(udp(40000, 2055, payload)));
}

// One exporter's capture case: its exporters speak first in reverse order, so that exporter j is
// the (n - 1 - j)th heard, then all speak again in another order.
struct CaptureCase {
    const char* name;
    int exporters;
    bool ipv6;         // every other exporter is an IPv6 one
    const char* from;  // -S, or nullptr: everything from the socket's own address
};

// A datafile's case: -S, or nullptr.
struct DatafileCase {
    const char* from;
    const char* expected;  // the source every datagram arrives from
};

// A refused -S: from a datafile or a capture, what the player writes before and the message after
// "<program>: ".
struct RefusalCase {
    bool capture;
    const char* from;
    bool sending;  // the output up to the send: the source is refused by the kernel
    std::string err;
};

class Exporters : public ::testing::Test {
  protected:
    // The receiver on this loopback address; datagrams without -S come from it too.
    explicit Exporters(const char* destination = "127.0.0.1") : destination_(destination) {}

    void SetUp() override {
        receiver_ = std::make_unique<UdpSocket>(destination_);
        receiver_->setReceiveBuffer(8 << 20);
    }

    RunResult play(const std::string& file, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {program(), "-d", destination_, "-p", std::to_string(receiver_->port()), "-f",
                     file, "-b", "100000", "-i", "1", "-s", "4000000"});
        return run(args);
    }

    void expectEachExporterFromItsSource(const CaptureCase& c) {
        SCOPED_TRACE(c.name);
        std::vector<IpAddress> exporters;
        for (int j = 0; j < c.exporters; ++j) {
            exporters.push_back(c.ipv6 && j % 2 == 1
                                    ? *address("2001:db8::").plus(static_cast<std::uint64_t>(j))
                                    : *address("10.1.0.0").plus(static_cast<std::uint64_t>(j)));
        }
        std::vector<int> speaker;
        for (int j = c.exporters - 1; j >= 0; --j) {
            speaker.push_back(j);
        }
        for (int j = 0; j < c.exporters; ++j) {
            speaker.push_back(j * 7 % c.exporters);
        }
        std::vector<CapturedFrame> frames;
        for (std::size_t i = 0; i < speaker.size(); ++i) {
            frames.push_back({frameFrom(exporters[static_cast<std::size_t>(speaker[i])],
                                        numbered(static_cast<std::uint32_t>(i))),
                              kStart});
        }
        capture::test::writePcap(pcap_, DLT_EN10MB, frames);
        const RunResult r = play(pcap_, c.from != nullptr ? std::vector<std::string>{"-S", c.from}
                                                          : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<Received> got = receiveAll(receiver_->fd());
        ASSERT_EQ(got.size(), speaker.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].bytes, numbered(static_cast<std::uint32_t>(i))) << i;
            const std::uint64_t heard = static_cast<std::uint64_t>(c.exporters - 1 - speaker[i]);
            const IpAddress expected =
                c.from != nullptr ? *address(c.from).plus(heard) : address(destination_);
            ASSERT_EQ(got[i].from, expected) << i;
        }
    }

    void expectRefused(const std::vector<RefusalCase>& cases);

    void expectDatafileFrom(const DatafileCase& c) {
        SCOPED_TRACE(c.from != nullptr ? c.from : "without -S");
        const std::string datafile = dir_.file("192.0.2.7");
        std::vector<Bytes> records;
        for (std::uint32_t i = 0; i < 5; ++i) {
            records.push_back(fixedRecord(numbered(i), 1464));
        }
        writeFile(datafile, concat(records));
        const RunResult r =
            play(datafile, c.from != nullptr ? std::vector<std::string>{"-S", c.from}
                                             : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Received> got = receiveAll(receiver_->fd());
        ASSERT_EQ(got.size(), records.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, records[i]);
            EXPECT_EQ(got[i].from, address(c.expected));
        }
    }

    std::string destination_;
    TempDir dir_;
    std::string pcap_ = dir_.file("network.pcap");
    std::unique_ptr<UdpSocket> receiver_;
};

TEST_F(Exporters, EachExporterOfACaptureGoesFromTheNextSourceAddressInOrderOfFirstAppearance) {
    const CaptureCase cases[] = {
        {"one exporter", 1, false, "127.0.0.10"},
        {"two exporters of either family", 2, true, "127.0.0.10"},
        {"many exporters", 1000, true, "127.0.0.10"},
        {"many exporters without -S", 1000, true, nullptr},
    };
    for (const CaptureCase& c : cases) {
        expectEachExporterFromItsSource(c);
    }
}

TEST_F(Exporters, ADatafileGoesFromTheOneSourceAddress) {
    for (const DatafileCase& c :
         {DatafileCase{"127.0.0.77", "127.0.0.77"}, DatafileCase{"127.0.0.1", "127.0.0.1"}}) {
        expectDatafileFrom(c);
    }
}

void Exporters::expectRefused(const std::vector<RefusalCase>& cases) {
    const std::string datafile = dir_.file("192.0.2.7");
    writeFile(datafile, fixedRecord(numbered(0), 1464));
    capture::test::writePcap(pcap_, DLT_EN10MB,
                             {{frameFrom(address("10.1.0.1"), numbered(0)), kStart}});
    const std::string sendingDatafile =
        "\nReading datafile " + datafile + "\n\nSending version 5 data\n";
    const std::string sendingCapture = "\nReading capture " + pcap_ + "\n\nSending captured data\n";
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.from) + (c.capture ? " from a capture" : " from a datafile"));
        const RunResult r = play(c.capture ? pcap_ : datafile, {"-S", c.from});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, !c.sending ? "" : c.capture ? sendingCapture : sendingDatafile);
        EXPECT_EQ(r.err, program() + ": " + c.err + "\n");
        EXPECT_TRUE(receiveAll(receiver_->fd()).empty());
    }
}

TEST_F(Exporters, ASourceItCannotReadOrSendFromIsAnErrorWithStatus1) {
    expectRefused({
        {false, "127.1", false, "Invalid source IP address 127.1"},
        {false, "2001:db8::1", false,
         "Source address 2001:db8::1 and destination address 127.0.0.1 are not of the same IP "
         "version"},
        // Not an address of this host: named, whatever the kernel's own error for it.
        {false, "192.0.2.1", true,
         "Cannot send from source address 192.0.2.1, Cannot assign requested address"},
        {true, "192.0.2.1", true,
         "Cannot send from source address 192.0.2.1, Cannot assign requested address"},
    });
}

TEST_F(Exporters, ACaptureOfManyExportersReplayedIntoTheRecorderGivesEachItsDatafileAgain) {
    // 200 exporters on 127.0.2.0 upward, two datagrams each, every exporter heard before any
    // completes; the recorder writes their datafiles and a capture. The capture replayed with -S
    // 127.0.3.0 into a second recorder gives the same datafiles under the new addresses.
    constexpr int kExporters = 200;
    stayOnThisCpu();  // datagrams from several sockets reach the recorder in sending order
    const TempDir live;
    const TempDir replayed;
    std::vector<std::unique_ptr<UdpSocket>> exporters;
    for (int i = 0; i < kExporters; ++i) {
        exporters.push_back(std::make_unique<UdpSocket>(
            addressText(*address("127.0.2.0").plus(static_cast<std::uint64_t>(i))).data()));
    }
    Receiver recordLive = startReceiver(
        "flowrec", {"-c", "2", "-d", live.path(), "-w", live.file("live.pcap"), "-s", "4000000"},
        "\nListening on");
    for (std::uint32_t round = 0; round < 2; ++round) {
        for (int i = 0; i < kExporters; ++i) {
            exporters[static_cast<std::size_t>(i)]->sendTo(
                recordLive.port, numbered(round * kExporters + static_cast<std::uint32_t>(i)));
        }
    }
    ASSERT_EQ(recordLive.child->wait().status, 0);

    Receiver recordReplay = startReceiver(
        "flowrec", {"-c", "2", "-d", replayed.path(), "-s", "4000000"}, "\nListening on");
    const RunResult played =
        run({program(), "-d", "127.0.0.1", "-p", std::to_string(recordReplay.port), "-f",
             live.file("live.pcap"), "-S", "127.0.3.0", "-b", "50", "-i", "20"});
    EXPECT_EQ(played.status, 0) << played.err;
    ASSERT_EQ(recordReplay.child->wait().status, 0);
    for (int i = 0; i < kExporters; ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        const std::string from = addressText(*address("127.0.2.0").plus(n)).data();
        const std::string to = addressText(*address("127.0.3.0").plus(n)).data();
        SCOPED_TRACE(from + " as " + to);
        const Bytes original = readFile(live.file(from));
        ASSERT_EQ(original.size(), 2u * 1464);
        ASSERT_EQ(readFile(replayed.file(to)), original);
    }
}

// The same over IPv6, in a network of the test's own: the receiver on ::1, the sources added to
// its loopback from 2001:db8::100 upward.
class Ipv6Exporters : public Exporters {
  protected:
    static constexpr int kSources = 50;

    Ipv6Exporters() : Exporters("::1") {}

    void SetUp() override {
        std::vector<std::string> sources;
        for (int i = 0; i < kSources; ++i) {
            sources.push_back(
                addressText(*address("2001:db8::100").plus(static_cast<std::uint64_t>(i))).data());
        }
        std::string why;
        if (!privateNetworkWith(sources, why)) {
            GTEST_SKIP() << why;
        }
        Exporters::SetUp();
    }
};

TEST_F(Ipv6Exporters, EachExporterOfACaptureGoesFromTheNextSourceAddressToAnIpv6Destination) {
    const CaptureCase cases[] = {
        {"one exporter", 1, false, "2001:db8::100"},
        {"two exporters of either family", 2, true, "2001:db8::100"},
        {"many exporters", kSources, true, "2001:db8::100"},
        {"many exporters without -S", 1000, true, nullptr},
    };
    for (const CaptureCase& c : cases) {
        expectEachExporterFromItsSource(c);
    }
}

TEST_F(Ipv6Exporters, ADatafileGoesToAnIpv6DestinationFromTheOneSourceAddress) {
    for (const DatafileCase& c :
         {DatafileCase{"2001:db8::131", "2001:db8::131"}, DatafileCase{nullptr, "::1"}}) {
        expectDatafileFrom(c);
    }
}

TEST_F(Ipv6Exporters, AnIpv4SourceOrOneItCannotSendFromIsAnErrorWithStatus1) {
    expectRefused({
        {false, "127.0.0.10", false,
         "Source address 127.0.0.10 and destination address ::1 are not of the same IP version"},
        // The first address past those added to the loopback.
        {false, "2001:db8::132", true,
         "Cannot send from source address 2001:db8::132, Cannot assign requested address"},
        {true, "2001:db8::132", true,
         "Cannot send from source address 2001:db8::132, Cannot assign requested address"},
    });
}

}  // namespace
}  // namespace tallyx::test
