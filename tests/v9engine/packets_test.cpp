// Whole version 9 packets: the worked examples byte for byte, the sizing of data packets, the
// sequence, the counters from packet to packet, and the two ways out of a run (the network and
// the -F file).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/outlet.hpp"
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

// The packet is 20 header bytes, a 24-byte template flowset (4 + 4 + 4×4), and a data flowset of 4
// + 89×16 = 1428 bytes, giving 1472. The fixed export seconds make the result comparable to the
// stored bytes.
TEST_F(Packets, WritesTheSingleTemplateExampleFilledTo1472Bytes) {
    startWith(kFourFieldTemplate);
    EXPECT_EQ(summary(), "1 template(s), 89 flows per flowset, 1472 bytes per packet\n");
    const Bytes expected =
        test::readHexFile(TALLYX_SOURCE_DIR "/tests/v9engine/golden/four_fields.hex");
    ASSERT_EQ(expected.size(), 1472u);
    EXPECT_EQ(e().dataPacket(), expected);
}

// Template 256 has 16-byte records and 257 has 23-byte records. The template flowset is 4 + 20 +
// 36 = 60 bytes. The data flowsets are 4 + 35×16 = 564 and 4 + 35×23 = 809, padded to 812. Adding
// the 20-byte header gives 1456. The second packet starts at record 36, one past the 35 records of
// the first.
TEST_F(Packets, HelpTemplatesCarry35RecordsEachAndContinueInTheNextPacket) {
    startWith(kHelpDataTemplates);
    const Bytes first = helpPacket(0, kUnixSecs, 1);
    ASSERT_EQ(first.size(), 1456u);
    EXPECT_EQ(e().dataPackets(2), concat({first, helpPacket(1, kUnixSecs, 36)}));
}

// The option example, with the sequence and the record number of each packet.
Bytes optionExample(std::uint8_t sequence, std::uint8_t c) {
    // The packet is 20 header bytes, a 52-byte template flowset, and two data flowsets. Template
    // 512 has 11 record bytes, padded to a 16-byte flowset. Template 513 has 2 + 12 record bytes,
    // padded to a 20-byte flowset. The total is 108. Every field carries c in its last byte.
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
    startWith(kHelpOptionTemplates);
    // The first packet has sequence 0 and record value 1. Each following packet raises both by
    // one.
    const Bytes first = optionExample(0, 1);
    ASSERT_EQ(first.size(), 108u);
    EXPECT_EQ(e().optionPackets(3), concat({first, optionExample(1, 2), optionExample(2, 3)}));
}

TEST_F(Packets, OptionTemplatesTooLargeForAPacketStopTheFirstAndTakeNoSequenceNumber) {
    // A single record of these 202 eight-byte fields is 1616 bytes, so even one record per flowset
    // cannot fit.
    std::string scopes = "OptionTemplate 300\nscopes 1[8]";
    for (int i = 0; i < 200; ++i) {
        scopes += ",1[8]";
    }
    startWith(scopes + "\ndata 2[8]\n");
    Outcome o;
    EXPECT_TRUE(e().optionPacket(&o).empty());
    EXPECT_EQ(o.text(), "internal error, v9 packet capacity exceeded");
    // A failed build leaves the sequence where it was, so the next good packet still starts at 0.
    EXPECT_EQ(e().v9PackageSequence, 0u);
}

// count templates "Template 256 + i" with the same data line.
std::string numberedTemplates(int count, const std::string& dataLine) {
    // Ids start at 256, the lowest id the reader accepts.
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += "Template " + std::to_string(256 + i) + "\n" + dataLine + "\n";
    }
    return s;
}

// n items "1[8]" separated by commas.
std::string eightByteFields(int n) {
    // Each item is an eight-byte field of type 1.
    std::string s = "1[8]";
    for (int i = 1; i < n; ++i) {
        s += ",1[8]";
    }
    return s;
}

