// flowprint -j: every datagram's JSON line carries the values of its text, for every version and
// scheme; version 9 templates are remembered per exporter and source id and decode the records
// of their data flowsets; the real program's lines live (arrival times, acknowledgments, the end
// by a signal) and from a capture (capture times, an IPv6 exporter, the sequence report).
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "every_version.hpp"
#include "flowprint/flowprint.hpp"
#include "tallyx/test/capture_frames.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/json.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"
#include "tallyx/time_text.hpp"

namespace {

using tallyx::IpAddress;
using tallyx::classic::Field;
using tallyx::flowprint::Origin;
using tallyx::flowprint::Printer;
using tallyx::test::ClassicBuilder;
using tallyx::test::JsonValue;
using tallyx::test::V9Builder;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// What a printer writes into a file, as text.
class Sink {
  public:
    Sink() : file_(open_memstream(&text_, &size_)) {}
    ~Sink() {
        std::fclose(file_);
        std::free(text_);
    }
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(text_, size_);
    }

  private:
    char* text_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

Origin origin(const char* address, std::uint16_t port = 40000, std::int64_t timeNs = 0) {
    return Origin{*IpAddress::parse(address), port, timeNs};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// A JSON value as the text shows it: a number's digits, a string's text.
std::string shown(const JsonValue& v) {
    return v.kind == JsonValue::Kind::string ? v.str() : v.text;
}

class FlowprintJson : public ::testing::Test {
  protected:
    // ctime text in UTC, whatever the machine's zone.
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

// The text and the JSON of the same datagrams, datagram by datagram: the summary line's counters,
// sender, engine and time; every row's columns against the record's members, in order; every
// flowset line against the flowset's members.
TEST_F(FlowprintJson, CarriesTheValuesOfTheTextForEveryVersionAndScheme) {
    const std::vector<Bytes> datagrams = tallyx::test::flowprint::everyVersionAndScheme();
    Sink text;
    Sink json;
    Printer textPrinter(text.file(), stderr, "flowprint", false);
    Printer jsonPrinter(json.file(), stderr, "flowprint", false, true);
    for (const Bytes& d : datagrams) {
        tallyx::Received a(d);
        tallyx::Received b(d);
        ASSERT_TRUE(textPrinter.print(a, origin("192.0.2.7")));
        ASSERT_TRUE(jsonPrinter.print(b, origin("192.0.2.7")));
    }
    const std::vector<JsonValue> objects = tallyx::test::parseJsonLines(json.text());
    ASSERT_EQ(objects.size(), datagrams.size());
    // The text, one block per datagram: its summary line, then its header line and rows or its
    // flowset lines.
    std::vector<std::vector<std::string>> blocks;
    for (const std::string& line : lines(text.text())) {
        if (line.rfind("Flowstat ", 0) == 0) {
            blocks.push_back({line});
        } else if (!line.empty()) {
            blocks.back().push_back(line);
        }
    }
    ASSERT_EQ(blocks.size(), datagrams.size());
    const std::regex summary(R"(Flowstat (\d+) \[(\d+)\] from (\S+?)( MNE| LCE (\d+))?, (.*))");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i + 1) + ": " + blocks[i][0]);
        const JsonValue& o = objects[i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(blocks[i][0], m, summary));
        EXPECT_EQ(o["datagramNumber"].text, m[1]);
        EXPECT_EQ(o["flowTotal"].text, m[2]);
        EXPECT_EQ(o["exporter"].str(), m[3]);
        EXPECT_EQ(tallyx::ctimeText(static_cast<std::int64_t>(o["unix_secs"].u64())).data(),
                  m[6].str() + "\n");
        if (m[4].matched) {
            EXPECT_EQ(o["engine_type"].u64(), m[5].matched ? 1u : 0u);
        }
        if (m[5].matched) {
            EXPECT_EQ(o["engine_id"].text, m[5]);
        }
        if (o["version"].u64() == 9) {
            const std::regex flowset(
                R"(    (template|option template|unknown reserved|data) flow set: (template )?id=(\d+), (\d+) bytes)");
            const JsonValue& flowsets = o["flowsets"];
            ASSERT_EQ(flowsets.items.size(), blocks[i].size() - 1);
            for (std::size_t f = 0; f < flowsets.items.size(); ++f) {
                ASSERT_TRUE(std::regex_match(blocks[i][f + 1], m, flowset)) << blocks[i][f + 1];
                const JsonValue& fs = flowsets[f];
                EXPECT_EQ(fs["length"].text, m[4]);
                if (m[1] == "template") {
                    EXPECT_EQ(fs["templates"][0]["template_id"].text, m[3]);
                } else if (m[1] == "option template") {
                    EXPECT_EQ(fs["option_templates"][0]["template_id"].text, m[3]);
                } else {
                    EXPECT_EQ(fs["flowset_id"].text, m[3]);
                }
            }
            continue;
        }
        const JsonValue* records = o.find("records");
        if (blocks[i].size() == 1) {
            EXPECT_EQ(records, nullptr) << "a scheme without a table has no records";
            continue;
        }
        ASSERT_NE(records, nullptr);
        ASSERT_EQ(records->items.size(), blocks[i].size() - 2);  // less the header line
        for (std::size_t r = 0; r < records->items.size(); ++r) {
            const std::vector<std::string> columns = words(blocks[i][r + 2]);
            const JsonValue& record = (*records)[r];
            ASSERT_EQ(record.members.size(), columns.size());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                EXPECT_EQ(shown(record.members[c].second), columns[c]) << record.members[c].first;
            }
        }
    }
}

