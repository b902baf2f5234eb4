// Record sizes, the record writers and the bounded datafile reader.
#include "tallyx/datafile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::datafile {
namespace {

// Filler comes from here, never from a buffer that held an earlier datagram.
constexpr std::array<std::uint8_t, classic::kMaxDatagram> kZeros{};

// A zero-length write succeeds without calling fwrite, so an empty span's pointer is never handed
// to it.
bool writeAll(std::FILE* file, const std::uint8_t* p, std::size_t n) {
    return n == 0 || std::fwrite(p, 1, n, file) == n;
}

}  // namespace

// Gives 0 when the version or the scheme is unknown, and the reader takes that 0 as its format
// error. A version with a record layout of its own has a size that depends on the version alone;
// any other known version takes its size from the scheme byte.
std::size_t fixedRecordSize(std::uint16_t version, std::uint8_t scheme) {
    const classic::VersionInfo* info = classic::versionInfo(version);
    if (info == nullptr) {
        return 0;
    }
    if (info->record != nullptr) {
        return info->datagramBytes();
    }
    const classic::Scheme* s = classic::scheme(scheme);
    return s != nullptr ? s->recordedSize() : 0;
}

// out must hold lengthBytes + datagram.size() + zeros bytes. An empty datagram skips memcpy,
// because its data() may be null.
void RecordPieces::copyTo(std::uint8_t* out) const {
    std::memcpy(out, length.data(), lengthBytes);
    out += lengthBytes;
    if (!datagram.empty()) {
        std::memcpy(out, datagram.data(), datagram.size());
    }
    std::memset(out + datagram.size(), 0, zeros);
}

// A recordSize of 0 asks for the version 9 form: a 4-byte big-endian length, then the datagram as
// it is, refused above kMaxV9Datagram. Any other size gives a fixed record, cut or zero-padded to
// exactly recordSize. With 1000: a 1200-byte datagram keeps its first 1000 bytes and gets 0 zeros;
// a 700-byte one gets 300 zeros.
std::optional<RecordPieces> recordPieces(std::span<const std::uint8_t> datagram,
                                         std::size_t recordSize) {
    RecordPieces r;
    if (recordSize == 0) {
        if (datagram.size() > kMaxV9Datagram) {
            return std::nullopt;
        }
        putBe32(r.length.data(), static_cast<std::uint32_t>(datagram.size()));
        r.lengthBytes = kLengthPrefixBytes;
        r.datagram = datagram;
        return r;
    }
    r.datagram = datagram.first(std::min(datagram.size(), recordSize));
    r.zeros = recordSize - r.datagram.size();
    return r;
}

namespace {

// Stops at the first failed write. The padding is written in chunks no larger than kZeros, so
// padding of any length needs no buffer of its own.
bool writePieces(std::FILE* file, const RecordPieces& r) {
    if (!writeAll(file, r.length.data(), r.lengthBytes) ||
        !writeAll(file, r.datagram.data(), r.datagram.size())) {
        return false;
    }
    for (std::size_t left = r.zeros; left > 0;) {
        const std::size_t n = std::min(left, kZeros.size());
        if (!writeAll(file, kZeros.data(), n)) {
            return false;
        }
        left -= n;
    }
    return true;
}

}  // namespace

// For a nonzero recordSize, recordPieces always returns a value, so the dereference has one to
// read.
bool writeFixedRecord(std::FILE* file, std::span<const std::uint8_t> datagram,
                      std::size_t recordSize) {
    // A record size of 0 would ask for a version 9 record: a fixed record of 0 bytes is nothing.
    return recordSize == 0 || writePieces(file, *recordPieces(datagram, recordSize));
}

// An oversized datagram writes nothing, returns false and sets errno to EMSGSIZE, so a caller can
// report it the way it reports a failed write.
bool writeV9Record(std::FILE* file, std::span<const std::uint8_t> datagram) {
    const std::optional<RecordPieces> r = recordPieces(datagram, 0);
    if (!r) {
        errno = EMSGSIZE;
        return false;
    }
    return writePieces(file, *r);
}

// A zero-length read does not call fread. A short count means end of file or an error, and stop()
// tells the two apart.
std::size_t Reader::read(std::uint8_t* into, std::size_t n) {
    return n == 0 ? 0 : std::fread(into, 1, n, file_);
}

