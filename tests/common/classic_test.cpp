// The layouts, sizes, limits and scheme table of versions 1, 5, 7 and 8 against the datagrams
// written out beside the generator's tests, and the header checks of the decoder.
#include "tallyx/classic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/hex.hpp"

namespace tallyx::classic {
namespace {

using test::ClassicBuilder;
using F = Field;

// One datagram of each version and scheme is written out field by field in
// tests/generator/golden/, apart from the code and its tables: a title line ("# Version 8, scheme
// 8 FULLFLOW."), then "# header: <field names>" and "# records 1 to <count>: <field names>", each
// followed by lines of one hex group per field. The tables are checked against those files.
struct WrittenLayout {
    // The field names, in the order the file lists them.
    std::vector<std::string> names;
    std::vector<std::size_t> sizes;  // bytes of each field: its hex group's digits / 2
};

struct WrittenDatagram {
    std::string title;
    WrittenLayout header;
    WrittenLayout record;
    // Read from the "# records 1 to N" heading, so it is the largest record count the file shows.
    std::size_t count = 0;  // the last record's number
    std::vector<std::uint8_t> bytes;
};

// Splits on any run of whitespace. Empty input gives no words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> all;
    for (std::string w; in >> w;) {
        all.push_back(w);
    }
    return all;
}

WrittenDatagram readWritten(const std::string& name) {
    // TALLYX_SOURCE_DIR is a string literal joined to the rest at compile time, so the path does
    // not depend on where the tests run.
    const std::string path = TALLYX_SOURCE_DIR "/tests/generator/golden/" + name + ".hex";
    std::ifstream in(path);
    // An exception thrown inside a test is reported by gtest as a failure of that test.
    if (!in) {
        throw std::runtime_error("missing: " + path);
    }
    WrittenDatagram w;
    // The bytes come from readHexFile. The stream opened here is read only for the headings and
    // the first data line under each.
    w.bytes = test::readHexFile(path);
    WrittenLayout* pending = nullptr;  // the layout whose sizes the next data line gives
    for (std::string line; std::getline(in, line);) {
        // The first line of the file, whatever it holds, becomes the title.
        if (w.title.empty()) {
            w.title = line;
        } else if (line.rfind("# header:", 0) == 0) {
            w.header.names = words(line.substr(9));
            pending = &w.header;
        } else if (line.rfind("# records 1 to ", 0) == 0) {
            const std::size_t colon = line.find(':');
            // 15 is the length of "# records 1 to ", so for "# records 1 to 30: ..." the count is
            // 30.
            w.count = std::stoul(line.substr(15, colon - 15));
            w.record.names = words(line.substr(colon + 1));
            pending = &w.record;
        } else if (pending != nullptr && !line.empty() && line[0] != '#') {
            for (const std::string& group : words(line)) {
                // Two hex digits make one byte, so the group "0A0B" gives a size of 2.
                pending->sizes.push_back(group.size() / 2);
            }
            pending = nullptr;
        }
    }
    return w;
}

// Fields must lie back to back in the written order. Sizes 2, 2 and 4 require offsets 0, 2 and 4
// and a layout size of 8.
void expectLayoutIsWritten(const Layout& l, const WrittenLayout& w) {
    SCOPED_TRACE(std::string(l.name));
    ASSERT_EQ(w.names.size(), w.sizes.size());
    ASSERT_EQ(l.fields.size(), w.names.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < l.fields.size(); ++i) {
        const FieldSpec& s = l.fields[i];
        EXPECT_EQ(fieldName(s.field), w.names[i]) << "field " << i;
        EXPECT_EQ(s.offset, offset) << w.names[i];
        EXPECT_EQ(s.size, w.sizes[i]) << w.names[i];
        offset += w.sizes[i];
    }
    EXPECT_EQ(l.size, offset);
}

TEST(ClassicLayouts, VersionsAreTheOnesWrittenOut) {
    // Only the versions with a fixed record layout are read here. Version 8 is checked through its
    // schemes.
    for (unsigned version : {1u, 5u, 7u}) {
        SCOPED_TRACE(version);
        const std::string number = std::to_string(version);
        const WrittenDatagram w = readWritten(std::string("v").append(number));
        EXPECT_EQ(w.title, std::string("# Version ").append(number).append("."));
        const VersionInfo* v = versionInfo(version);
        ASSERT_NE(v, nullptr);
        expectLayoutIsWritten(*v->header, w.header);
        expectLayoutIsWritten(*v->record, w.record);
        EXPECT_EQ(v->maxCount, w.count);
        // The datagram with the largest count must be exactly as long as the written file.
        EXPECT_EQ(v->datagramBytes(), w.bytes.size());
        EXPECT_LE(v->datagramBytes(), kMaxDatagram);
    }
}

TEST(ClassicLayouts, SchemesAreTheOnesWrittenOut) {
    // Scheme codes must run without gaps from 1 to the table size, and each entry must carry its
    // own code.
    for (unsigned code = 1; code <= kSchemes.size(); ++code) {
        SCOPED_TRACE(code);
        const Scheme* s = scheme(code);
        ASSERT_NE(s, nullptr);
        const WrittenDatagram w = readWritten("v8_" + std::string(s->keyword));
        EXPECT_EQ(w.title, "# Version 8, scheme " + std::to_string(code) + " " +
                               std::string(s->keyword) + ".");
        EXPECT_EQ(s->code, code);
        expectLayoutIsWritten(kV8Header, w.header);
        expectLayoutIsWritten(*s->record, w.record);
        EXPECT_EQ(s->recordSize, s->record->size);
        EXPECT_EQ(s->maxCount, w.count);
        // Sent as the largest datagram; the bytes after the last record are zero.
        const std::size_t used = kV8Header.size + w.count * s->record->size;
        EXPECT_EQ(s->datagramBytes(), used);
        EXPECT_EQ(s->recordedSize(), used);
        ASSERT_EQ(w.bytes.size(), kMaxDatagram);
        EXPECT_EQ(std::count(w.bytes.begin() + static_cast<std::ptrdiff_t>(used), w.bytes.end(), 0),
                  static_cast<std::ptrdiff_t>(kMaxDatagram - used));
    }
    // Both 0 and codes past the table are refused.
    EXPECT_EQ(scheme(0), nullptr);
    EXPECT_EQ(scheme(15), nullptr);
    EXPECT_EQ(scheme(255), nullptr);
}

TEST(ClassicVersions, OnlyTheFixedRecordVersionsHaveSizesAndVersionEightsComeFromItsScheme) {
    const VersionInfo* v8 = versionInfo(8);
    ASSERT_NE(v8, nullptr);
    EXPECT_EQ(v8->header, &kV8Header);
    // Version 8 has no record size or count of its own, since they depend on the scheme.
    EXPECT_EQ(v8->recordSize(), 0);
    EXPECT_EQ(v8->maxCount, 0);
    EXPECT_EQ(v8->datagramBytes(), 0);
    for (unsigned other : {0u, 2u, 3u, 4u, 6u, 9u, 10u, 0xFFFFu}) {
        EXPECT_EQ(versionInfo(other), nullptr) << other;
    }
}

// Each version contributes its header, plus its record when it has a fixed one. Each scheme
// contributes its record.
std::vector<const Layout*> allLayouts() {
    std::vector<const Layout*> all;
    for (const VersionInfo& v : kVersions) {
        all.push_back(v.header);
        if (v.record != nullptr) {
            all.push_back(v.record);
        }
    }
    for (const Scheme& s : kSchemes) {
        all.push_back(s.record);
    }
    return all;
}

TEST(ClassicLayouts, WritersAndReadersMeetAtTheSameBytesInNetworkOrder) {
    for (const Layout* l : allLayouts()) {
        SCOPED_TRACE(std::string(l->name));
        std::vector<std::uint8_t> buf(l->size, 0);
        for (const FieldSpec& s : l->fields) {
            // A nonzero pattern for each field width, so a swapped byte order or a short write
            // would show.
            const std::uint32_t v = s.size == 1 ? 0xA5 : s.size == 2 ? 0xA1B2 : 0xA1B2C3D4;
            set(buf.data(), s, v);
            EXPECT_EQ(get(buf.data(), s), v);
            // The first byte of the field must hold the top byte of the value.
            EXPECT_EQ(buf[s.offset], s.size == 1 ? 0xA5 : 0xA1);  // most significant first
            set(buf.data(), s, 0);
        }
        // After each field is set and then zeroed, the whole buffer is zero again. So no set wrote
        // outside its own field.
        EXPECT_EQ(buf, std::vector<std::uint8_t>(l->size, 0));
    }
}

TEST(ClassicFields, SchemeEightPutsTheDestinationPortFirst) {
    // Version 8, one record, scheme 8.
    ClassicBuilder b(8, 1, 8);
    b.record(0, F::srcport, 1).record(0, F::dstport, 2);
    const std::uint8_t* rec = b.bytes().data() + kV8Header.size;
    // Record bytes 8 to 9 must hold the destination port (2), and bytes 10 to 11 the source port
    // (1).
    EXPECT_EQ(be16(rec + 8), 2);
    EXPECT_EQ(be16(rec + 10), 1);
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeStatus status;
    std::size_t recordsPresent;
    bool truncated;
};

TEST(ClassicDecode, ChecksVersionSchemeCountAndLength) {
    // cut(23) keeps 23 bytes of the 24-byte v5 header. 24 + 9 * 48 + 20 is the header, nine whole
    // 48-byte records and part of a tenth. A count above the limit still reports that count as
    // present, while an unknown scheme reports none.
    const DecodeCase cases[] = {
        {"empty", {}, DecodeStatus::shortHeader, 0, false},
        {"one byte", {0x00}, DecodeStatus::shortHeader, 0, false},
        {"v5 header cut by one byte", ClassicBuilder(5, 0).cut(23), DecodeStatus::shortHeader, 0,
         false},
        {"v1 full", ClassicBuilder(1, 24), DecodeStatus::ok, 24, false},
        {"v1 count 25", ClassicBuilder(1, 25), DecodeStatus::countAboveLimit, 25, false},
        {"v5 full", ClassicBuilder(5, 30), DecodeStatus::ok, 30, false},
        {"v5 count 0", ClassicBuilder(5, 0), DecodeStatus::ok, 0, false},
        {"v7 full", ClassicBuilder(7, 27), DecodeStatus::ok, 27, false},
        {"v7 count 28", ClassicBuilder(7, 28), DecodeStatus::countAboveLimit, 28, false},
        {"v5 says 10, carries 9 and a half", ClassicBuilder(5, 10).cut(24 + 9 * 48 + 20),
         DecodeStatus::ok, 9, true},
        {"v8 AS padded to 1468", ClassicBuilder(8, 51, 1).padTo(1468), DecodeStatus::ok, 51, false},
        {"v8 DESTONLY 45", ClassicBuilder(8, 45, 6), DecodeStatus::ok, 45, false},
        {"v8 SRCDST 36", ClassicBuilder(8, 36, 7), DecodeStatus::ok, 36, false},
        {"v8 PREPORTPROTOCOL 36", ClassicBuilder(8, 36, 14), DecodeStatus::countAboveLimit, 36,
         false},
        {"v8 SRCPREFIX 45 would fit but is above the limit", ClassicBuilder(8, 45, 3),
         DecodeStatus::countAboveLimit, 45, false},
        {"v8 scheme 0", ClassicBuilder(8, 3, 0), DecodeStatus::unknownScheme, 0, false},
        {"v8 scheme 15", ClassicBuilder(8, 3, 15), DecodeStatus::unknownScheme, 0, false},
        {"version 9", {0x00, 0x09, 0x00, 0x01}, DecodeStatus::unknownVersion, 0, false},
        {"version 2", {0x00, 0x02, 0x00, 0x01}, DecodeStatus::unknownVersion, 0, false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Datagram d = decode(c.bytes);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.recordsPresent(), c.recordsPresent);
        EXPECT_EQ(d.truncated(), c.truncated);
    }
}

TEST(ClassicDecode, ReadsRecordsFromTheCountAloneAndIgnoresTrailingBytes) {
    // each(dPkts, 100) gives record i the value 100 + i, so record 50 holds 150.
    ClassicBuilder b(8, 51, 1);
    b.each(F::dPkts, 100).padTo(kMaxDatagram);
    // kMaxDatagram is 1468 bytes.
    ASSERT_EQ(b.bytes().size(), 1468u);
    const Datagram d = decode(b.bytes());
    ASSERT_EQ(d.status, DecodeStatus::ok);
    EXPECT_EQ(d.scheme->keyword, "AS");
    // The builder writes 2 into the header's agg_version field.
    EXPECT_EQ(d.headerField(F::agg_version), 2u);
    EXPECT_EQ(d.recordsPresent(), 51u);
    EXPECT_EQ(get(d.recordAt(50), *d.record, F::dPkts), 150u);
    // The bytes after the records are zero, and decode reads no records from them.
    for (std::size_t i = 1456; i < 1468; ++i) {
        EXPECT_EQ(b.bytes()[i], 0) << i;
    }
}

}  // namespace
}  // namespace tallyx::classic
