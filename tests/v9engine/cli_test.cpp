// The real pktsynth with -v 9: template files on its command line, the summary line, packets on a
// loopback socket and in the -F file, and every stop with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/v9_templates.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tallyx::test::binPath;
using tallyx::test::RunResult;

// Each test gets its own temporary folder for template files and a loopback UDP receiver whose
// port goes to -p.
class Pktsynth : public ::testing::Test {
  protected:
    // Writes the content into the test's folder and returns the path for the command line.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_.file(name);
        tallyx::test::writeFile(path, content);
        return path;
    }
    // pktsynth -d 127.0.0.1 -p <receiver> -v 9 -f <packets> and the further arguments.
    RunResult run(int packets, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {binPath("pktsynth"),
                                         "-d",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(receiver_.port()),
                                         "-v",
                                         "9",
                                         "-f",
                                         std::to_string(packets)};
        argv.insert(argv.end(), more.begin(), more.end());
        return tallyx::test::run(argv);
    }
    // Stops at the first receive that gives nothing, so fewer than count datagrams shows packets
    // that never came.
    std::vector<Bytes> received(std::size_t count) {
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < count; ++i) {
            auto d = receiver_.receive();
            if (!d) {
                break;
            }
            got.push_back(*d);
        }
        return got;
    }
    // Two hundred milliseconds without a datagram counts as nothing sent.
    bool nothingReceived() { return !receiver_.receive(std::chrono::milliseconds(200)); }

    tallyx::test::TempDir dir_;
    tallyx::test::UdpSocket receiver_;
};

TEST_F(Pktsynth, SendsDataPacketsOfTheTemplateFileAfterItsSummaryLine) {
    const RunResult r = run(3, {"-t", file("t.cfg", kHelpDataTemplates)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the first line of standard output is compared: 2 templates, 35 flows per flowset,
    // 1456-byte packets.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "2 template(s), 35 flows per flowset, 1456 bytes per packet\n");
    const std::vector<Bytes> got = received(3);
    ASSERT_EQ(got.size(), 3u);
    // Offset 8 of a version 9 header holds the Unix seconds, read from the first packet and reused
    // for all.
    const std::uint32_t secs = tallyx::be32(got[0].data() + 8);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Each packet carries 35 records, so packet i starts its counter at 1 + 35 × i: 1, 36 and
        // 71.
        EXPECT_EQ(got[i], helpPacket(i, secs, 1 + 35 * i)) << i;  // one burst: the same seconds
    }
}

TEST_F(Pktsynth, WritesThePacketsIntoTheDebugFileInsteadOfSendingThem) {
    const std::string out = dir_.file("packets.bin");
    const RunResult r = run(2, {"-t", file("t.cfg", kHelpDataTemplates), "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes all = tallyx::test::readFile(out);
    // The file holds the two 1456-byte packets back to back with nothing between them.
    ASSERT_EQ(all.size(), 2 * 1456u);
    const std::uint32_t secs = tallyx::be32(all.data() + 8);
    EXPECT_EQ(all, tallyx::test::concat({helpPacket(0, secs, 1), helpPacket(1, secs, 36)}));
    // With -F the packets go to the file and nothing reaches the socket.
    EXPECT_TRUE(nothingReceived());
}

TEST_F(Pktsynth, SendsOptionPacketsWithOneRecordPerTemplate) {
    const RunResult r = run(3, {"-O", file("o.cfg", kHelpOptionTemplates)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Bytes> got = received(3);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Each option packet is 108 bytes with 3 flowsets, and the sequence counts packets from 0.
        ASSERT_EQ(got[i].size(), 108u);
        tallyx::v9::PacketHeader h;
        ASSERT_TRUE(tallyx::v9::readHeader(got[i], h));
        EXPECT_EQ(h.count, 3);
        EXPECT_EQ(h.sequence, i);
        // The counter starts at 1 and rises by one per packet, as each packet holds one record per
        // template.
        EXPECT_EQ(tallyx::be16(got[i].data() + 20 + 52 + 4), 1 + i);  // scope 2[2] of 512
    }
}

TEST_F(Pktsynth, StopsWithTheMessageOfEachTemplateFault) {
    const std::string good = file("t.cfg", kHelpDataTemplates);
    const std::string option = file("o.cfg", kHelpOptionTemplates);
    const std::string empty = file("empty.cfg", "\n\n");
    // 255 is below the lowest allowed id, and 65792 is 65536 + 256, just past 16 bits.
    const std::string bad = file("bad.cfg", "Template 255\ndata 1[4]\n");
    const std::string wide = file("wide.cfg", "Template 65792\ndata 1[4]\n");
    const std::string tight = file("tight.cfg",
                                   "Template 256\ndata 1[1]\nTemplate 257\ndata 1[1]\n"
                                   "Template 258\ndata 1[1]\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"both kinds",
         {"-t", good, "-O", option},
         "Error: Cannot specify both data and option templates together.\n"},
        {"neither kind",
         {},
         "Error: One or more data or option templates must be specified "
         "for V9.\n"},
        {"no data templates in the file",
         {"-t", empty},
         "Error: No data template definitions were found in " + empty + "\n"},
        {"no option templates in the file",
         {"-O", empty},
         "Error: No option template definitions were found in " + empty + "\n"},
        {"a file that does not exist",
         {"-t", dir_.file("missing.cfg")},
         "Error: No data template definitions were found in " + dir_.file("missing.cfg") + "\n"},
        {"a grammar fault",
         {"-t", bad},
         "Error: template id must be greater than 255, found on line 1 of " + bad + "\n"},
        {"an id above 16 bits",
         {"-t", wide},
         "Error: template id must be less than 65536, found on line 1 of " + wide + "\n"},
        {"templates that do not size",
         {"-t", tight},
         "Error: internal error calculating v9 message size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks for one packet; every fault must give exactly its message on standard
        // error and status 1.
        const RunResult r = run(1, c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
    // Checked once after all cases: no case may have sent a packet.
    EXPECT_TRUE(nothingReceived());
}

TEST_F(Pktsynth, ReadsTemplateFilesWhileParsingBeforeTheOtherChecks) {
    const std::string bad = file("bad.cfg", "Template 256\n");
    const RunResult r = tallyx::test::run({binPath("pktsynth"), "-t", bad, "-v", "9"});
    EXPECT_EQ(r.err,
              "Error: expected data keyword in template file, found '' on line 2 of " + bad + "\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tallyx::test
