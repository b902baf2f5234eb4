// Template records, data records written in place, flowset padding and the packet size limit,
// byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "pktsynth/v9/flowsets.hpp"

namespace tallyx::pktsynth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::vector<TemplateBase::TypeLength>;

template <typename T>
Bytes encoded(const T& object) {
    ByteStream s;
    object.getBytes(s);
    return Bytes(s.bytes().begin(), s.bytes().end());
}

DataTemplate dataTemplate(std::uint16_t id, Fields fields) {
    DataTemplate t(id);
    t.dataFields = std::move(fields);
    return t;
}

OptionTemplate optionTemplate(std::uint16_t id, Fields scopes, Fields options) {
    OptionTemplate t(id);
    t.scopeFields = std::move(scopes);
    t.optionFields = std::move(options);
    return t;
}

// A packet in a buffer of its own, every byte 0xee before the packet writes it, so that a byte
// the packet reads before writing shows.
struct Packet {
    Packet() { buffer.fill(0xee); }
    Bytes bytes() {
        const auto p = packet.finish({});
        return Bytes(p.begin(), p.end());
    }
    // The packet's bytes after its header.
    Bytes flowsets() {
        const Bytes all = bytes();
        return Bytes(all.begin() + v9::kHeaderSize, all.end());
    }

    std::array<std::uint8_t, v9::kMaxPacket> buffer;
    V9Packet packet{buffer};
};

// What a data flowset of the given records looks like, built apart from the engine: for each
// record, every field carries the record's counter, as wide as the field; the counter runs on
// with the cycle; zero padding to a multiple of 4.
Bytes expectedFlowset(std::uint16_t id, const Fields& first, const Fields& second,
                      std::uint64_t counter, std::int32_t records, std::uint32_t unique) {
    Bytes body;
    for (std::int32_t r = 0; r < records; ++r) {
        for (const Fields* fields : {&first, &second}) {
            for (const TemplateBase::TypeLength& f : *fields) {
                for (int byte = f.length - 1; byte >= 0; --byte) {
                    body.push_back(static_cast<std::uint8_t>(counter >> (8 * byte)));
                }
            }
        }
        counter = counter >= unique ? 1 : counter + 1;
    }
    Bytes out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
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
    // One record of the generator at the counter, without the flowset around it.
    const auto record = [](auto generator, std::uint64_t counter) {
        generator.counter = counter;
        Packet p;
        p.packet.addRecords(generator, 1, kDefaultUniqueRecordCount);
        const Bytes flowset = p.flowsets();
        return Bytes(flowset.begin() + 4, flowset.end());
    };
    const Case cases[] = {
        {"help template 257 at 300",
         record(V9Data(&t257), 300),
         {0x00, 0x00, 0x01, 0x2c, 0x00, 0x00, 0x01, 0x2c, 0x2c, 0x01, 0x2c, 0x00,
          0x00, 0x01, 0x2c, 0x01, 0x2c, 0x01, 0x2c, 0x00, 0x00, 0x01, 0x2c, 0x00}},
        {"help option template 512 at 1",
         record(OptionData(&t512), 1),
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}},
        {"8, 5, 2 and 3 bytes at 1", record(V9Data(&wide), 1), {0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                                                0, 0, 1, 0, 1, 0, 0, 1, 0, 0}},
        {"8, 5, 2 and 3 bytes at 250000",
         record(V9Data(&wide), 250000),
         {0,    0,    0,    0,    0,    0x03, 0xd0, 0x90, 0, 0,
          0x03, 0xd0, 0x90, 0xd0, 0x90, 0x03, 0xd0, 0x90, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, c.expected);  // the record, then the flowset's padding
    }
}