// Each case sizes a fresh engine and checks both the printed line and the error. In the padding
// case, the template flowset is 4 + 3×8 = 28 bytes and the data flowsets are 356, 356 and 708
// bytes. Adding 20 header bytes gives 1468.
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
        {"one record fewer does not help: three of 1 byte", numberedTemplates(3, "data 1[1]"), "",
         "internal error calculating v9 message size"},
        {"no room left for the flowset headers", numberedTemplates(121, "data 1[1]"), "",
         "too many templates to fit in a v9 message"},
        {"room for the headers, not for one record of each", numberedTemplates(120, "data 1[1]"),
         "", "too many templates and/or too much template data to fit in a v9 message"},
        {"one record fits until padded",
         "Template 256\ndata 1[1]\nTemplate 257\ndata " + eightByteFields(118) + ",1[5]\n", "",
         "too many templates and/or too much template data to fit in a v9 message"},
        {"the templates alone pass the limit", numberedTemplates(1, "data " + eightByteFields(400)),
         "", "internal error, v9 packet capacity exceeded"},
    };
    // A separate Engine is used here because startWith treats a failed setup as a test failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine sized(templatesOf(c.content));
        CapturedFile summary;
        const Outcome o = sized.engine.setupV9(summary.file());
        EXPECT_EQ(o.text(), c.err);
        EXPECT_EQ(summary.text(), c.out);
        if (o.done()) {
            // The packets it sized come out at the size it printed.
            const std::string printed = c.out.substr(c.out.rfind(", ") + 2);
            EXPECT_EQ(std::to_string(sized.dataPacket().size()),
                      printed.substr(0, printed.find(' ')));
        }
    }
}

// The settings of a version 9 run of these templates, data or option ones.
Settings v9Settings(const char* templates, bool options) {
    Settings s;
    s.Version = 9;
    // The templates must read without error, because templatesOf checks the outcome.
    s.templates = templatesOf(templates);
    (options ? s.v9OptionTemplateSpecified : s.v9TemplateSpecified) = 1;
    return s;
}

// The engine's own packets, built one at a time, are the reference. A DatagramSource then builds
// the same packets in a batch. The batch is sent once over loopback and once into a file. Each
// source is fresh, so its sequence restarts at 0 and both deliveries must equal the reference.
TEST_F(Packets, BatchedSendsArriveAsBuiltOneAtATimeAndGoIntoTheFileInstead) {
    struct Case {
        const char* name;
        const char* templates;
        bool options;
        std::size_t size;
        std::uint16_t count;  // flowsets
        const char* golden;   // the first packet written out, if it is
    };
    const Case cases[] = {
        {"single template", kFourFieldTemplate, false, 1472, 2, "four_fields.hex"},
        {"data packets", kHelpDataTemplates, false, 1456, 3, nullptr},
        {"option packets", kHelpOptionTemplates, true, 108, 3, nullptr},
    };
    constexpr std::size_t kPackets = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // startWith gives a new engine for each case, so every case's sequence starts at 0.
        Engine& oneAtATime = startWith(c.templates);
        const Bytes expected =
            c.options ? oneAtATime.optionPackets(kPackets) : oneAtATime.dataPackets(kPackets);

        test::UdpSocket receiver;
        const UniqueFd sock = test::udpSender();
        const SocketAddress to = test::loopback(receiver.port());
        DatagramBatch batch(kPackets);
        // As the run does: the source made and started, the batch filled and handed on.
        const auto batched = [&](std::FILE* file) {
            DatagramSource source(v9Settings(c.templates, c.options));
            // The setup summary goes to a throwaway in-memory stream, and the temporary is
            // destroyed at the end of the statement.
            ASSERT_TRUE(source.start(CapturedFile().file()).done());
            source.setUnixSecs(kUnixSecs);
            Outlet outlet(sock.get(), to, 9, file);
            ASSERT_TRUE(batch.fill(source, kPackets).done());
            std::uint32_t sent = 0;
            const Outcome o = outlet.deliver(batch, sent);
            EXPECT_TRUE(o.done()) << o.text();
            EXPECT_EQ(sent, kPackets);
        };

        // With no file, the outlet sends the batch over the socket.
        batched(nullptr);
        std::vector<Bytes> received;
        for (std::uint32_t i = 0; i < kPackets; ++i) {
            const auto datagram = receiver.receive();
            ASSERT_TRUE(datagram) << "packet " << i;
            v9::PacketHeader h;
            ASSERT_TRUE(v9::readHeader(*datagram, h));
            EXPECT_EQ(datagram->size(), c.size);
            EXPECT_EQ(h.count, c.count);
            EXPECT_EQ(h.sequence, i);
            received.push_back(*datagram);
        }
        // Checking sizes and headers alone would miss a wrong byte, so the received packets are
        // also compared in order with the reference bytes.
        EXPECT_EQ(concat(received), expected);
        if (c.golden != nullptr) {
            EXPECT_EQ(received.front(),
                      test::readHexFile(TALLYX_SOURCE_DIR "/tests/v9engine/golden/" +
                                        std::string(c.golden)));
        }

        // Into the -F file instead, the same bytes, and nothing on the network.
        CapturedFile file;
        // Given a file, the outlet writes into it, and the receiver must get nothing.
        batched(file.file());
        EXPECT_EQ(file.bytes(), expected);
        // A 100 ms wait with no datagram shows nothing went out on the network.
        EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(100)));
    }
}