// The status is latched: each later next() returns it without reading. The format statuses are
// kept even when the stream's error flag is set, because they describe the content and not the
// read.
ReadStatus Reader::stop(ReadStatus s) {
    // A short read is the end of the file unless the system says otherwise.
    if (s != ReadStatus::unknownVersion && s != ReadStatus::unknownScheme &&
        s != ReadStatus::badLength && std::ferror(file_) != 0) {
        s = ReadStatus::readError;
    }
    stopped_ = true;
    stoppedWith_ = s;
    return s;
}

// A version 9 reader reads length-prefixed records. A fixed reader learns its record size from the
// first record and then reads each later record at that size.
ReadStatus Reader::next(std::vector<std::uint8_t>& record) {
    record.clear();
    if (stopped_) {
        return stoppedWith_;
    }
    if (version9_) {
        return nextV9(record);
    }
    return shapeKnown_ ? nextFixed(record) : firstFixed(record);
}

// Zero bytes before the version is a clean end (an empty file), and one byte is shortHead. The
// head bytes already read are copied to the start of the record, and only the rest of recordSize_
// is read.
ReadStatus Reader::firstFixed(std::vector<std::uint8_t>& record) {
    // The head: the version, and for version 8 the header up to its aggregation byte.
    std::array<std::uint8_t, classic::kV8AggregationOffset + 1> head{};
    std::size_t got = read(head.data(), 2);
    if (got < 2) {
        return stop(got == 0 ? ReadStatus::end : ReadStatus::shortHead);
    }
    version_ = be16(head.data());
    if (version_ == 8) {
        got += read(head.data() + got, head.size() - got);
        if (got < head.size()) {
            return stop(ReadStatus::shortHead);
        }
        scheme_ = head[classic::kV8AggregationOffset];
    }
    recordSize_ = fixedRecordSize(version_, scheme_);
    if (recordSize_ == 0) {
        // An unknown version 8 aggregation scheme is reported apart from an unknown version.
        return stop(version_ == 8 ? ReadStatus::unknownScheme : ReadStatus::unknownVersion);
    }
    shapeKnown_ = true;
    record.resize(recordSize_);
    std::memcpy(record.data(), head.data(), got);
    if (read(record.data() + got, recordSize_ - got) < recordSize_ - got) {
        return stop(ReadStatus::cut);
    }
    return ReadStatus::record;
}

// Zero bytes at a record boundary ends cleanly; any part of a record is cut.
ReadStatus Reader::nextFixed(std::vector<std::uint8_t>& record) {
    record.resize(recordSize_);
    const std::size_t got = read(record.data(), recordSize_);
    if (got < recordSize_) {
        return stop(got == 0 ? ReadStatus::end : ReadStatus::cut);
    }
    return ReadStatus::record;
}

// A partial length prefix is shortHead before the first record and cut after it. The length is
// checked against the version 9 bounds before the buffer is resized, so a corrupt prefix cannot
// ask for an unbounded allocation.
ReadStatus Reader::nextV9(std::vector<std::uint8_t>& record) {
    std::array<std::uint8_t, kLengthPrefixBytes> prefix{};
    const std::size_t gotPrefix = read(prefix.data(), prefix.size());
    if (gotPrefix < prefix.size()) {
        if (gotPrefix == 0) {
            return stop(ReadStatus::end);
        }
        return stop(shapeKnown_ ? ReadStatus::cut : ReadStatus::shortHead);
    }
    lastLength_ = be32(prefix.data());
    if (lastLength_ < kMinV9Datagram || lastLength_ > kMaxV9Datagram) {
        return stop(ReadStatus::badLength);
    }
    record.resize(lastLength_);
    const std::size_t got = read(record.data(), lastLength_);
    // Only the first record is checked for its version; it needs kMinV9Datagram bytes for that,
    // whatever its prefix claimed.
    if (!shapeKnown_) {
        if (got < kMinV9Datagram) {
            return stop(ReadStatus::shortHead);
        }
        version_ = be16(record.data());
        if (version_ != v9::kVersion) {
            return stop(ReadStatus::unknownVersion);
        }
        shapeKnown_ = true;
    }
    if (got < lastLength_) {
        return stop(ReadStatus::cut);
    }
    return ReadStatus::record;
}

}  // namespace tallyx::datafile