TEST_F(Encoding, CountersRunUpToTheUniqueRecordCountAndStartAgainAtOne) {
    struct Case {
        std::uint32_t unique;
        std::uint64_t start;
        std::vector<std::uint64_t> values;  // the counter before each step
    };
    const Case cases[] = {
        {3, 1, {1, 2, 3, 1, 2, 3, 1}},
        {1, 1, {1, 1, 1}},
        {250000, 249999, {249999, 250000, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unique);
        std::uint64_t counter = c.start;
        for (std::uint64_t expected : c.values) {
            EXPECT_EQ(counter, expected);
            counter = TemplateDataBase::increment(counter, c.unique);
        }
    }
}

TEST_F(Encoding, FieldsLongerThanEightBytesStopThePacketThatHoldsThem) {
    TemplateSet templates;
    templates.dataTemplates.push_back(dataTemplate(256, {{1, 4}, {2, 9}}));
    Engine e(templates);
    ASSERT_TRUE(e.engine.setupV9(CapturedFile().file()).done());
    Outcome o;
    EXPECT_TRUE(e.dataPacket(&o).empty());
    EXPECT_EQ(o.text(), "unexpected data field length: 9");
    EXPECT_EQ(e.v9PackageSequence, 0u);
}

TEST_F(Encoding, DataFlowsetsPadToAMultipleOfFour) {
    const DataTemplate oneByte = dataTemplate(300, {{1, 1}});
    struct Case {
        const char* name;
        int records;
        Bytes expected;
    };
    const Case cases[] = {
        {"no records: the header alone", 0, {0x01, 0x2c, 0x00, 0x04}},
        {"5 bytes get 3 zeros", 1, {0x01, 0x2c, 0x00, 0x08, 0x01, 0, 0, 0}},
        {"6 bytes get 2 zeros", 2, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0, 0}},
        {"7 bytes get 1 zero", 3, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0x03, 0}},
        {"8 bytes get none", 4, {0x01, 0x2c, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V9Data generator(&oneByte);
        Packet p;
        p.packet.addRecords(generator, c.records, kDefaultUniqueRecordCount);
        EXPECT_EQ(p.flowsets(), c.expected);
        EXPECT_EQ(generator.counter, static_cast<std::uint64_t>(c.records + 1));
    }
}

TEST_F(Encoding, OptionTemplateFlowsetsOfOneScopeAndOneFieldArePaddedToTwentyEveryTime) {
    OptionTemplateFlowSet fs;
    fs << optionTemplate(300, {{1, 4}}, {{2, 4}});
    ByteStream s;
    fs.getBytes(s);
    fs.getBytes(s);  // a flowset encoded twice gives the same bytes twice
    ASSERT_EQ(s.size(), 40u);
    const Bytes once(s.bytes().begin(), s.bytes().begin() + 20);
    EXPECT_EQ(Bytes(once.begin(), once.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x14}));
    EXPECT_EQ(Bytes(once.end() - 2, once.end()), (Bytes{0, 0}));
    EXPECT_EQ(Bytes(s.bytes().begin() + 20, s.bytes().end()), once);
}

TEST_F(Encoding, PacketsTakeFlowsetsUpToExactly1472Bytes) {
    const DataTemplate oneByte = dataTemplate(300, {{1, 1}});
    // 20 header bytes and a flowset of 4 + 1448 bytes fill the packet exactly.
    Packet full;
    EXPECT_EQ(full.packet.size(), 20u);
    EXPECT_EQ(full.packet.capacity(), 1452);
    V9Data records(&oneByte);
    full.packet.addRecords(records, 1448, kDefaultUniqueRecordCount);
    EXPECT_EQ(full.packet.size(), 1472u);
    EXPECT_EQ(full.packet.capacity(), 0);
    EXPECT_TRUE(full.packet.status().done());
    // Even an empty flowset no longer fits.
    full.packet.addEncoded(Bytes{0x01, 0x2c, 0x00, 0x04});
    EXPECT_EQ(full.packet.size(), 1472u);
    EXPECT_EQ(full.packet.status().text(), "internal error, v9 packet capacity exceeded");

    // 1449 records are padded to 1456: 4 bytes too many. The packet stops there, takes nothing
    // more, and the generator moves on as if the records had been written.
    Packet tooLarge;
    V9Data more(&oneByte);
    tooLarge.packet.addRecords(more, 1449, kDefaultUniqueRecordCount);
    tooLarge.packet.addEncoded(Bytes{0x01, 0x2c, 0x00, 0x04});
    EXPECT_EQ(tooLarge.packet.size(), 20u);
    EXPECT_EQ(more.counter, 1450u);
    EXPECT_EQ(tooLarge.packet.status().text(), "internal error, v9 packet capacity exceeded");
}

