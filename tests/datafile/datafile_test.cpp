// Record sizes of every version and scheme, the record writers and the bounded datafile reader.
#include "tallyx/datafile.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::datafile {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ClassicBuilder;
using test::concat;
using test::fixedRecord;
using test::MemoryFile;
using test::v9Record;

// What a function writes to a stream, collected in memory.
template <typename Fn>
Bytes written(Fn fn) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    fn(f);
    // Closing the memory stream sets buf and len to the final contents, so the copy must follow
    // it.
    std::fclose(f);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// A datagram of `size` bytes of one fill value behind a version field.
Bytes datagram(std::uint16_t version, std::size_t size, std::uint8_t fill) {
    Bytes d(size, fill);
    // The version takes the first two bytes, big-endian, over the fill.
    putBe16(d.data(), version);
    return d;
}

// What the writer makes of a version 9 datagram.
Bytes writtenV9(const Bytes& d) {
    // A failed ASSERT_TRUE returns only from the lambda, but the test is still marked failed.
    return written([&](std::FILE* f) { ASSERT_TRUE(writeV9Record(f, d)); });
}

TEST(DatafileRecordSize, IsAFullDatagramOfTheVersionOrScheme) {
    std::vector<test::RecordSize> cases(std::begin(test::kRecordSizes),
                                        std::end(test::kRecordSizes));
    // no fixed size
    cases.insert(
        cases.end(),
        {{8, 0, 0}, {8, 15, 0}, {8, 255, 0}, {9, 0, 0}, {0, 0, 0}, {6, 0, 0}, {0x0100, 0, 0}});
    for (const test::RecordSize& c : cases) {
        EXPECT_EQ(fixedRecordSize(c.version, c.scheme), c.size)
            << "version " << c.version << " scheme " << int{c.scheme};
    }
    // The scheme matters only to version 8.
    EXPECT_EQ(fixedRecordSize(5, 7), 1464u);
}

TEST(DatafileWriter, FixedRecordIsTheDatagramThenZeroFiller) {
    // A version 5 datagram of 10 records (504 bytes) becomes a 1464-byte record.
    ClassicBuilder b(5, 10);
    b.each(classic::Field::dPkts, 0xFFFFFFFF);
    const Bytes& d = b.bytes();
    ASSERT_EQ(d.size(), 504u);
    const Bytes rec = written([&](std::FILE* f) { ASSERT_TRUE(writeFixedRecord(f, d, 1464)); });
    ASSERT_EQ(rec.size(), 1464u);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 504), d);
    // 504 datagram bytes plus 960 zero bytes make 1464.
    EXPECT_EQ(Bytes(rec.begin() + 504, rec.end()), Bytes(960, 0));
}

TEST(DatafileWriter, FixedRecordKeepsOnlyTheRecordSizeOfALongerDatagram) {
    const Bytes d = datagram(1, 1400, 0x5A);
    const Bytes rec = written([&](std::FILE* f) { ASSERT_TRUE(writeFixedRecord(f, d, 1168)); });
    // The 1400-byte datagram is cut to its first 1168 bytes; nothing is added.
    EXPECT_EQ(rec, Bytes(d.begin(), d.begin() + 1168));
}

TEST(DatafileWriter, Version9RecordIsTheTrueLengthThenTheWholeDatagram) {
    struct Case {
        std::size_t size;
        Bytes prefix;
    };
    // Each prefix is the datagram size as a four-byte big-endian number, e.g. 300 is 0x012C and
    // 65507 is 0x0000FFE3.
    const Case cases[] = {
        {300, {0x00, 0x00, 0x01, 0x2C}},  // the worked case
        {1472, {0x00, 0x00, 0x05, 0xC0}},
        {4000, {0x00, 0x00, 0x0F, 0xA0}},
        {65507, {0x00, 0x00, 0xFF, 0xE3}},
    };
    for (const Case& c : cases) {
        const Bytes d = datagram(9, c.size, 0xC3);
        const Bytes rec = writtenV9(d);
        ASSERT_EQ(rec.size(), 4 + c.size) << c.size;
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), c.prefix) << c.size;
        EXPECT_EQ(Bytes(rec.begin() + 4, rec.end()), d) << c.size;
    }
}

TEST(DatafileWriter, RefusesADatagramNoUdpDatagramCanBe) {
    const Bytes d = datagram(9, kMaxV9Datagram + 1, 0);
    const Bytes rec = written([&](std::FILE* f) { EXPECT_FALSE(writeV9Record(f, d)); });
    // A refused datagram writes nothing at all, not even its length prefix.
    EXPECT_TRUE(rec.empty());
}