// The header fields by name (padding left out), and the records' names: the fields of the text's
// columns, in their order.
TEST_F(FlowprintJson, NamesEveryHeaderFieldAndTheTextsColumns) {
    struct Case {
        Bytes datagram;
        Names header;
        Names record;
    };
    const Names v5Header{"version",    "count",         "SysUptime",   "unix_secs",
                         "unix_nsecs", "flow_sequence", "engine_type", "engine_id"};
    const Case cases[] = {
        {ClassicBuilder(1, 1),
         {"version", "count", "SysUptime", "unix_secs", "unix_nsecs"},
         {"srcaddr", "dstaddr", "srcport", "dstport", "input", "output", "prot", "dPkts",
          "dOctets"}},
        {ClassicBuilder(5, 1),
         v5Header,
         {"srcaddr", "dstaddr", "srcport", "dstport", "input", "output", "prot", "dPkts", "dOctets",
          "src_as", "dst_as"}},
        {ClassicBuilder(7, 1),
         {"version", "count", "SysUptime", "unix_secs", "unix_nsecs", "flow_sequence"},
         {"srcaddr", "dstaddr", "router_sc", "srcport", "dstport", "input", "output", "prot",
          "dPkts", "dOctets"}},
        {ClassicBuilder(8, 1, 6),
         {"version", "count", "SysUptime", "unix_secs", "unix_nsecs", "flow_sequence",
          "engine_type", "engine_id", "aggregation", "agg_version"},
         {"dstaddr", "dPkts", "dOctets"}},
        {ClassicBuilder(8, 1, 14),
         {"version", "count", "SysUptime", "unix_secs", "unix_nsecs", "flow_sequence",
          "engine_type", "engine_id", "aggregation", "agg_version"},
         {"src_prefix", "dst_prefix", "prot", "dPkts", "dOctets", "src_mask", "dst_mask", "tos",
          "srcport", "dstport", "input", "output"}},
    };
    for (const Case& c : cases) {
        Sink json;
        Printer printer(json.file(), stderr, "flowprint", false, true);
        tallyx::Received d(c.datagram);
        ASSERT_TRUE(printer.print(d, origin("192.0.2.7", 2055, 1234)));
        const JsonValue o = tallyx::test::parseJson(json.text());
        Names expected{"exporter", "port", "time_ns", "datagramNumber", "flowTotal"};
        expected.insert(expected.end(), c.header.begin(), c.header.end());
        expected.push_back("records");
        EXPECT_EQ(o.names(), expected);
        EXPECT_EQ(o["port"].u64(), 2055u);
        EXPECT_EQ(o["time_ns"].u64(), 1234u);
        EXPECT_EQ(o["records"][0].names(), c.record);
    }
}

TEST_F(FlowprintJson, AcknowledgesWithTheOriginAndVersionAlone) {
    Sink json;
    Printer printer(json.file(), stderr, "flowprint", true, true);
    // engine_type 2 is acknowledged, as in text.
    const Bytes datagram = ClassicBuilder(5, 1).header(Field::engine_type, 2);
    tallyx::Received d(datagram);
    ASSERT_TRUE(printer.print(d, origin("2001:db8::7", 9, 1'700'000'000'123'456'789)));
    EXPECT_EQ(json.text(),
              "{\"exporter\":\"2001:db8::7\",\"port\":9,\"time_ns\":1700000000123456789,"
              "\"version\":5}\n");
}

