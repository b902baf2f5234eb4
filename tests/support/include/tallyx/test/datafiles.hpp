// Recorded datafiles for tests, built record by record apart from the datafile code under test,
// and a datafile held in memory behind a stdio stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tallyx/bytes.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::test {

// The record size of every fixed-record version and version 8 scheme, written out here apart from
// the code's own table.
struct RecordSize {
    std::uint16_t version;
    std::uint8_t scheme;  // version 8 only
    std::size_t size;
};
inline constexpr RecordSize kRecordSizes[] = {
    {1, 0, 1168},  {5, 0, 1464},  {7, 0, 1428},  {8, 1, 1456},  {8, 2, 1456}, {8, 3, 1436},
    {8, 4, 1436},  {8, 5, 1428},  {8, 6, 1468},  {8, 7, 1468},  {8, 8, 1436}, {8, 9, 1436},
    {8, 10, 1436}, {8, 11, 1436}, {8, 12, 1436}, {8, 13, 1428}, {8, 14, 1428}};

// The record size of the version (and for version 8 the scheme) from the table above; 0 when
// there is none.
inline constexpr std::size_t recordSize(std::uint16_t version, std::uint8_t scheme = 0) {
    for (const RecordSize& r : kRecordSizes) {
        if (r.version == version && (version != 8 || r.scheme == scheme)) {
            return r.size;
        }
    }
    return 0;
}

// The record that a datagram of versions 1 to 8 becomes: the datagram, then zeros up to the size.
inline std::vector<std::uint8_t> fixedRecord(const std::vector<std::uint8_t>& datagram,
                                             std::size_t size) {
    std::vector<std::uint8_t> r(
        datagram.begin(),
        datagram.begin() + static_cast<std::ptrdiff_t>(std::min(datagram.size(), size)));
    r.resize(size, 0);
    return r;
}

// A version 9 record: the 32-bit big-endian length, then the datagram.
inline std::vector<std::uint8_t> v9Record(const std::vector<std::uint8_t>& datagram,
                                          std::uint32_t length) {
    std::vector<std::uint8_t> r(4 + datagram.size());
    ByteWriter w(r);
    w.u32(length);
    w.bytes(datagram);
    return r;
}
inline std::vector<std::uint8_t> v9Record(const std::vector<std::uint8_t>& datagram) {
    return v9Record(datagram, static_cast<std::uint32_t>(datagram.size()));
}

inline std::vector<std::uint8_t> concat(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> all;
    for (const std::vector<std::uint8_t>& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Writes a datafile of `count` copies of one record to path; returns the path.
inline std::string writeDatafile(const std::string& path, const std::vector<std::uint8_t>& record,
                                 int count) {
    std::vector<std::uint8_t> file;
    file.reserve(record.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        file.insert(file.end(), record.begin(), record.end());
    }
    writeFile(path, file);
    return path;
}

// Bytes readable through a stdio stream.
class MemoryFile {
  public:
    explicit MemoryFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {
        bytes_.push_back(0);  // the stream needs a buffer even for an empty file
        file_ = fmemopen(bytes_.data(), bytes.size(), "r");
    }
    ~MemoryFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::FILE* get() const { return file_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::FILE* file_ = nullptr;
};

}  // namespace tallyx::test
