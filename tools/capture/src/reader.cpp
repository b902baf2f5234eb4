// Capture files through libpcap's offline reader, one packet at a time.
#include "tallyx/capture/reader.hpp"

#include <pcap/pcap.h>

#include <cstdio>
#include <limits>

#include "tallyx/bytes.hpp"

namespace tallyx::capture {
namespace {

static_assert(PCAP_ERRBUF_SIZE <= 256, "the reader's error text holds libpcap's error buffer");

// The magic numbers of a pcap file with microsecond and with nanosecond timestamps; a file written
// in the other byte order shows them with their bytes reversed.
constexpr std::uint32_t kPcapMicro = 0xa1b2c3d4;
constexpr std::uint32_t kPcapNano = 0xa1b23c4d;
constexpr std::uint32_t kPcapngSection = 0x0a0d0d0a;  // the same in either byte order

// Reverses the four bytes: 0xa1b2c3d4 becomes 0xd4c3b2a1.
std::uint32_t swapped(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// With nanosecond precision libpcap gives nanoseconds in the microsecond field. pcapng's 64-bit
// times reach far beyond what 64 bits of nanoseconds hold: those are held at the ends of the
// range (1970 and 2262), which keeps the order of the packets.
std::int64_t timeNs(const timeval& ts) {
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    // A time before 1970 is held at 0.
    if (ts.tv_sec < 0) {
        return 0;
    }
    std::int64_t ns = 0;
    // For example, 2 seconds and 5 in the microsecond field give 2'000'000'005; a product or sum
    // past 64 bits is held at the latest time.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), 1'000'000'000, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_usec), &ns)) {
        return kLatest;
    }
    // A negative sum can only come from a negative microsecond field, and is held at 0.
    return ns < 0 ? 0 : ns;
}

}  // namespace

FileKind fileKind(std::span<const std::uint8_t> firstBytes) {
    // Too few bytes to hold a magic number are taken as a datafile, which may be empty.
    if (firstBytes.size() < kKindBytes) {
        return FileKind::datafile;
    }
    // The magic is read big-endian, so a little-endian pcap file shows up as the swapped constant.
    const std::uint32_t magic = be32(firstBytes.data());
    if (magic == kPcapngSection) {
        return FileKind::pcapng;
    }
    for (const std::uint32_t m : {kPcapMicro, kPcapNano}) {
        if (magic == m || magic == swapped(m)) {
            return FileKind::pcap;
        }
    }
    return FileKind::datafile;
}

void Reader::Closer::operator()(pcap* p) const {
    pcap_close(p);
}

Reader::Reader() = default;
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::setError(const char* text) {
    std::snprintf(error_.data(), error_.size(), "%s", text);
}

// Resetting the handle closes any earlier capture through Closer and starts the verdict counts
// afresh; without a handle, the link type is -1.
bool Reader::opened(pcap* p) {
    pcap_.reset(p);
    counts_ = {};
    linkType_ = p != nullptr ? pcap_datalink(p) : -1;
    return p != nullptr;
}

bool Reader::open(const char* path) {
    // Closes any earlier capture first, so that a failed open leaves none open.
    opened(nullptr);
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap* p = pcap_open_offline_with_tstamp_precision(path, PCAP_TSTAMP_PRECISION_NANO, err);
    if (p == nullptr) {
        setError(err);
    }
    return opened(p);
}

bool Reader::open(UniqueFile file) {
    opened(nullptr);
    if (!file) {
        setError("no stream to read");
        return false;
    }
    char err[PCAP_ERRBUF_SIZE] = "";
    // libpcap owns the stream once it has accepted it, and closes it with the handle.
    pcap* p = pcap_fopen_offline_with_tstamp_precision(file.get(), PCAP_TSTAMP_PRECISION_NANO, err);
    if (p == nullptr) {
        setError(err);
    } else {
        // Released only on success; on failure the UniqueFile still owns the stream and closes it.
        static_cast<void>(file.release());
    }
    return opened(p);
}

bool Reader::setFilter(const char* expression) {
    if (!pcap_) {
        setError("no capture open");
        return false;
    }
    bpf_program program{};
    if (pcap_compile(pcap_.get(), &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        setError(pcap_geterr(pcap_.get()));
        return false;
    }
    const bool set = pcap_setfilter(pcap_.get(), &program) == 0;
    if (!set) {
        setError(pcap_geterr(pcap_.get()));
    }
    // The compiled program is freed whether or not the filter was set.
    pcap_freecode(&program);
    return set;
}

Reader::Next Reader::next(Packet& out) {
    if (!pcap_) {
        setError("no capture open");
        return Next::error;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // 1 is a packet and PCAP_ERROR_BREAK is the end of the file; every other result is an error.
    switch (pcap_next_ex(pcap_.get(), &header, &data)) {
        case 1:
            break;
        case PCAP_ERROR_BREAK:
            return Next::end;
        default:
            setError(pcap_geterr(pcap_.get()));
            return Next::error;
    }
    // The span points into libpcap's buffer and stays valid only until the next call.
    out.captured = std::span<const std::uint8_t>(data, header->caplen);
    out.originalLength = header->len;
    out.timeNs = timeNs(header->ts);
    out.verdict = walk(linkType_, out.captured, out.originalLength, out.datagram);
    // One counter per verdict, indexed by the verdict's value.
    ++counts_[static_cast<std::size_t>(out.verdict)];
    return Next::packet;
}

}  // namespace tallyx::capture
