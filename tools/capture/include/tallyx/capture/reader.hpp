// Reading pcap and pcapng captures one packet at a time through libpcap, each packet walked to
// the export datagram it carries or to the reason it is skipped; and the test that tells a
// capture from a datafile by its first bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tallyx/capture/walk.hpp"
#include "tallyx/unique_file.hpp"

struct pcap;  // libpcap's capture handle, pcap_t

namespace tallyx::capture {

enum class FileKind : std::uint8_t { datafile, pcap, pcapng };

// Bytes fileKind looks at.
inline constexpr std::size_t kKindBytes = 4;

// A capture starts with the pcap magic (microsecond 0xa1b2c3d4 or nanosecond 0xa1b23c4d, in
// either byte order) or pcapng's section header type 0x0a0d0d0a. Everything else, fewer than
// kKindBytes bytes included, is left to the datafile reader: a datafile starts with a 16-bit
// version 1, 5, 7 or 8 or a 32-bit version 9 length below 65536, so its first byte is 0, which no
// capture magic has.
FileKind fileKind(std::span<const std::uint8_t> firstBytes);

// One packet of a capture. Spans stay valid until the next call to Reader::next.
struct Packet {
    Verdict verdict = Verdict::datagram;
    // Capture time in nanoseconds since 1970-01-01 00:00:00 UTC, whatever the file's precision;
    // a time outside what this holds (before 1970, after 2262) is held at that end.
    std::int64_t timeNs = 0;
    std::span<const std::uint8_t> captured;
    std::uint32_t originalLength = 0;
    // Filled for `datagram` and `notExport` (see walk).
    Datagram datagram;
};

// Streams a capture file: libpcap keeps one packet buffer of the file's snap length, and a packet
// handed out allocates nothing, so memory stays the same however long the capture is.
class Reader {
  public:
    enum class Next { packet, end, error };

    Reader();
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens a pcap or pcapng file ("-" is standard input) with time stamps in nanoseconds. False
    // with error() set when libpcap refuses it. A reader already open closes its file first.
    bool open(const char* path);
    // The same over an open stream, which the reader owns from then on (closed on failure too).
    bool open(UniqueFile file);
    // Only packets that match a filter expression in the capture-filter syntax count from now on;
    // the others are passed over without a verdict. False with libpcap's message in error() when
    // the expression does not compile for the file's link type.
    bool setFilter(const char* expression);

    // The file's link type (libpcap's DLT_ value); -1 before a file is open.
    int linkType() const { return linkType_; }

    // The next packet that passes the filter, walked; `end` at the end of the file; `error` (with
    // error()) when the file is damaged or cut inside a packet, or no file is open.
    Next next(Packet& out);

    // Packets handed out so far with this verdict.
    std::uint64_t count(Verdict v) const { return counts_[static_cast<std::size_t>(v)]; }

    // The last error, NUL-terminated (empty until one happened).
    const char* error() const { return error_.data(); }

  private:
    struct Closer {
        void operator()(pcap* p) const;
    };

    bool opened(pcap* p);
    void setError(const char* text);

    std::unique_ptr<pcap, Closer> pcap_;
    int linkType_ = -1;
    std::array<std::uint64_t, kVerdicts> counts_{};
    std::array<char, 256> error_{};  // libpcap's PCAP_ERRBUF_SIZE
};

}  // namespace tallyx::capture
