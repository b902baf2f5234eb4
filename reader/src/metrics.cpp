// The metrics file: the figures of a statistics report in the Prometheus text format, written to a
// temporary file and renamed over the file, so that a reader sees the old file or the new one.
#include "ingestd/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd {
namespace {

// One fixed buffer for the whole file's text, held on the stack of `tryWrite`.
constexpr std::size_t kTextSize = 4096;

// Appends to a fixed text; the texts below fit with room to spare.
class Text {
  public:
    // `vsnprintf` returns the length it wanted, not what fit, so `length_` is clamped to
    // `kTextSize - 1`. This keeps the text terminated and makes later adds write nothing past the
    // end. For example, at length 4090 a 10-character line leaves the length at 4095, with the
    // line cut off.
    void add(const char* fmt, ...) INGESTD_PRINTF(2, 3) {
        std::va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(text_ + length_, kTextSize - length_, fmt, args);
        va_end(args);
        if (n > 0) {
            length_ = std::min(kTextSize - 1, length_ + static_cast<std::size_t>(n));
        }
    }
    // A metric's help and type lines.
    void family(const char* name, const char* type, const char* help) {
        // The HELP and TYPE lines come before the family's samples, as the Prometheus text format
        // expects.
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    const char* data() const { return text_; }
    std::size_t size() const { return length_; }

  private:
    char text_[kTextSize] = {};
    std::size_t length_ = 0;
};

// `%llu` needs an `unsigned long long`, and `std::uint64_t` may be a different type of the same
// width.
unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The overall discarded count is not written. Instead it appears as two series labelled by cause,
// and pool entries appear as two series labelled by state. The link state is written as 1 or 0.
void fill(Text& t, const StatsFigures& f, bool linkUp) {
    t.family("ingestd_messages_received_total", "counter",
             "Export messages received and queued for the collector.");
    t.add("ingestd_messages_received_total %llu\n", ull(f.received));
    t.family("ingestd_messages_discarded_total", "counter",
             "Export messages discarded: no free pool entry, or longer than -maxpacketsize.");
    t.add("ingestd_messages_discarded_total{cause=\"pool_empty\"} %llu\n",
          ull(f.discardedPoolEmpty));
    t.add("ingestd_messages_discarded_total{cause=\"too_long\"} %llu\n", ull(f.discardedTooLong));
    t.family("ingestd_messages_forwarded_total", "counter", "Packets sent whole to the collector.");
    t.add("ingestd_messages_forwarded_total %llu\n", ull(f.forwarded));
    t.family("ingestd_collector_requests_total", "counter",
             "Requests of the collector for a packet.");
    t.add("ingestd_collector_requests_total %llu\n", ull(f.wants));
    t.family("ingestd_pool_entries", "gauge",
             "Packet pool entries, free or holding a message queued for the collector.");
    // `%zu` matches the `std::size_t` figures, and `%d` matches the 32-bit pool size.
    t.add("ingestd_pool_entries{state=\"free\"} %zu\n", f.free);
    t.add("ingestd_pool_entries{state=\"queued\"} %zu\n", f.queued);
    t.family("ingestd_pool_size", "gauge", "Packet pool entries in all (-packetpoolsize).");
    t.add("ingestd_pool_size %d\n", f.poolSize);
    t.family("ingestd_queue_high_water_mark", "gauge",
             "The most messages that have waited for the collector at once.");
    t.add("ingestd_queue_high_water_mark %llu\n", ull(f.highWaterMark));
    t.family("ingestd_associations", "gauge", "SCTP associations open on the listening ports.");
    t.add("ingestd_associations %llu\n", ull(f.associations));
    t.family("ingestd_collector_link_up", "gauge",
             "1 while the link to the collector is up; 0 before it is made and once it has ended.");
    t.add("ingestd_collector_link_up %d\n", linkUp ? 1 : 0);
}

// Places the temporary file in the same directory, so the rename stays on one file system. For
// example, "/var/lib/m/ingestd.prom" gives "/var/lib/m/.ingestd.prom.tmp", and "ingestd.prom"
// gives ".ingestd.prom.tmp".
std::string temporaryFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name) + "." + path.substr(name) + ".tmp";
}

}  // namespace

MetricsFile::MetricsFile(const std::string& path, const Log& log)
    : path_(path), temporary_(temporaryFor(path)), log_(log) {}

// `errno` is saved before `unlink`, which may change it, and the unlink removes any partly written
// temporary file. `failing_` lets only the first failure of a run reach standard error, and a
// success clears it.
void MetricsFile::write(const StatsFigures& figures, bool linkUp) {
    if (tryWrite(figures, linkUp)) {
        failing_ = false;
        return;
    }
    const int error = errno;
    ::unlink(temporary_.c_str());
    if (!failing_) {
        failing_ = true;
        log_.error("warning, can't write metrics file %s: %s", path_.c_str(), std::strerror(error));
    }
}

// `O_TRUNC` discards whatever a failed earlier write left in the temporary file. The file at the
// path changes only through the final rename.
bool MetricsFile::tryWrite(const StatsFigures& figures, bool linkUp) {
    Text text;
    fill(text, figures, linkUp);
    tallyx::UniqueFd fd(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The mode whatever the umask (the service runs with 0077).
    if (!fd || ::fchmod(fd.get(), 0644) != 0) {
        return false;
    }
    std::size_t written = 0;
    // Loops until every byte is written, because `write` may accept only part of the text. EINTR
    // retries the write; a zero or error result fails the attempt.
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // A file system may report a failed write only when the file is closed.
    return ::close(fd.release()) == 0 && ::rename(temporary_.c_str(), path_.c_str()) == 0;
}

}  // namespace tallyx::ingestd
