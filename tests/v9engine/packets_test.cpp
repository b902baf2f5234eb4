// Whole version 9 packets: the worked examples byte for byte, the sizing of data packets, the
// sequence, the counters from packet to packet, and the two ways out (file and network).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/hex.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_file.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::concat;
using test::helpPacket;
using test::kFourFieldTemplate;
using test::kHelpDataTemplates;
using test::kHelpOptionTemplates;

using Packets = EngineTest;

TEST_F(Packets, WritesTheSingleTemplateExampleFilledTo1472Bytes) {
    readTemplates(kFourFieldTemplate);
    CapturedFile summary;
    ASSERT_TRUE(g().setupV9(summary.file()).done());
    EXPECT_EQ(summary.text(), "1 template(s), 89 flows per flowset, 1472 bytes per packet\n");
    CapturedFile file;
    ASSERT_TRUE(g().sendPak_v9(-1, file.file()).done());
    const Bytes expected =
        test::readHexFile(TALLYX_SOURCE_DIR "/tests/v9engine/golden/four_fields.hex");
    ASSERT_EQ(expected.size(), 1472u);
    EXPECT_EQ(file.bytes(), expected);
}

TEST_F(Packets, HelpTemplatesCarry35RecordsEachAndContinueInTheNextPacket) {
    startWith(kHelpDataTemplates);
    CapturedFile file;
    ASSERT_TRUE(g().sendPak_v9(-1, file.file()).done());
    ASSERT_TRUE(g().sendPak_v9(-1, file.file()).done());

    const Bytes first = helpPacket(0, kUnixSecs, 1);
    ASSERT_EQ(first.size(), 1456u);
    EXPECT_EQ(file.bytes(), concat({first, helpPacket(1, kUnixSecs, 36)}));
}

// The option example, with the sequence and the record number of each packet.
Bytes optionExample(std::uint8_t sequence, std::uint8_t c) {
    const Bytes head = {0x00, 0x09, 0x00, 0x03, 0x00, 0x00, 0x3a, 0x98};
    Bytes secs(4);
    putBe32(secs.data(), kUnixSecs);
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
    CapturedFile file;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g().sendOptionPak_v9(-1, file.file()).done());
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
    CapturedFile file;
    const Outcome o = g().sendOptionPak_v9(-1, file.file());
    EXPECT_EQ(o.text(), "internal error, v9 packet capacity exceeded");
    EXPECT_TRUE(file.bytes().empty());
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
        std::string err;  // the error that stops the run, or empty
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
         "internal error calculating v9 message size"},
        {"no room left for the flowset headers", templatesOf(121, "data 1[1]"), "",
         "too many templates to fit in a v9 message"},
        {"room for the headers, not for one record of each", templatesOf(120, "data 1[1]"), "",
         "too many templates and/or too much template data to fit in a v9 message"},
        {"one record fits until padded",
         "Template 256\ndata 1[1]\nTemplate 257\ndata " + eightByteFields(118) + ",1[5]\n", "",
         "too many templates and/or too much template data to fit in a v9 message"},
        {"the templates alone pass the limit", templatesOf(1, "data " + eightByteFields(400)), "",
         "internal error, v9 packet capacity exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Generator& g = restart();
        readTemplates(c.content);
        CapturedFile summary;
        const Outcome o = g.setupV9(summary.file());
        EXPECT_EQ(o.text(), c.err);
        EXPECT_EQ(summary.text(), c.out);
        if (o.done()) {
            // The packets it sized come out at the size it printed.
            CapturedFile file;
            ASSERT_TRUE(g.sendPak_v9(-1, file.file()).done());
            const std::string printed = c.out.substr(c.out.rfind(", ") + 2);
            EXPECT_EQ(std::to_string(file.bytes().size()), printed.substr(0, printed.find(' ')));
        }
    }
}