TEST_F(Packets, WritesPacketsBackToBackIntoTheFileAndNothingToTheNetwork) {
    test::UdpSocket receiver;
    const UniqueFd sock = test::udpSender();
    test::TempDir dir;
    const std::string path = dir.file("packets.bin");
    {
        const UniqueFile file(std::fopen(path.c_str(), "wb"));
        ASSERT_NE(file, nullptr);
        DatagramSource source(v9Settings(kFourFieldTemplate, false));
        ASSERT_TRUE(source.start(CapturedFile().file()).done());
        DatagramBatch batch(1);
        Outlet outlet(sock.get(), test::loopback(receiver.port()), 9, file.get());
        std::uint32_t sent = 0;
        // Each round fills the one-packet batch again and delivers it, so sent adds up across the
        // three deliveries.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(batch.fill(source, 1).done());
            ASSERT_TRUE(outlet.deliver(batch, sent).done());
        }
        EXPECT_EQ(sent, 3u);
    }

    // Each packet's extent follows from its count and its flowset lengths.
    const Bytes all = test::readFile(path);
    // The file has no separators, so each packet's end is found by walking its flowsets from the
    // current offset.
    std::size_t at = 0;
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        const std::span<const std::uint8_t> rest(all.data() + at, all.size() - at);
        v9::PacketHeader h;
        ASSERT_TRUE(v9::readHeader(rest, h));
        EXPECT_EQ(h.sequence, sequence);
        v9::FlowsetWalker walker(rest);
        v9::Flowset f;
        // If there were no flowsets, the packet would end after the header alone.
        std::size_t end = v9::kHeaderSize;
        while (walker.next(f)) {
            EXPECT_TRUE(f.complete);
            end = f.offset + f.length;
        }
        // countReached shows the walk stopped because the header's flowset count was used up, not
        // because the bytes ran out.
        EXPECT_EQ(walker.end(), v9::WalkEnd::countReached);
        EXPECT_EQ(end, 1472u);
        at += end;
    }
    // Three packets must use up the file exactly, with nothing left after the last one.
    EXPECT_EQ(at, all.size());
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(200)));
}

TEST_F(Packets, AFailedSendGivesTheSystemsReason) {
    DatagramSource source(v9Settings(kFourFieldTemplate, false));
    ASSERT_TRUE(source.start(CapturedFile().file()).done());
    DatagramBatch batch(1);
    ASSERT_TRUE(batch.fill(source, 1).done());
    // Descriptor -1 makes sendto fail with EBADF, and the message carries the system's text for
    // that error.
    Outlet outlet(-1, test::loopback(9), 9, nullptr);
    std::uint32_t sent = 0;
    const Outcome o = outlet.deliver(batch, sent);
    EXPECT_EQ(o.kind(), Outcome::Kind::error);
    EXPECT_EQ(o.text(), "sendto failed: Bad file descriptor");
    EXPECT_EQ(sent, 0u);
}

// If the engines shared a sequence or counters, taking turns would give each of them gaps and the
// bytes would differ from those of a lone engine.
TEST_F(Packets, TwoEnginesInOneProcessKeepTheirOwnSequencesAndCounters) {
    // One engine alone, then two taking turns: each of the two gives the bytes of the one.
    const Bytes alone = startWith(kHelpDataTemplates).dataPackets(3);
    const TemplateSet templates = templatesOf(kHelpDataTemplates);
    Engine first(templates);
    Engine second(templates);
    ASSERT_TRUE(first.engine.setupV9(CapturedFile().file()).done());
    ASSERT_TRUE(second.engine.setupV9(CapturedFile().file()).done());
    Bytes fromFirst;
    Bytes fromSecond;
    for (int i = 0; i < 3; ++i) {
        const Bytes a = first.dataPacket();
        const Bytes b = second.dataPacket();
        fromFirst.insert(fromFirst.end(), a.begin(), a.end());
        fromSecond.insert(fromSecond.end(), b.begin(), b.end());
    }
    EXPECT_EQ(fromFirst, alone);
    EXPECT_EQ(fromSecond, alone);
}

}  // namespace
}  // namespace tallyx::pktsynth
