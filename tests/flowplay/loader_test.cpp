// The player's datafile loading rules, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowplay/loader.hpp"
#include "tallyx/test/datafiles.hpp"
#include "tallyx/test/datagrams.hpp"

namespace tallyx::flowplay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using datafile::ReadStatus;
using test::ClassicBuilder;
using test::concat;
using test::fixedRecord;
using test::MemoryFile;
using test::v9Datagram;
using test::v9Record;
using O = Loaded::Outcome;

// n different version 5 records.
std::vector<Bytes> v5Records(int n) {
    std::vector<Bytes> r;
    for (int i = 0; i < n; ++i) {
        // The second argument, 1 + i % 30, stays between 1 and 30, and setting dPkts to i in each
        // flow makes every record differ, so a test can tell which ones came back; each record is
        // padded to 1464 bytes.
        r.push_back(
            fixedRecord(ClassicBuilder(5, 1 + i % 30).each(classic::Field::dPkts, i), 1464));
    }
    return r;
}

// The MemoryFile must stay alive while load reads through f.get(); version9 is the hint that
// records declare their own lengths, and limit caps how many are kept.
Loaded loadBytes(const Bytes& file, bool version9, std::size_t limit) {
    MemoryFile f(file);
    return load(f.get(), version9, limit);
}