TEST(DatafileWriter, ReportsAFailedWrite) {
    // Every write to /dev/full fails; switching off buffering makes the record writers' own writes
    // fail instead of a later flush.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(writeFixedRecord(full, datagram(5, 100, 0), 1464));
    EXPECT_FALSE(writeV9Record(full, datagram(9, 100, 0)));
    std::fclose(full);
}

// The status expected from one call to next, and the record to compare when there is one.
struct Step {
    ReadStatus status;
    Bytes record;  // for record and cut
};

struct ReadCase {
    std::string name;
    Bytes file;
    bool version9;
    std::vector<Step> steps;
};

// The names must follow the order of ReadStatus's enumerators, since the status is used as an
// index; a failure then prints names instead of numbers.
std::string statusName(ReadStatus s) {
    const char* names[] = {"record",         "end",           "cut",      "shortHead", "readError",
                           "unknownVersion", "unknownScheme", "badLength"};
    return names[static_cast<int>(s)];
}

std::vector<ReadCase> readCases() {
    const Bytes v5a = fixedRecord(ClassicBuilder(5, 30).each(classic::Field::dPkts, 1), 1464);
    const Bytes v5b = fixedRecord(ClassicBuilder(5, 2).each(classic::Field::dPkts, 7), 1464);
    Bytes v5cut(v5b.begin(), v5b.begin() + 100);
    // A cut fixed record is read back with zeros up to the full 1464 bytes.
    Bytes v5cutRead = v5cut;
    v5cutRead.resize(1464, 0);
    const Bytes v8 = fixedRecord(ClassicBuilder(8, 45, 6).each(classic::Field::dPkts, 3), 1468);
    const Bytes v8as = fixedRecord(ClassicBuilder(8, 2, 1), 1456);
    // The 1456-byte record of scheme 1 is read at the 1468 bytes set by the file's first record,
    // so it ends cut and zero-filled.
    Bytes v8asRead = v8as;
    v8asRead.resize(1468, 0);
    const Bytes big = datagram(9, 1500, 0x11), small = datagram(9, 20, 0x22);
    const Bytes mid = datagram(9, 300, 0x33);
    Bytes midCut = mid;
    // Dropping 50 bytes of the 300-byte record keeps its first 250; the reader zero-fills the
    // rest.
    std::fill(midCut.begin() + 250, midCut.end(), 0);
    const Bytes v9mid = v9Record(mid);
    const Bytes largest = datagram(9, 65507, 0x44);  // the largest UDP payload over IPv4
    using S = ReadStatus;
    // A repeated step shows the reader keeps giving the same status after an end, a cut or a
    // refusal. A version 9 file read as fixed-size shows version 0 because the first bytes of a
    // 300-byte length prefix are zero. v9Record's second argument sets the prefix apart from the
    // bytes present, so 300 with one byte present is shortHead, 1 is too short for a version, and
    // 65508 is refused even when every byte is there.
    return {
        {"whole fixed records then the end",
         concat({v5a, v5b}),
         false,
         {{S::record, v5a}, {S::record, v5b}, {S::end, {}}, {S::end, {}}}},
        {"a partial last fixed record is cut",
         concat({v5a, v5cut}),
         false,
         {{S::record, v5a}, {S::cut, v5cutRead}, {S::cut, {}}}},
        {"a first record shorter than its size is cut and zero-filled",
         v5cut,
         false,
         {{S::cut, v5cutRead}}},
        {"version 8 takes the size of its first record's scheme",
         concat({v8, v8, v8as}),
         false,
         {{S::record, v8}, {S::record, v8}, {S::cut, v8asRead}}},
        {"an empty fixed file", {}, false, {{S::end, {}}}},
        {"an empty version 9 file", {}, true, {{S::end, {}}}},
        {"one byte cannot hold a version", {0x00}, false, {{S::shortHead, {}}}},
        {"a version 8 file that ends before its scheme",
         Bytes(v8.begin(), v8.begin() + 22),
         false,
         {{S::shortHead, {}}}},
        {"version 8 with scheme 0",
         fixedRecord(ClassicBuilder(8, 0, 0), 1468),
         false,
         {{S::unknownScheme, {}}, {S::unknownScheme, {}}}},
        {"version 8 with scheme 15",
         fixedRecord(ClassicBuilder(8, 0, 15), 1468),
         false,
         {{S::unknownScheme, {}}}},
        {"a version 9 file read as fixed-size shows version 0",
         v9mid,
         false,
         {{S::unknownVersion, {}}}},
        {"version 9 without its length prefix",
         datagram(9, 1468, 0),
         false,
         {{S::unknownVersion, {}}}},
        {"unknown version 6", datagram(6, 1468, 0), false, {{S::unknownVersion, {}}}},
        {"version 9 records of their own lengths, longer than 1472 too",
         concat({v9Record(big), v9Record(small), v9mid}),
         true,
         {{S::record, big}, {S::record, small}, {S::record, mid}, {S::end, {}}}},
        {"a cut last version 9 record",
         concat({v9Record(big), Bytes(v9mid.begin(), v9mid.end() - 50)}),
         true,
         {{S::record, big}, {S::cut, midCut}}},
        {"a partial length after a record",
         concat({v9Record(big), Bytes{0, 0}}),
         true,
         {{S::record, big}, {S::cut, {}}}},
        {"a first record that ends inside its length", {0, 0, 1}, true, {{S::shortHead, {}}}},
        {"a first record that ends before its version",
         v9Record({0x00}, 300),
         true,
         {{S::shortHead, {}}}},
        {"a cut first version 9 record",
         Bytes(v9mid.begin(), v9mid.end() - 50),
         true,
         {{S::cut, midCut}}},
        {"a length beyond any datagram",
         v9Record(datagram(9, 100, 0), 65508),
         true,
         {{S::badLength, {}}, {S::badLength, {}}}},
        {"a record of the largest length, then another",
         concat({v9Record(largest), v9mid}),
         true,
         {{S::record, largest}, {S::record, mid}, {S::end, {}}}},
        {"one byte over the largest length, every byte there",
         v9Record(datagram(9, 65508, 0x55)),
         true,
         {{S::badLength, {}}}},
        {"a length too short for a version", v9Record({0x00}, 1), true, {{S::badLength, {}}}},
        {"a bad length after good records",
         concat({v9mid, v9Record({}, 0xFFFFFFFF)}),
         true,
         {{S::record, mid}, {S::badLength, {}}}},
        {"a length-prefixed file of another version",
         concat({v9Record(datagram(5, 1464, 0))}),
         true,
         {{S::unknownVersion, {}}}},
    };
}

