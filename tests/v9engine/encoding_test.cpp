// Template records, data records, flowsets and the packet size limit, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace tallyx::pktsynth {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes encoded(const T& object) {
    ByteStream s;
    object.getBytes(s);
    return Bytes(s.bytes().begin(), s.bytes().end());
}

DataTemplate dataTemplate(std::uint16_t id, std::vector<TemplateBase::TypeLength> fields) {
    DataTemplate t(id);
    t.dataFields = std::move(fields);
    return t;
}

OptionTemplate optionTemplate(std::uint16_t id, std::vector<TemplateBase::TypeLength> scopes,
                              std::vector<TemplateBase::TypeLength> options) {
    OptionTemplate t(id);
    t.scopeFields = std::move(scopes);
    t.optionFields = std::move(options);
    return t;
}

using Encoding = EngineTest;

TEST_F(Encoding, TemplatesWriteTheirRecordsAndRecordSizes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint16_t bytesPerFlow;
        Bytes expected;
        std::uint16_t expectedBytesPerFlow;
    };
    const DataTemplate t256 = dataTemplate(256, {{1, 4}, {2, 4}, {8, 4}, {12, 4}});
    const OptionTemplate t513 = optionTemplate(513, {{1, 0}, {2, 2}}, {{40, 4}, {41, 4}, {42, 4}});
    const DataTemplate oneByte = dataTemplate(300, {{7, 1}});
    const OptionTemplate onlyEmptyScope = optionTemplate(0x1234, {{5, 0}}, {{6, 3}, {7, 8}});
    const Case cases[] = {
        {"help template 256",
         encoded(t256),
         t256.bytesPerFlow(),
         {0x01, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x04, 0x00, 0x02,
          0x00, 0x04, 0x00, 0x08, 0x00, 0x04, 0x00, 0x0c, 0x00, 0x04},
         16},
        {"help option template 513",
         encoded(t513),
         t513.bytesPerFlow(),
         {0x02, 0x01, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
          0x02, 0x00, 0x28, 0x00, 0x04, 0x00, 0x29, 0x00, 0x04, 0x00, 0x2a, 0x00, 0x04},
         14},
        {"one field of one byte",
         encoded(oneByte),
         oneByte.bytesPerFlow(),
         {0x01, 0x2c, 0x00, 0x01, 0x00, 0x07, 0x00, 0x01},
         1},
        {"only scope has length 0",
         encoded(onlyEmptyScope),
         onlyEmptyScope.bytesPerFlow(),
         {0x12, 0x34, 0x00, 0x04, 0x00, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x03, 0x00,
          0x07, 0x00, 0x08},
         11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, c.expected);
        EXPECT_EQ(c.bytesPerFlow, c.expectedBytesPerFlow);
    }
}

TEST_F(Encoding, TemplatesAndSpecifiersCompareByIdAndTypeOnly) {
    EXPECT_EQ(TemplateBase::TypeLength(8, 4), TemplateBase::TypeLength(8, 2));
    EXPECT_NE(TemplateBase::TypeLength(8, 4), TemplateBase::TypeLength(9, 4));
    EXPECT_EQ(dataTemplate(256, {{1, 4}}), dataTemplate(256, {{2, 2}, {3, 3}}));
    EXPECT_NE(dataTemplate(256, {{1, 4}}), dataTemplate(257, {{1, 4}}));
    const DataTemplate original = dataTemplate(256, {{1, 4}});
    DataTemplate copy = original;
    copy.dataFields.emplace_back(2, 2);
    EXPECT_EQ(original.dataFields.size(), 1u);
}

