// sctpsend: generated messages over one or several SCTP associations, round robin over the
// associations, the streams and the sizes, optionally paced by absolute deadlines.
#include "sctpsend/sender.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <thread>

#include "sctpsend/association.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/generated_payload.hpp"
#include "tallyx/numbers.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::sctpsend {
namespace {

// A comma-separated list of whole numbers in [low, high]; false on anything else.
bool parseList(const char* text, long low, long high, std::vector<int>& out) {
    // out is cleared first, so a given list replaces the default rather than adding to it. For
    // "100,200": "100" is parsed, the text up to the comma is erased, and "200", having no comma,
    // ends the loop with true.
    out.clear();
    std::string rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        long v = 0;
        // With no comma, substr(0, npos) takes the whole remaining text as the last item.
        if (!toLongInRange(rest.substr(0, comma).c_str(), low, high, v)) {
            return false;
        }
        out.push_back(static_cast<int>(v));
        if (comma == std::string::npos) {
            return true;
        }
        rest.erase(0, comma + 1);
    }
}

// One descriptor per association: the soft limit is raised towards the hard one where the default
// (often 1024) would stop short of them.
void roomForDescriptors(int associations) {
    rlimit limit{};
    // The 64 extra leave room for the program's other descriptors. For 2000 associations the soft
    // limit becomes 2064, or the hard limit if that is lower. A failed setrlimit is ignored;
    // socket() then reports the shortage.
    const rlim_t wanted = static_cast<rlim_t>(associations) + 64;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::optional<Settings> parseArgs(int argc, const char* const* argv) {
    Settings s;
    // Every option except -v9 takes the next argument as its value. A value missing at the end, or
    // an unknown option, brings the usage text. A repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-v9") {
            s.version9 = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        long n = 0;
        bool ok = true;
        if (name == "-port") {
            ok = toLongInRange(value, 1, 65535, n);
            s.port = static_cast<int>(n);
        } else if (name == "-host") {
            s.host = value;
        } else if (name == "-count") {
            ok = toLongInRange(value, 0, 2000000000, n);
            s.count = n;
            s.countGiven = true;
        } else if (name == "-size") {
            ok = parseList(value, 0, 1 << 20, s.sizes);
        } else if (name == "-streams") {
            // The top is 65534 so that the largest stream plus one, the stream count run asks for,
            // still fits in 16 bits.
            ok = parseList(value, 0, 65534, s.streams);
        } else if (name == "-assocs") {
            ok = toLongInRange(value, 1, kMostAssociations, n);
            s.assocs = static_cast<int>(n);
        } else if (name == "-source") {
            s.source = IpAddress::parse(value);
            ok = s.source.has_value();
        } else if (name == "-file") {
            s.file = value;
        } else if (name == "-rate") {
            ok = toNonNegative(value, s.rate);
        } else {
            return std::nullopt;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // port starts at -1, so an absent -port brings the usage text; so does -v9 without -file.
    if (s.port < 0 || (s.version9 && s.file.empty())) {
        return std::nullopt;
    }
    return s;
}

Records readRecords(const std::string& path, bool version9) {
    Records out;
    const UniqueFile f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        out.error = "can't open " + path + ", " + std::strerror(errno);
        return out;
    }
    datafile::Reader reader(f.get(), version9);
    std::vector<std::uint8_t> record;
    datafile::ReadStatus status;
    while ((status = reader.next(record)) == datafile::ReadStatus::record) {
        // Copied, because next() refills the same buffer for the following record.
        out.records.push_back(record);
    }
    if (status != datafile::ReadStatus::end) {
        out.error = path + " is not a whole datafile of " +
                    (version9 ? std::string("version 9") : std::string("versions 1 to 8")) +
                    " records (after " + std::to_string(out.records.size()) + " records)";
    }
    return out;
}

int run(const Settings& o) {
    Records file;
    long count = o.count;
    if (!o.file.empty()) {
        file = readRecords(o.file, o.version9);
        if (!file.error.empty()) {
            std::fprintf(stderr, "sctpsend: %s\n", file.error.c_str());
            return 1;
        }
        // Without -count, each record is sent once. A given count cycles through the records, and
        // an empty file sends nothing.
        if (!o.countGiven) {
            count = static_cast<long>(file.records.size());
        }
        if (file.records.empty()) {
            count = 0;
        }
    }
    // Asks for enough outbound streams that every listed stream number exists: -streams 0,3 gives
    // 4.
    const int streams = *std::max_element(o.streams.begin(), o.streams.end()) + 1;
    roomForDescriptors(o.assocs);
    std::vector<Association> assocs;
    try {
        for (int i = 0; i < o.assocs; ++i) {
            std::optional<IpAddress> from;
            if (o.source) {
                from = o.source->plus(static_cast<std::uint64_t>(i));
                // plus() gives nothing when i steps past the last address of the family. That ends
                // the run before any data is sent.
                if (!from) {
                    throw std::runtime_error("no " + std::to_string(o.assocs) +
                                             " consecutive addresses from " +
                                             addressText(*o.source).data());
                }
            }
            // An Association that throws while being built is reported with the same message and
            // exit status as a bad source range.
            assocs.emplace_back(o.host, static_cast<std::uint16_t>(o.port),
                                static_cast<std::uint16_t>(streams), from);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sctpsend: %s\n", e.what());
        return 1;
    }
    const int largest = *std::max_element(o.sizes.begin(), o.sizes.end());
    // Sized for the largest size, so every generated span below fits; the one buffer is reused for
    // each message.
    std::vector<std::uint8_t> message(static_cast<std::size_t>(largest));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::uint64_t bytes = 0;
    for (long k = 0; k < count; ++k) {
        if (o.rate > 0) {
            // Deadline of message k counted from the start, so pacing does not drift.
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(k) / o.rate)));
        }
        // A datafile's records in file order, repeated; otherwise generated payloads.
        std::span<const std::uint8_t> payload;
        if (!file.records.empty()) {
            payload = file.records[static_cast<std::size_t>(k) % file.records.size()];
        } else {
            const std::span<std::uint8_t> generated(
                message.data(),
                static_cast<std::size_t>(o.sizes[static_cast<std::size_t>(k) % o.sizes.size()]));
            fillGeneratedPayload(generated, static_cast<std::uint32_t>(k));
            payload = generated;
        }
        const std::size_t size = payload.size();
        const auto stream =
            static_cast<std::uint16_t>(o.streams[static_cast<std::size_t>(k) % o.streams.size()]);
        // Associations and streams cycle independently by k. With 3 associations and streams 0,1,
        // message 3 goes on association 0, stream 1. With 2 and 2, association 0 only ever uses
        // stream 0.
        const int error = assocs[static_cast<std::size_t>(k) % assocs.size()].send(payload, stream);
        if (error != 0) {
            // The first failed send ends the run with status 1 and no summary.
            std::fprintf(stderr, "sctpsend: sctp_sendmsg() failed, %s (message %ld, %zu bytes)\n",
                         std::strerror(error), k, size);
            return 1;
        }
        bytes += size;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sctpsend: sent %ld messages (%llu bytes) on %d association(s) in %.3f s", count,
                static_cast<unsigned long long>(bytes), o.assocs, seconds);
    // The rate is printed only when both time and count are positive, which keeps the division
    // meaningful.
    if (seconds > 0 && count > 0) {
        std::printf(", %.0f messages/s", static_cast<double>(count) / seconds);
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace tallyx::sctpsend
