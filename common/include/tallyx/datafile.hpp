// Recorded datafiles: one record per datagram, back to back, with no file header. Versions 1 to 8
// take fixed-size records (the datagram, then zero filler); version 9 takes the datagram's length
// as a 32-bit big-endian number, then the datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace tallyx::datafile {

// Bytes of the length in front of every version 9 record.
inline constexpr std::size_t kLengthPrefixBytes = 4;
// The longest datagram a version 9 record holds: the largest UDP payload over IPv4.
inline constexpr std::size_t kMaxV9Datagram = 65507;
// The shortest one: its version field.
inline constexpr std::size_t kMinV9Datagram = 2;

// The size of every record of a datafile of this version (and, for version 8, aggregation
// scheme): that of a full datagram of the version or scheme. 0 where there is no fixed size:
// version 9, an unknown version, a version 8 scheme outside 1 to 14.
std::size_t fixedRecordSize(std::uint16_t version, std::uint8_t scheme = 0);

// A datagram's record in the pieces it is written in: for versions 1 to 8 (a record size above
// 0) the datagram's first recordSize bytes, then zero filler up to recordSize where the datagram is
// shorter; for version 9 (record size 0) the datagram's length as a 32-bit big-endian number, then
// the datagram.
struct RecordPieces {
    std::array<std::uint8_t, kLengthPrefixBytes> length{};
    std::size_t lengthBytes = 0;  // kLengthPrefixBytes for version 9, else 0
    std::span<const std::uint8_t> datagram;
    std::size_t zeros = 0;

    std::size_t size() const { return lengthBytes + datagram.size() + zeros; }
    // Writes the record's size() bytes to out.
    void copyTo(std::uint8_t* out) const;
};
// The pieces of a datagram's record; nullopt for a version 9 datagram longer than
// kMaxV9Datagram.
std::optional<RecordPieces> recordPieces(std::span<const std::uint8_t> datagram,
                                         std::size_t recordSize);

// Appends a fixed-size record: the datagram's first recordSize bytes, then zero bytes up to
// recordSize where the datagram is shorter. False when the write failed (errno tells why).
bool writeFixedRecord(std::FILE* file, std::span<const std::uint8_t> datagram,
                      std::size_t recordSize);

// Appends a version 9 record: the datagram's length, then the datagram. False when the write
// failed or the datagram is longer than kMaxV9Datagram (errno tells why).
bool writeV9Record(std::FILE* file, std::span<const std::uint8_t> datagram);

enum class ReadStatus {
    record,          // a whole record
    end,             // the file ends where a record would begin
    cut,             // the file ends inside a record; the bytes it lacked read as zeros
    shortHead,       // the file ends before the first record's length, version or scheme
    readError,       // the system reported a read error (errno tells why)
    unknownVersion,  // the first record is not of a version the datafile can hold
    unknownScheme,   // the first record is version 8 with a scheme outside 1 to 14
    badLength,       // a version 9 length outside kMinV9Datagram to kMaxV9Datagram
};

// Reads the records of a datafile in file order, never more than a record's bytes at a time and
// never past the buffer it fills. Nothing in a datafile says whether it holds version 9 records,
// so the caller tells. The first record fixes the version (and scheme) of the whole file; after
// any status but `record` the reader has nothing more to give and repeats that status.
class Reader {
  public:
    // The file stays the caller's.
    Reader(std::FILE* file, bool version9) : file_(file), version9_(version9) {}

    // The next record into `record` (resized to the record: the fixed size, or a version 9
    // record's datagram without its length). With `cut` it holds what there was, filled with
    // zeros to the record's size.
    ReadStatus next(std::vector<std::uint8_t>& record);

    // Known once the first record's head was read: version 1, 5, 7, 8 or 9, the scheme of
    // version 8, and the size of every record (0 for version 9).
    bool shapeKnown() const { return shapeKnown_; }
    std::uint16_t version() const { return version_; }
    std::uint8_t scheme() const { return scheme_; }
    std::size_t recordSize() const { return recordSize_; }
    // The length of the last version 9 record begun (the offending one after `badLength`).
    std::uint32_t lastLength() const { return lastLength_; }

  private:
    std::size_t read(std::uint8_t* into, std::size_t n);
    ReadStatus stop(ReadStatus s);
    ReadStatus firstFixed(std::vector<std::uint8_t>& record);
    ReadStatus nextFixed(std::vector<std::uint8_t>& record);
    ReadStatus nextV9(std::vector<std::uint8_t>& record);

    std::FILE* file_;
    bool version9_;
    bool shapeKnown_ = false;
    bool stopped_ = false;
    ReadStatus stoppedWith_ = ReadStatus::end;
    std::uint16_t version_ = 0;
    std::uint8_t scheme_ = 0;
    std::size_t recordSize_ = 0;
    std::uint32_t lastLength_ = 0;
};

}  // namespace tallyx::datafile