TEST_F(Encoding, RecordsCarryTheCounterInEveryFieldAtItsWidth) {
    const DataTemplate t257 =
        dataTemplate(257, {{1, 4}, {2, 4}, {5, 1}, {7, 2}, {8, 4}, {10, 2}, {11, 2}, {12, 4}});
    const OptionTemplate t512 = optionTemplate(512, {{2, 2}, {3, 4}}, {{34, 4}, {35, 1}});
    const DataTemplate wide = dataTemplate(300, {{1, 8}, {2, 5}, {3, 2}, {4, 3}});
    struct Case {
        const char* name;
        Bytes bytes;
        Bytes expected;
    };
    const auto record = [](auto generator, std::uint64_t counter) {
        generator.counter = counter;
        return encoded(generator);
    };
    const Case cases[] = {
        {"help template 257 at 300",
         record(V9Data(&t257), 300),
         {0x00, 0x00, 0x01, 0x2c, 0x00, 0x00, 0x01, 0x2c, 0x2c, 0x01, 0x2c, 0x00,
          0x00, 0x01, 0x2c, 0x01, 0x2c, 0x01, 0x2c, 0x00, 0x00, 0x01, 0x2c}},
        {"help option template 512 at 1",
         record(OptionData(&t512), 1),
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}},
        {"8, 5, 2 and 3 bytes at 1",
         record(V9Data(&wide), 1),
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}},
        {"8, 5, 2 and 3 bytes at 250000",
         record(V9Data(&wide), 250000),
         {0, 0, 0, 0, 0, 0x03, 0xd0, 0x90, 0, 0, 0x03, 0xd0, 0x90, 0xd0, 0x90, 0x03, 0xd0, 0x90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, c.expected);
    }
}

TEST_F(Encoding, CountersRunUpToTheUniqueRecordCountAndStartAgainAtOne) {
    const DataTemplate t = dataTemplate(256, {{1, 4}});
    struct Case {
        std::uint32_t unique;
        std::uint64_t start;
        std::vector<std::uint64_t> values;  // the counter before each increment
    };
    const Case cases[] = {
        {3, 1, {1, 2, 3, 1, 2, 3, 1}},
        {1, 1, {1, 1, 1}},
        {250000, 249999, {249999, 250000, 1, 2}},
        {5, 9, {9, 1, 2}},  // above the limit (the limit was lowered): back to 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unique);
        V9Data generator(&t);
        generator.counter = c.start;
        for (std::uint64_t expected : c.values) {
            EXPECT_EQ(generator.counter, expected);
            generator.increment(c.unique);
        }
    }
}

TEST_F(Encoding, FieldsLongerThanEightBytesStopThePacketThatHoldsThem) {
    const DataTemplate t = dataTemplate(256, {{1, 4}, {2, 9}});
    ByteStream s;
    V9Data(&t).getBytes(s);
    EXPECT_EQ(s.refusedFieldLength(), 9);
    EXPECT_EQ(Bytes(s.bytes().begin(), s.bytes().end()), (Bytes{0, 0, 0, 1}));

    g().dataTemplates.push_back(t);
    g().v9DataRecords.emplace_back(&g().dataTemplates.back());
    ASSERT_TRUE(g().setupV9(CapturedFile().file()).done());
    CapturedFile file;
    const Outcome o = g().sendPak_v9(-1, file.file());
    EXPECT_EQ(o.text(), "unexpected data field length: 9");
    EXPECT_TRUE(file.bytes().empty());
}

TEST_F(Encoding, FlowsetsPadToAMultipleOfFour) {
    const DataTemplate oneByte = dataTemplate(300, {{1, 1}});
    struct Case {
        const char* name;
        int records;
        Bytes expected;
    };
    const Case cases[] = {
        {"no items: the header alone", 0, {0x01, 0x2c, 0x00, 0x04}},
        {"5 bytes get 3 zeros", 1, {0x01, 0x2c, 0x00, 0x08, 0x01, 0, 0, 0}},
        {"6 bytes get 2 zeros", 2, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0, 0}},
        {"7 bytes get 1 zero", 3, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0x03, 0}},
        {"8 bytes get none", 4, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V9DataFlowSet fs(300);
        V9Data generator(&oneByte);
        for (int i = 0; i < c.records; ++i) {
            fs << generator;
            generator.increment(kDefaultUniqueRecordCount);  // the record was captured when added
        }
        EXPECT_EQ(fs.itemCount(), static_cast<std::size_t>(c.records));
        Bytes twice = c.expected;
        twice.insert(twice.end(), c.expected.begin(), c.expected.end());
        ByteStream s;
        fs.getBytes(s);
        fs.getBytes(s);
        EXPECT_EQ(Bytes(s.bytes().begin(), s.bytes().end()), twice);
    }
}