TEST(PlayerLoader, LoadsWholeRecordsUpToTheLimitAndAlwaysTheFirst) {
    const std::vector<Bytes> five = v5Records(5);
    const Bytes whole = concat(five);
    // Two whole records, then only the first 700 of the third's 1464 bytes.
    const Bytes partial = concat({five[0], five[1], Bytes(five[2].begin(), five[2].begin() + 700)});
    struct Case {
        std::string name;
        const Bytes* file;
        std::size_t limit;
        std::size_t loaded;
        ReadStatus stoppedBy;
    };
    // A limit of 0 still yields one record, because the first is kept whatever the limit;
    // stoppedBy is record whenever the limit, and not the file, ended loading.
    const Case cases[] = {
        {"all of them", &whole, 10000, 5, ReadStatus::end},
        {"a limit of 2", &whole, 2, 2, ReadStatus::record},
        {"a limit of 1", &whole, 1, 1, ReadStatus::record},
        {"a limit of 0", &whole, 0, 1, ReadStatus::record},
        {"a partial last record is left out", &partial, 10000, 2, ReadStatus::cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = loadBytes(*c.file, false, c.limit);
        ASSERT_EQ(static_cast<int>(l.outcome), static_cast<int>(O::ok));
        EXPECT_EQ(l.version, 5);
        ASSERT_EQ(l.records.size(), c.loaded);
        for (std::size_t i = 0; i < c.loaded; ++i) {
            // Records must come back in file order, byte for byte.
            EXPECT_EQ(l.records[i], five[i]) << i;
        }
        EXPECT_EQ(static_cast<int>(l.stoppedBy), static_cast<int>(c.stoppedBy));
    }
}

TEST(PlayerLoader, TakesTheSchemeOfTheFirstVersion8RecordForEveryRecord) {
    const Bytes first = fixedRecord(ClassicBuilder(8, 45, 6), 1468);
    const Bytes second = fixedRecord(ClassicBuilder(8, 51, 1), 1456);
    // The first record's scheme, 6, fixes the size at 1468 for every record: the second read takes
    // the 1456-byte record plus the 12 filler bytes (1456 + 12 = 1468), and the third is the first
    // again, so 4404 bytes give three records.
    const Loaded l = loadBytes(concat({first, second, Bytes(12, 0xAB), first}), false, 10000);
    ASSERT_EQ(l.records.size(), 3u);
    EXPECT_EQ(l.scheme, 6);
    for (const Bytes& r : l.records) {
        EXPECT_EQ(r.size(), 1468u);
    }
    EXPECT_EQ(l.records[1], concat({second, Bytes(12, 0xAB)}));
}

TEST(PlayerLoader, AFirstRecordTheFileHoldsOnlyInPartIsPlayedFilledWithZeros) {
    const Bytes d = ClassicBuilder(5, 2).each(classic::Field::dOctets, 9);
    for (const bool version9 : {false, true}) {
        SCOPED_TRACE(version9);
        const Bytes full = version9 ? v9Datagram(300, 0x99) : fixedRecord(d, 1464);
        const Bytes file = version9 ? v9Record(full) : full;
        // Cutting 100 bytes off the only record leaves a first record the file holds in part;
        // unlike a later partial record, which is dropped, it is kept at full size with the
        // missing tail zero.
        const Loaded l = loadBytes(Bytes(file.begin(), file.end() - 100), version9, 10000);
        ASSERT_EQ(static_cast<int>(l.outcome), static_cast<int>(O::ok));
        ASSERT_EQ(l.records.size(), 1u);
        Bytes expected(full.begin(), full.end() - 100);
        expected.resize(full.size(), 0);
        EXPECT_EQ(l.records[0], expected);
    }
}

TEST(PlayerLoader, LoadsVersion9RecordsOfAnyLengthADatagramCanHave) {
    // Lengths from 24 up to 65507, the largest UDP payload over IPv4, must all load, and each
    // record gives back exactly its datagram.
    const std::vector<Bytes> datagrams = {v9Datagram(300, 1), v9Datagram(1468, 2),
                                          v9Datagram(1472, 3), v9Datagram(65507, 4),
                                          v9Datagram(24, 5)};
    std::vector<Bytes> records;
    for (const Bytes& d : datagrams) {
        records.push_back(v9Record(d));
    }
    const Loaded l = loadBytes(concat(records), true, 10000);
    ASSERT_EQ(static_cast<int>(l.outcome), static_cast<int>(O::ok));
    EXPECT_EQ(l.version, 9);
    EXPECT_EQ(l.records, datagrams);
}

TEST(PlayerLoader, ALaterLengthNoDatagramCanHaveStopsLoadingAndKeepsWhatCameBefore) {
    const Bytes a = v9Datagram(300, 1), b = v9Datagram(400, 2);
    // The third record declares 65508 bytes, one more than any datagram can have: a and b are
    // kept, the fourth record is not loaded, and the bad length itself is reported.
    const Loaded l =
        loadBytes(concat({v9Record(a), v9Record(b), v9Record(a, 65508), v9Record(a)}), true, 10000);
    ASSERT_EQ(static_cast<int>(l.outcome), static_cast<int>(O::ok));
    EXPECT_EQ(l.records, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(static_cast<int>(l.stoppedBy), static_cast<int>(ReadStatus::badLength));
    EXPECT_EQ(l.badLength, 65508u);
}

TEST(PlayerLoader, AFirstRecordThatCannotBePlayedLoadsNothing) {
    const Bytes v5 = concat(v5Records(2));
    struct Case {
        std::string name;
        Bytes file;
        bool version9;
        O outcome;
    };
    // Each case fails on the first record, so nothing is loaded and the outcome names the reason;
    // a bad first length is an outcome of its own, whereas after good records it only stops
    // loading with outcome ok.
    const Case cases[] = {
        {"an empty file", {}, false, O::readFailed},
        {"an empty version 9 file", {}, true, O::readFailed},
        {"one byte", {0}, false, O::readFailed},
        {"a length cut short", {0, 0, 1}, true, O::readFailed},
        {"a version 9 file without the hint", v9Record(v9Datagram(300, 1)), false,
         O::unknownVersion},
        {"version 6", Bytes(1468, 6), false, O::unknownVersion},
        {"scheme 0", fixedRecord(ClassicBuilder(8, 1, 0), 1468), false, O::unknownScheme},
        {"a version 5 file with the version 9 hint", v5, true, O::badLength},
        {"a first length beyond any datagram", v9Record({0, 9}, 70000), true, O::badLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = loadBytes(c.file, c.version9, 10000);
        EXPECT_EQ(static_cast<int>(l.outcome), static_cast<int>(c.outcome));
        EXPECT_TRUE(l.records.empty());
    }
}

TEST(PlayerLoader, LoadsAtMostTenThousandRecords) {
    const Bytes one = fixedRecord(ClassicBuilder(1, 24), 1168);
    Bytes file;
    // 10001 copies of one 1168-byte version 1 record; loading with kMaxRecords keeps exactly
    // 10000, so the copy past the cap is not loaded.
    file.reserve(one.size() * 10001);
    for (int i = 0; i < 10001; ++i) {
        file.insert(file.end(), one.begin(), one.end());
    }
    EXPECT_EQ(loadBytes(file, false, kMaxRecords).records.size(), 10000u);
}

}  // namespace
}  // namespace tallyx::flowplay