TEST_F(Encoding, RecordsWrittenInPlaceAreThoseOfTheCycleWhereverTheyFall) {
    // Records of one to four words with lengths 0 to 8 among them, and one longer than four words
    // with a scope part and an option part; the cycle closing inside the flowset, at its last
    // record, not at all, a step carrying out of the counter's lowest byte, counters whose bytes
    // all differ; and records at the start of a packet or ending it.
    const DataTemplate oneWord = dataTemplate(301, {{1, 1}});
    const DataTemplate twoWords = dataTemplate(302, {{1, 4}, {2, 1}, {3, 2}, {4, 4}});
    const DataTemplate threeWords = dataTemplate(303, {{1, 8}, {2, 0}, {3, 3}, {4, 8}, {5, 5}});
    const DataTemplate fourWords = dataTemplate(304, {{1, 8}, {2, 8}, {3, 8}, {4, 6}, {5, 2}});
    const OptionTemplate fiveWords = optionTemplate(
        300, {{1, 0}, {2, 8}, {3, 1}}, {{4, 3}, {5, 2}, {6, 7}, {7, 5}, {8, 4}, {9, 6}});
    struct Case {
        const char* name;
        std::uint32_t unique;
        std::uint64_t start;
        std::int32_t records;
        std::size_t before;  // bytes of a flowset in the packet ahead of the records
    };
    const Case cases[] = {
        {"cycle of one", 1, 1, 9, 0},
        {"cycle closes inside", 5, 3, 12, 0},
        {"cycle closes at the last record", 7, 1, 7, 0},
        {"cycle starts at its end", 7, 7, 3, 0},
        {"no closing, every byte of the counter different", 0xffffffff, 0x11223344, 20, 0},
        {"steps carry out of the lowest byte", 250000, 0x1fffa, 12, 0},
        {"no records", 5, 2, 0, 0},
        {"behind another flowset", 250000, 0x1fa, 5, 36},
        // The records end the packet: nothing is written past its 1472 bytes.
        {"records end the packet", 250000, 0x1fa, 8, 1472 - 20 - 4 - 4 - 8 * 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&](const char* shape, auto generator, const Fields& first,
                               const Fields& second) {
            SCOPED_TRACE(shape);
            Bytes ahead(c.before, 0x5a);
            Bytes expected = ahead;
            const Bytes records = expectedFlowset(generator.getTemplateId(), first, second, c.start,
                                                  c.records, c.unique);
            expected.insert(expected.end(), records.begin(), records.end());

            generator.counter = c.start;
            Packet p;
            if (c.before != 0) {
                p.packet.addEncoded(ahead);
            }
            p.packet.addRecords(generator, c.records, c.unique);
            const bool fits = v9::kHeaderSize + expected.size() <= v9::kMaxPacket;
            ASSERT_EQ(p.packet.status().done(), fits);
            std::uint64_t after = c.start;
            for (std::int32_t i = 0; i < c.records; ++i) {
                after = TemplateDataBase::increment(after, c.unique);
            }
            EXPECT_EQ(generator.counter, after);
            if (fits) {
                EXPECT_EQ(p.flowsets(), expected);
            }
        };
        check("one word", V9Data(&oneWord), oneWord.dataFields, {});
        check("two words", V9Data(&twoWords), twoWords.dataFields, {});
        check("three words", V9Data(&threeWords), threeWords.dataFields, {});
        check("four words", V9Data(&fourWords), fourWords.dataFields, {});
        check("five words", OptionData(&fiveWords), fiveWords.scopeFields, fiveWords.optionFields);
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