TEST(DatafileReader, YieldsWholeRecordsAndNamesWhereItStopped) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        MemoryFile file(c.file);
        ASSERT_NE(file.get(), nullptr);
        Reader reader(file.get(), c.version9);
        // Seven bytes of 0xEE show that next replaces the record's contents rather than appending
        // to them or leaving them in place.
        std::vector<std::uint8_t> record(7, 0xEE);  // leftovers must not survive
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const ReadStatus s = reader.next(record);
            EXPECT_EQ(statusName(s), statusName(c.steps[i].status));
            // A cut step with no expected record is not compared.
            if (s == ReadStatus::record || (s == ReadStatus::cut && !c.steps[i].record.empty())) {
                EXPECT_EQ(record, c.steps[i].record);
            }
        }
    }
}

TEST(DatafileReader, KnowsTheShapeOfTheFileFromItsFirstRecord) {
    const Bytes v8 = fixedRecord(ClassicBuilder(8, 35, 14), 1428);
    MemoryFile f8(concat({v8, v8}));
    Reader r8(f8.get(), false);
    // Before the first read, the reader knows nothing of the file.
    EXPECT_FALSE(r8.shapeKnown());
    std::vector<std::uint8_t> record;
    ASSERT_EQ(r8.next(record), ReadStatus::record);
    EXPECT_TRUE(r8.shapeKnown());
    EXPECT_EQ(r8.version(), 8);
    EXPECT_EQ(r8.scheme(), 14);
    // Version, scheme and size all come from the first record: scheme 14, 1428 bytes.
    EXPECT_EQ(r8.recordSize(), 1428u);

    MemoryFile f9(v9Record({}, 70000));
    Reader r9(f9.get(), true);
    ASSERT_EQ(r9.next(record), ReadStatus::badLength);
    // The refused length stays readable even though the shape never became known.
    EXPECT_EQ(r9.lastLength(), 70000u);
    EXPECT_FALSE(r9.shapeKnown());
}

TEST(DatafileReader, ReportsASystemReadErrorAsSuch) {
    test::TempDir dir;
    // Opening a folder for reading works; reading from it fails.
    std::FILE* f = std::fopen(dir.path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (bool version9 : {false, true}) {
        // rewind also clears the stream's error flag, so the second reader meets a fresh read
        // failure rather than the first one's leftover error.
        std::rewind(f);
        Reader reader(f, version9);
        std::vector<std::uint8_t> record;
        EXPECT_EQ(reader.next(record), ReadStatus::readError) << version9;
    }
    std::fclose(f);
}

}  // namespace
}  // namespace tallyx::datafile
