// The datafile loader.
#include "flowplay/loader.hpp"

#include <algorithm>
#include <cerrno>

namespace tallyx::flowplay {

using datafile::ReadStatus;

// Only the first read decides whether anything plays; the version and scheme are taken from the
// reader after that read, so they are filled in on failure too, and the unknown-scheme message can
// show the scheme.
Loaded load(std::FILE* file, bool version9, std::size_t most) {
    Loaded out;
    datafile::Reader reader(file, version9);
    Record record;
    ReadStatus s = reader.next(record);
    out.version = reader.version();
    out.scheme = reader.scheme();
    switch (s) {
        case ReadStatus::record:
        case ReadStatus::cut:
            break;
        // An empty file, a short head and a read error all fail the load; only a read error keeps
        // errno, and a zero errno makes reportLoad print its end-of-file text instead.
        case ReadStatus::end:
        case ReadStatus::shortHead:
        case ReadStatus::readError:
            out.outcome = Loaded::Outcome::readFailed;
            out.readErrno = s == ReadStatus::readError ? errno : 0;
            return out;
        case ReadStatus::unknownVersion:
            out.outcome = Loaded::Outcome::unknownVersion;
            return out;
        case ReadStatus::unknownScheme:
            out.outcome = Loaded::Outcome::unknownScheme;
            return out;
        case ReadStatus::badLength:
            out.outcome = Loaded::Outcome::badLength;
            out.badLength = reader.lastLength();
            return out;
    }
    out.outcome = Loaded::Outcome::ok;
    // The record already read stays even when `most` is 0; the reserve is capped at kMaxRecords,
    // so an unlimited `most` does not reserve huge memory up front.
    most = std::max<std::size_t>(most, 1);
    out.records.reserve(std::min<std::size_t>(most, kMaxRecords));
    out.records.push_back(std::move(record));
    // When the first status is `cut`, the loop never runs: one record is kept and `cut` is what
    // stopped it.
    out.stoppedBy = s;
    while (s == ReadStatus::record && out.records.size() < most) {
        s = reader.next(record);
        if (s != ReadStatus::record) {
            out.stoppedBy = s;
            // errno is saved at once, before push_back or any other call can change it.
            out.readErrno = s == ReadStatus::readError ? errno : 0;
            out.badLength = reader.lastLength();
            break;
        }
        out.records.push_back(std::move(record));
    }
    return out;
}

}  // namespace tallyx::flowplay