TEST_F(Packets, SendsOnTheWireExactlyWhatItWritesToTheFile) {
    struct Case {
        const char* name;
        const char* templates;
        Outcome (Generator::*send)(int, std::FILE*);
        std::size_t size;
        std::uint16_t count;
    };
    const Case cases[] = {
        {"data packets", kHelpDataTemplates, &Generator::sendPak_v9, 1456, 3},
        {"option packets", kHelpOptionTemplates, &Generator::sendOptionPak_v9, 108, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UdpSocket receiver;
        const UniqueFd sender = test::udpSender();

        startWith(c.templates);
        g().DestAddr = test::socketAddress(receiver.port());
        std::vector<Bytes> received;
        for (std::uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE((g().*c.send)(sender.get(), nullptr).done());
            const auto datagram = receiver.receive();
            ASSERT_TRUE(datagram);
            v9::PacketHeader h;
            ASSERT_TRUE(v9::readHeader(*datagram, h));
            EXPECT_EQ(datagram->size(), c.size);
            EXPECT_EQ(h.count, c.count);
            EXPECT_EQ(h.sequence, i);
            received.push_back(*datagram);
        }

        startWith(c.templates);
        CapturedFile file;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE((g().*c.send)(sender.get(), file.file()).done());
        }
        EXPECT_EQ(file.bytes(), concat(received));
    }
}

TEST_F(Packets, WritesPacketsBackToBackIntoTheFileAndNothingToTheNetwork) {
    test::UdpSocket receiver;
    const UniqueFd sender = test::udpSender();
    startWith(kFourFieldTemplate);
    g().DestAddr = test::socketAddress(receiver.port());
    test::TempDir dir;
    const std::string path = dir.file("packets.bin");
    {
        const UniqueFile file(std::fopen(path.c_str(), "wb"));
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(g().sendPak_v9(sender.get(), file.get()).done());
        }
    }

    // Each packet's extent follows from its count and its flowset lengths.
    const Bytes all = test::readFile(path);
    std::size_t at = 0;
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        const std::span<const std::uint8_t> rest(all.data() + at, all.size() - at);
        v9::PacketHeader h;
        ASSERT_TRUE(v9::readHeader(rest, h));
        EXPECT_EQ(h.sequence, sequence);
        v9::FlowsetWalker walker(rest);
        v9::Flowset f;
        std::size_t end = v9::kHeaderSize;
        while (walker.next(f)) {
            EXPECT_TRUE(f.complete);
            end = f.offset + f.length;
        }
        EXPECT_EQ(walker.end(), v9::WalkEnd::countReached);
        EXPECT_EQ(end, 1472u);
        at += end;
    }
    EXPECT_EQ(at, all.size());
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(200)));
}

TEST_F(Packets, AFailedSendGivesTheSystemsReason) {
    startWith(kFourFieldTemplate);
    const Outcome o = g().sendPak_v9(-1, nullptr);
    EXPECT_EQ(o.kind(), Outcome::Kind::error);
    EXPECT_EQ(o.text(), "sendto failed: Bad file descriptor");
}

TEST_F(Packets, TwoGeneratorsInOneProcessKeepTheirOwnSequencesAndCounters) {
    // One generator alone, then two taking turns: each of the two gives the bytes of the one.
    const auto start = [](Generator& g) {
        ASSERT_TRUE(g.readTemplateText(kHelpDataTemplates, "test.cfg").done());
        ASSERT_TRUE(g.setupV9(CapturedFile().file()).done());
    };
    start(g());
    CapturedFile alone;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g().sendPak_v9(-1, alone.file()).done());
    }

    const std::unique_ptr<Generator> first = freshGenerator();
    const std::unique_ptr<Generator> second = freshGenerator();
    start(*first);
    start(*second);
    CapturedFile fromFirst;
    CapturedFile fromSecond;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(first->sendPak_v9(-1, fromFirst.file()).done());
        ASSERT_TRUE(second->sendPak_v9(-1, fromSecond.file()).done());
    }
    EXPECT_EQ(fromFirst.bytes(), alone.bytes());
    EXPECT_EQ(fromSecond.bytes(), alone.bytes());
}

}  // namespace
}  // namespace tallyx::pktsynth
