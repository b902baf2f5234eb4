// Whole version 9 packets: the worked examples byte for byte, the sizing of data packets, the
// sequence, the counters from packet to packet, and the two ways out (file and network).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "pktsynth/run_state.hpp"
#include "pktsynth/v9/engine.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/v9.hpp"

namespace v9test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tallyx::test::concat;

tallyx::test::V9Builder packetHeader(std::uint32_t sequence) {
    tallyx::test::V9Builder b;
    b.sysUptime(15000).unixSecs(kUnixSecs).sequence(sequence);
    return b;
}

using Packets = EngineTest;

TEST_F(Packets, WritesTheSingleTemplateExampleFilledTo1472Bytes) {
    readTemplates(kFourFieldTemplate);
    setupV9();
    ASSERT_EQ(dataFlowsPerV9FlowsetWithTemplatesInPacket, 89);
    MemoryFile file;
    sendPak_v9(-1, file.file());
    const Bytes got = file.bytes();

    const Fields& fields = kHelpFields256;  // the fields of kFourFieldTemplate
    const Bytes expected =
        packetHeader(0).templates({{256, fields}}).flowset(256, records(fields, 1, 89)).bytes();
    ASSERT_EQ(got.size(), 1472u);
    EXPECT_EQ(got, expected);
    // The landmarks of the example as printed.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8),
              (Bytes{0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x3a, 0x98}));
    EXPECT_EQ(tallyx::be32(got.data() + 8), kUnixSecs);
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 28),
              (Bytes{0x00, 0x00, 0x00, 0x18, 0x01, 0x00, 0x00, 0x04}));
    EXPECT_EQ(Bytes(got.begin() + 44, got.begin() + 52),
              (Bytes{0x01, 0x00, 0x05, 0x94, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Bytes(got.end() - 4, got.end()), (Bytes{0x00, 0x00, 0x00, 0x59}));
}

TEST_F(Packets, HelpTemplatesCarry35RecordsEachAndContinueInTheNextPacket) {
    readTemplates(kHelpDataTemplates);
    setupV9();
    MemoryFile file;
    sendPak_v9(-1, file.file());
    sendPak_v9(-1, file.file());

    const Bytes first = helpPacket(0, kUnixSecs, 1);
    ASSERT_EQ(first.size(), 1456u);
    EXPECT_EQ(file.bytes(), concat({first, helpPacket(1, kUnixSecs, 36)}));
}

// The option example, with the sequence and the record number of each packet.
Bytes optionExample(std::uint8_t sequence, std::uint8_t c) {
    const Bytes head = {0x00, 0x09, 0x00, 0x03, 0x00, 0x00, 0x3a, 0x98};
    Bytes secs(4);
    tallyx::putBe32(secs.data(), kUnixSecs);
    return concat(
        {head,
         secs,
         {0x00, 0x00, 0x00, sequence, 0x00, 0x00, 0x00, 0x00},
         {0x00, 0x01, 0x00, 0x34},
         {0x02, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x02, 0x00, 0x02, 0x00,
          0x03, 0x00, 0x04, 0x00, 0x22, 0x00, 0x04, 0x00, 0x23, 0x00, 0x01},
         {0x02, 0x01, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
          0x02, 0x00, 0x28, 0x00, 0x04, 0x00, 0x29, 0x00, 0x04, 0x00, 0x2a, 0x00, 0x04},
         {0x02, 0x00, 0x00, 0x10, 0x00, c, 0x00, 0x00, 0x00, c, 0x00, 0x00, 0x00, c, c, 0x00},
         {0x02, 0x01, 0x00, 0x14, 0x00, c,    0x00, 0x00, 0x00, c,
          0x00, 0x00, 0x00, c,    0x00, 0x00, 0x00, c,    0x00, 0x00}});
}

TEST_F(Packets, OptionPacketsCarryOneRecordPerTemplateAndCountOnFromPacketToPacket) {
    readTemplates(kHelpOptionTemplates);
    MemoryFile file;
    for (int i = 0; i < 3; ++i) {
        sendOptionPak_v9(-1, file.file());
    }
    const Bytes first = optionExample(0, 1);
    ASSERT_EQ(first.size(), 108u);
    EXPECT_EQ(file.bytes(), concat({first, optionExample(1, 2), optionExample(2, 3)}));
}

TEST_F(Packets, OptionTemplatesTooLargeForAPacketStopTheFirstSend) {
    std::string scopes = "OptionTemplate 300\nscopes 1[8]";
    for (int i = 0; i < 200; ++i) {
        scopes += ",1[8]";
    }
    readTemplates(scopes + "\ndata 2[8]\n");
    MemoryFile file;
    const ChildResult r = inChild([&] { sendOptionPak_v9(-1, file.file()); });
    EXPECT_EQ(r.err, "Error: internal error, v9 packet capacity exceeded\n");
    EXPECT_EQ(r.status, 1);
}

// count templates "Template 256 + i" with the same data line.
std::string templatesOf(int count, const std::string& dataLine) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += "Template " + std::to_string(256 + i) + "\n" + dataLine + "\n";
    }
    return s;
}

// n items "1[8]" separated by commas.
std::string eightByteFields(int n) {
    std::string s = "1[8]";
    for (int i = 1; i < n; ++i) {
        s += ",1[8]";
    }
    return s;
}

