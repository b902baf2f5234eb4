// What flowprint prints for each datagram: the summary line, the table of each fixed-record
// version and version 8 scheme, the version 9 flowset lines and the acknowledgment line.
#include <algorithm>
#include <cstring>

#include "flowprint/flowprint.hpp"
#include "tables.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowprint {
namespace {

// One row, right-aligned in each column as printf would do it, written in one call.
void putRow(std::FILE* out, const Table& t, const std::uint8_t* record) {
    // The buffer needs no bounds checks: the static_asserts in tables.hpp keep every table's
    // rowBound within kRowBuffer, and rowBound counts each column at no less than 15 characters,
    // which is the longest a decimal or dotted quad can be.
    char line[kRowBuffer];
    char* p = line;
    for (std::size_t i = 0; i < t.columnCount; ++i) {
        const Column& c = t.columns[i];
        p = std::copy(c.before.begin(), c.before.end(), p);
        char text[16];
        char* const end = text + sizeof text;
        const std::uint32_t v = classic::get(record, c.place);
        const char* from = c.address ? dottedQuad(v, end) : decimal(v, end);
        const std::size_t n = static_cast<std::size_t>(end - from);
        // For example, width 5 and value 80 give n = 2, so three spaces come before "80"; a text
        // wider than its column is written whole, as printf would.
        if (n < c.width) {
            p = std::fill_n(p, c.width - n, ' ');
        }
        p = std::copy(from, static_cast<const char*>(end), p);
    }
    p = std::copy(t.after.begin(), t.after.end(), p);
    std::fwrite(line, 1, static_cast<std::size_t>(p - line), out);
}

}  // namespace

Printer::Printer(std::FILE* out, std::FILE* err, const char* program, bool ackOnly, bool json)
    : out_(out), err_(err), program_(program), ackOnly_(ackOnly) {
    if (json) {
        json_.emplace(out);
    }
}

// Returns false after writing a message to err_. The version checks come before the ackOnly
// branch, so even in acknowledgment mode an invalid datagram is reported and rejected.
bool Printer::print(Received& d, const Origin& origin) {
    const unsigned version = d.version();
    // Version 9 skips these checks; every other version must be classic and have a header count
    // within the limit.
    if (version != v9::kVersion) {
        if (!d.isClassic()) {
            std::fprintf(err_,
                         "%s: Received datagram with unknown or invalid version number = %u\n",
                         program_, version);
            return false;
        }
        if (d.countAboveLimit()) {
            flowtool::reportInvalidFlowCount(err_, program_);
            return false;
        }
    }
    const IpAddressText sender = addressText(origin.exporter);
    // An acknowledgment prints one line and leaves datagramNumber_ and flowTotal_ untouched.
    if (ackOnly_) {
        if (json_) {
            json_->acknowledgment(origin, sender.data(), d);
        } else {
            std::fprintf(out_, "Received a version %u flow from %s\n", version, sender.data());
        }
        return true;
    }
    // The counters already include this datagram, so the first datagram prints as "Flowstat 1
    // [n]".
    flowTotal_ += d.count();
    ++datagramNumber_;
    // Only version 5 reads engine_type; every other version gets 0, which passes the check below.
    const unsigned engineType = version == 5 ? d.header(Field::engine_type) : 0;
    if (engineType > 1) {
        std::fprintf(err_, "Received a version 5 flow from %s, with unknown engine_type %u\n",
                     sender.data(), engineType);
        return false;
    }
    // JSON output replaces all the text output below, including the table.
    if (json_) {
        json_->content(origin, sender.data(), d, datagramNumber(), flowTotal());
        return true;
    }
    if (version == v9::kVersion) {
        summary(d, sender.data());
        flowsets(d.bytes());
        return true;
    }
    if (version == 5) {
        // An engine_type of 0 prints MNE; 1 prints LCE with the engine_id.
        const char* time = timeText(d.exportSecs());
        if (engineType == 0) {
            std::fprintf(out_, "\nFlowstat %d [%d] from %s MNE, %s", datagramNumber(), flowTotal(),
                         sender.data(), time);
        } else {
            std::fprintf(out_, "\nFlowstat %d [%d] from %s LCE %u, %s", datagramNumber(),
                         flowTotal(), sender.data(), d.header(Field::engine_id), time);
        }
    } else {
        summary(d, sender.data());
    }
    // A version 8 datagram whose scheme has no table gets a null here, so only its summary line is
    // printed.
    const Table* t = tableOf(d);
    if (t == nullptr) {
        return true;
    }
    std::fwrite(t->header.data(), 1, t->header.size(), out_);
    // The count comes from the header, which was checked against the limit above.
    for (std::size_t i = 0; i < d.count(); ++i) {
        putRow(out_, *t, d.record(i));
    }
    return true;
}

void Printer::summary(const Received& d, const char* sender) {
    std::fprintf(out_, "\nFlowstat %d [%d] from %s, %s", datagramNumber(), flowTotal(), sender,
                 timeText(d.exportSecs()));
}

void Printer::flowsets(std::span<const std::uint8_t> datagram) {
    // Every flowset whose header lies inside the datagram gets its line; the walk then stops
    // without a word.
    v9::FlowsetWalker walk(datagram);
    v9::Flowset f;
    while (walk.next(f)) {
        // Template and option template flowsets show their first template id. Ids below
        // kMinDataFlowsetId other than those two are reserved, and any larger id is a data
        // flowset, printed as its template id.
        if (f.id == v9::kTemplateFlowsetId) {
            std::fprintf(out_, "    template flow set: template id=%hu, %hu bytes\n",
                         f.firstTemplateId, f.length);
        } else if (f.id == v9::kOptionTemplateFlowsetId) {
            std::fprintf(out_, "    option template flow set: template id=%hu, %hu bytes\n",
                         f.firstTemplateId, f.length);
        } else if (f.id < v9::kMinDataFlowsetId) {
            std::fprintf(out_, "    unknown reserved flow set: id=%u, %hu bytes\n", unsigned{f.id},
                         f.length);
        } else {
            std::fprintf(out_, "    data flow set: template id=%hu, %hu bytes\n", f.id, f.length);
        }
    }
}

// Only the last second converted is cached, so consecutive datagrams that share an export second
// reuse time_. The returned text stays valid until a call with a different second.
const char* Printer::timeText(std::uint32_t secs) {
    if (!timeValid_ || secs != timeSecs_) {
        time_ = ctimeText(secs);
        timeSecs_ = secs;
        timeValid_ = true;
    }
    return time_.data();
}

}  // namespace tallyx::flowprint