TEST_F(Encoding, OptionTemplateFlowsetsOfOneScopeAndOneFieldArePaddedToTwenty) {
    OptionTemplateFlowSet fs;
    fs << optionTemplate(300, {{1, 4}}, {{2, 4}});
    ByteStream s;
    fs.getBytes(s);
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(Bytes(s.bytes().begin(), s.bytes().begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x14}));
    EXPECT_EQ(Bytes(s.bytes().end() - 2, s.bytes().end()), (Bytes{0, 0}));
}

// A data flowset whose body is bodyBytes bytes before padding: one record for each of as many
// templates of up to 100 one-byte fields as it takes.
struct SizedFlowset {
    explicit SizedFlowset(std::size_t bodyBytes) : flowset(400) {
        while (bodyBytes > 0) {
            const std::size_t fields = std::min<std::size_t>(bodyBytes, 100);
            templates.push_back(dataTemplate(400, std::vector<TemplateBase::TypeLength>(
                                                      fields, TemplateBase::TypeLength(1, 1))));
            bodyBytes -= fields;
        }
        for (const DataTemplate& t : templates) {
            flowset << V9Data(&t);
        }
    }
    std::deque<DataTemplate> templates;
    V9DataFlowSet flowset;
};

TEST_F(Encoding, PacketsTakeFlowsetsUpToExactly1472Bytes) {
    // 20 header bytes and a flowset of 4 + 1448 bytes fill the packet exactly.
    SizedFlowset full(1448);
    V9Packet packet;
    EXPECT_EQ(packet.size(), 20u);
    EXPECT_EQ(packet.capacity(), 1452);
    packet << full.flowset;
    EXPECT_EQ(packet.size(), 1472u);
    EXPECT_EQ(packet.capacity(), 0);

    SizedFlowset empty(0);
    EXPECT_FALSE(packet.add(empty.flowset));
    EXPECT_EQ(packet.size(), 1472u);
    EXPECT_EQ(packet.flowSetCount(), 1u);

    SizedFlowset oneMore(1449);  // padded to 1456: 4 bytes too many
    V9Packet tooLarge;
    tooLarge << oneMore.flowset << empty.flowset;
    EXPECT_EQ(tooLarge.flowSetCount(), 0u);  // stopped at the first, it took nothing more
    EXPECT_EQ(tooLarge.status().text(), "internal error, v9 packet capacity exceeded");
    CapturedFile file;
    EXPECT_EQ(tooLarge.send(-1, file.file(), {}, kUnsetDestination).text(),
              "internal error, v9 packet capacity exceeded");
    EXPECT_TRUE(file.bytes().empty());
}

TEST_F(Encoding, RecordsComeOutTheSameWhereverTheyFallInTheStream) {
    // Every length from 0 to 8, written record after record past the room of one packet (where
    // the stream moves to the heap), for counters whose bytes all differ.
    const OptionTemplate t = optionTemplate(300, {{1, 0}, {2, 8}, {3, 1}},
                                            {{4, 3}, {5, 2}, {6, 7}, {7, 5}, {8, 4}, {9, 6}});
    const std::vector<TemplateBase::TypeLength> all = {{1, 0}, {2, 8}, {3, 1}, {4, 3}, {5, 2},
                                                       {6, 7}, {7, 5}, {8, 4}, {9, 6}};
    OptionData generator(&t);
    ByteStream stream;
    stream.put16(0xabcd);  // records need not start at the beginning
    Bytes expected = {0xab, 0xcd};
    for (std::uint64_t i = 0; i < 100; ++i) {
        generator.counter = 0x1122334455667788 + i * 0x0101010101010101;
        generator.getBytes(stream);
        for (const TemplateBase::TypeLength& f : all) {
            for (int byte = f.length - 1; byte >= 0; --byte) {
                expected.push_back(static_cast<std::uint8_t>(generator.counter >> (8 * byte)));
            }
        }
    }
    ASSERT_EQ(stream.size(), 2 + 100 * 36u);
    EXPECT_EQ(Bytes(stream.bytes().begin(), stream.bytes().end()), expected);
}

}  // namespace
}  // namespace tallyx::pktsynth