// Templates and option templates are remembered per exporter and source id, a change replaces
// them; data flowsets print their records only where their template is known.
TEST_F(FlowprintJson, DecodesDataFlowsetsByTheTemplatesOfTheirExporterAndSourceId) {
    const Bytes optionTemplate{0x02, 0x00, 0x00, 0x04, 0x00, 0x08, 0x00, 0x02, 0x00,
                               0x02, 0x00, 0x22, 0x00, 0x04, 0x00, 0x23, 0x00, 0x01};
    const Bytes optionData{0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x07};
    Bytes address(16, 0);
    address[15] = 1;
    const Bytes first = V9Builder()
                            .templates({{256, {{1, 4}, {2, 2}}}, {257, {{27, 16}}}})
                            .flowset(1, optionTemplate)
                            .flowset(256, {0, 0, 0, 10, 0, 11, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
                            .flowset(257, address)
                            .flowset(512, optionData)
                            .flowset(300, Bytes(4, 1))
                            .bytes();
    const Bytes data = V9Builder().flowset(256, {0, 0, 0, 1, 0, 2}).bytes();
    const Bytes changed = V9Builder().templates({{256, {{1, 1}}}}).flowset(256, {9, 8}).bytes();
    const Bytes dataOfSource7 = V9Builder().sourceId(7).flowset(256, {0, 0, 0, 1, 0, 2}).bytes();
    const Bytes templateOfSource7 =
        V9Builder().sourceId(7).templates({{256, {{5, 2}}}}).flowset(256, {0, 3}).bytes();
    Sink json;
    Printer printer(json.file(), stderr, "flowprint", false, true);
    for (const auto& [bytes, from] :
         std::vector<std::pair<Bytes, const char*>>{{first, "192.0.2.1"},
                                                    {data, "192.0.2.1"},
                                                    {data, "192.0.2.2"},
                                                    {dataOfSource7, "192.0.2.1"},
                                                    {templateOfSource7, "192.0.2.1"},
                                                    {data, "192.0.2.1"},
                                                    {changed, "192.0.2.1"}}) {
        tallyx::Received d(bytes);
        ASSERT_TRUE(printer.print(d, origin(from)));
    }
    const std::vector<JsonValue> o = tallyx::test::parseJsonLines(json.text());
    ASSERT_EQ(o.size(), 7u);
    const JsonValue& fs = o[0]["flowsets"];
    ASSERT_EQ(fs.items.size(), 6u);
    EXPECT_EQ(fs[0]["templates"][0]["fields"][1]["type"].u64(), 2u);
    EXPECT_EQ(fs[0]["templates"][0]["fields"][1]["length"].u64(), 2u);
    EXPECT_EQ(fs[0]["templates"][1]["template_id"].u64(), 257u);
    const JsonValue& option = fs[1]["option_templates"][0];
    EXPECT_EQ(option["template_id"].u64(), 512u);
    EXPECT_EQ(option["scopes"].items.size(), 1u);
    EXPECT_EQ(option["options"][1]["type"].u64(), 35u);
    EXPECT_EQ(fs[2]["types"].items.size(), 2u);
    ASSERT_EQ(fs[2]["records"].items.size(), 2u);
    EXPECT_EQ(fs[2]["records"][0][0].u64(), 10u);
    EXPECT_EQ(fs[2]["records"][0][1].u64(), 11u);
    EXPECT_EQ(fs[2]["records"][1][0].u64(), 0xffffffffu);
    EXPECT_EQ(fs[2]["records"][1][1].u64(), 0xffffu);
    // a field longer than 8 bytes as hexadecimal digits
    EXPECT_EQ(fs[3]["records"][0][0].str(), "00000000000000000000000000000001");
    // scope then options, the padding byte after the one record left alone
    EXPECT_EQ(fs[4]["types"][0].u64(), 2u);
    ASSERT_EQ(fs[4]["records"].items.size(), 1u);
    EXPECT_EQ(fs[4]["records"][0][0].u64(), 5u);
    EXPECT_EQ(fs[4]["records"][0][2].u64(), 7u);
    EXPECT_EQ(fs[5].names(), (Names{"flowset_id", "length"})) << "no template 300";
    // the next packet of the same exporter and source id
    EXPECT_EQ(o[1]["flowsets"][0]["records"][0][1].u64(), 2u);
    // another exporter, another source id: template 256 unknown
    EXPECT_EQ(o[2]["flowsets"][0].find("records"), nullptr);
    EXPECT_EQ(o[3]["flowsets"][0].find("records"), nullptr);
    // source 7's own template 256, and source 0's still as it was
    EXPECT_EQ(o[4]["flowsets"][1]["records"][0][0].u64(), 3u);
    EXPECT_EQ(o[5]["flowsets"][0]["records"][0].items.size(), 2u);
    // the template changed: records of one byte each, the padding after them none
    ASSERT_EQ(o[6]["flowsets"][1]["records"].items.size(), 2u);
    EXPECT_EQ(o[6]["flowsets"][1]["records"][1][0].u64(), 8u);
}

// The real program: a listening line in JSON, one line per datagram with the kernel's arrival
// time, and a signal that lets the datagram in hand finish before the run ends.
TEST(FlowprintJsonProgram, PrintsJsonLinesOfDatagramsReceivedLive) {
    const std::vector<Bytes> datagrams = tallyx::test::flowprint::everyVersionAndScheme();
    for (const bool ack : {false, true}) {
        SCOPED_TRACE(ack ? "-a -j" : "-j");
        std::vector<std::string> args{"-j"};
        if (ack) {
            args.push_back("-a");
        }
        auto r = tallyx::test::startReceiver("flowprint", args, "{\"listening\":");
        const auto before = std::chrono::system_clock::now();
        tallyx::test::UdpSocket sender;
        for (const Bytes& d : datagrams) {
            sender.sendTo(r.port, d);
        }
        ASSERT_TRUE(r.child->waitForOut("\"version\":9")) << r.child->out();
        const auto after = std::chrono::system_clock::now();
        r.child->signal(SIGTERM);
        const auto res = r.child->wait();
        EXPECT_EQ(res.status, 15);
        EXPECT_EQ(res.err, "Received signal 15\nexiting\n");
        const std::vector<JsonValue> o = tallyx::test::parseJsonLines(res.out);
        ASSERT_EQ(o.size(), datagrams.size() + 1);
        EXPECT_EQ(o[0].names(), Names{"listening"});
        EXPECT_EQ(o[0]["listening"].u64(), r.port);
        const auto ns = [](auto t) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
                .count();
        };
        for (std::size_t i = 1; i < o.size(); ++i) {
            EXPECT_EQ(o[i]["exporter"].str(), "127.0.0.1");
            EXPECT_EQ(o[i]["port"].u64(), sender.port());
            // The kernel's clock may run a little behind the one read here.
            EXPECT_GE(o[i]["time_ns"].i64(), ns(before) - 10'000'000);
            EXPECT_LE(o[i]["time_ns"].i64(), ns(after) + 10'000'000);
            EXPECT_EQ(o[i]["version"].u64(), static_cast<std::uint64_t>(datagrams[i - 1][1]));
            if (ack) {
                EXPECT_EQ(o[i].names(), (Names{"exporter", "port", "time_ns", "version"}));
            }
        }
        if (!ack) {
            EXPECT_EQ(o.back()["flowsets"].items.size(), 5u);
        }
    }
}

namespace frames = tallyx::capture::test;

// From a capture: the capture's times and source addresses, an IPv6 exporter among them, and with
// -L the report as JSON objects after the datagrams, at the end of the file.
TEST(FlowprintJsonProgram, PrintsACaptureWithItsTimesAndTheSequenceReport) {
    frames::Ipv4Packet v4;
    v4.source = {192, 0, 2, 7};
    frames::Ipv6Packet v6;  // from 2001:db8::1
    const auto v5 = [](std::uint32_t sequence) {
        return ClassicBuilder(5, 2).header(Field::flow_sequence, sequence).bytes();
    };
    const std::vector<frames::CapturedFrame> captured = {
        {frames::ethernet(0x0800, v4(frames::udp(2055, 9991, v5(0)))), 1'000'000'000'000'000'001},
        {frames::ethernet(0x86dd, v6(frames::udp(2056, 9991, v5(0)))), 1'000'000'000'000'000'002},
        {frames::ethernet(0x0800, v4(frames::udp(2055, 9991, v5(4)))), 1'000'000'000'000'000'003},
    };
    const tallyx::test::TempDir dir;
    const std::string path = dir.file("in.pcap");
    frames::writePcap(path, DLT_EN10MB, captured);
    const auto res =
        tallyx::test::run({tallyx::test::binPath("flowprint"), "-a", "-j", "-L", "-r", path});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    const std::vector<JsonValue> o = tallyx::test::parseJsonLines(res.out);
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0]["exporter"].str(), "192.0.2.7");
    EXPECT_EQ(o[0]["port"].u64(), 2055u);
    EXPECT_EQ(o[0]["time_ns"].u64(), 1'000'000'000'000'000'001u);
    EXPECT_EQ(o[1]["exporter"].str(), "2001:db8::1");
    EXPECT_EQ(o[1]["time_ns"].u64(), 1'000'000'000'000'000'002u);
    EXPECT_EQ(o[3]["sequence"]["exporter"].str(), "192.0.2.7");
    EXPECT_EQ(o[3]["sequence"]["lost_records"].u64(), 2u);
    EXPECT_EQ(o[4]["sequence"]["exporter"].str(), "2001:db8::1");
    EXPECT_EQ(o[4]["sequence"]["datagrams"].u64(), 1u);
}

}  // namespace
