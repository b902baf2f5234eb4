// Loading a recorded datafile into memory before anything is sent: the first record fixes the
// version, the scheme and the size of every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tallyx/datafile.hpp"

namespace tallyx::flowplay {

// The most records loaded from a datafile.
inline constexpr int kMaxRecords = 10000;

using Record = std::vector<std::uint8_t>;

// What the loader took from a datafile.
struct Loaded {
    enum class Outcome {
        ok,              // at least the first record, in `records`
        readFailed,      // the first record's length or version could not be read
        unknownVersion,  // the first record is not of a version the file can hold
        unknownScheme,   // the first record is version 8 with a scheme outside 1 to 14
        badLength,       // the first record's version 9 length is outside what a datagram can be
    };
    Outcome outcome = Outcome::readFailed;
    std::uint16_t version = 0;
    std::uint8_t scheme = 0;
    std::vector<Record> records;
    // What ended loading: the limit (`record`), the end of the file (`end`, or `cut`: a partial
    // record, kept only as the first one), or a failure that stopped it early (`readError`,
    // `badLength`), after which what came before is still played.
    datafile::ReadStatus stoppedBy = datafile::ReadStatus::end;
    int readErrno = 0;            // with readFailed or readError
    std::uint32_t badLength = 0;  // with badLength
};

// Loads up to `most` records, and always the first one. A first record that the file holds only
// in part counts, filled with zeros.
Loaded load(std::FILE* file, bool version9, std::size_t most);

}  // namespace tallyx::flowplay