TEST_F(Packets, SizingPrintsTheSummaryLineOrStops) {
    struct Case {
        const char* name;
        std::string content;
        std::string out;
        std::string err;  // the run ends with status 1 when this is not empty
    };
    const Case cases[] = {
        {"help text", kHelpDataTemplates,
         "2 template(s), 35 flows per flowset, 1456 bytes per packet\n", ""},
        {"four 4-byte fields", kFourFieldTemplate,
         "1 template(s), 89 flows per flowset, 1472 bytes per packet\n", ""},
        {"padding costs one record: 1, 1 and 2 bytes",
         "Template 256\ndata 1[1]\nTemplate 257\ndata 1[1]\nTemplate 258\ndata 1[2]\n",
         "3 template(s), 352 flows per flowset, 1468 bytes per packet\n", ""},
        {"one record fewer does not help: three of 1 byte", templatesOf(3, "data 1[1]"), "",
         "Error: internal error calculating v9 message size\n"},
        {"no room left for the flowset headers", templatesOf(121, "data 1[1]"), "",
         "Error: too many templates to fit in a v9 message\n"},
        {"room for the headers, not for one record of each", templatesOf(120, "data 1[1]"), "",
         "Error: too many templates and/or too much template data to fit in a v9 message\n"},
        {"one record fits until padded",
         "Template 256\ndata 1[1]\nTemplate 257\ndata " + eightByteFields(118) + ",1[5]\n", "",
         "Error: too many templates and/or too much template data to fit in a v9 message\n"},
        {"the templates alone pass the limit", templatesOf(1, "data " + eightByteFields(400)), "",
         "Error: internal error, v9 packet capacity exceeded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetV9Engine();
        readTemplates(c.content);
        const ChildResult r = inChild([] {
            setupV9();
            // The packets it sized must come out at the size it printed.
            MemoryFile file;
            sendPak_v9(-1, file.file());
            std::printf("sent %zu\n", file.bytes().size());
        });
        std::string out = c.out;
        if (c.err.empty()) {
            const auto printed = c.out.substr(c.out.rfind(", ") + 2);
            out += "sent " + printed.substr(0, printed.find(' ')) + "\n";
        }
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    }
}

TEST_F(Packets, SendsOnTheWireExactlyWhatItWritesToTheFile) {
    struct Case {
        const char* name;
        const char* templates;
        void (*send)(int, std::FILE*);
        std::size_t size;
        std::uint16_t count;
    };
    const Case cases[] = {
        {"data packets", kHelpDataTemplates, sendPak_v9, 1456, 3},
        {"option packets", kHelpOptionTemplates, sendOptionPak_v9, 108, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tallyx::test::UdpSocket receiver;
        const tallyx::UniqueFd sender = tallyx::test::udpSender();
        DestAddr = tallyx::test::socketAddress(receiver.port());

        startWith(c.templates);
        std::vector<Bytes> received;
        for (std::uint32_t i = 0; i < 3; ++i) {
            c.send(sender.get(), nullptr);
            const auto datagram = receiver.receive();
            ASSERT_TRUE(datagram);
            tallyx::v9::PacketHeader h;
            ASSERT_TRUE(tallyx::v9::readHeader(*datagram, h));
            EXPECT_EQ(datagram->size(), c.size);
            EXPECT_EQ(h.count, c.count);
            EXPECT_EQ(h.sequence, i);
            received.push_back(*datagram);
        }

        startWith(c.templates);
        MemoryFile file;
        for (int i = 0; i < 3; ++i) {
            c.send(sender.get(), file.file());
        }
        EXPECT_EQ(file.bytes(), concat(received));
    }
}

TEST_F(Packets, WritesPacketsBackToBackIntoTheFileAndNothingToTheNetwork) {
    tallyx::test::UdpSocket receiver;
    const tallyx::UniqueFd sender = tallyx::test::udpSender();
    DestAddr = tallyx::test::socketAddress(receiver.port());
    tallyx::test::TempDir dir;
    const std::string path = dir.file("packets.bin");
    readTemplates(kFourFieldTemplate);
    setupV9();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 3; ++i) {
        sendPak_v9(sender.get(), file);
    }
    std::fclose(file);

    // Each packet's extent follows from its count and its flowset lengths.
    const Bytes all = tallyx::test::readFile(path);
    std::size_t at = 0;
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        const std::span<const std::uint8_t> rest(all.data() + at, all.size() - at);
        tallyx::v9::PacketHeader h;
        ASSERT_TRUE(tallyx::v9::readHeader(rest, h));
        EXPECT_EQ(h.sequence, sequence);
        tallyx::v9::FlowsetWalker walker(rest);
        tallyx::v9::Flowset f;
        std::size_t end = tallyx::v9::kHeaderSize;
        while (walker.next(f)) {
            EXPECT_TRUE(f.complete);
            end = f.offset + f.length;
        }
        EXPECT_EQ(walker.end(), tallyx::v9::WalkEnd::countReached);
        EXPECT_EQ(end, 1472u);
        at += end;
    }
    EXPECT_EQ(at, all.size());
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(200)));
}

TEST_F(Packets, AFailedSendEndsTheProgramWithTheSystemsReason) {
    readTemplates(kFourFieldTemplate);
    setupV9();
    const ChildResult r = inChild([] { sendPak_v9(-1, nullptr); });
    EXPECT_EQ(r.err, "Error: sendto failed: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace v9test
