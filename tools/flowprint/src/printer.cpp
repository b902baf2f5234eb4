// What flowprint prints for each datagram: the summary line, the table of each fixed-record
// version and version 8 scheme, the version 9 flowset lines and the acknowledgment line.
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "flowprint/flowprint.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowprint {
namespace {

using classic::Field;
using classic::FieldSpec;
using classic::Layout;
using F = Field;

// One conversion of a row format: the text before it, its width, and the field it shows (as a
// dotted quad for %s, as an unsigned decimal for %u).
struct Column {
    std::string_view before;
    std::size_t width = 0;
    bool address = false;
    FieldSpec place{};
};

inline constexpr std::size_t kMaxColumns = 12;

// A table: its header line, and its row format taken apart into columns.
struct Table {
    std::string_view header;
    std::array<Column, kMaxColumns> columns{};
    std::size_t columnCount = 0;
    std::string_view after;
};

// Takes a row format of "%<width>u" and "%<width>s" conversions apart and ties each conversion to
// its field of the record layout; a format that does not match its fields does not compile.
template <std::size_t N>
constexpr Table table(std::string_view header, std::string_view format, const Layout& record,
                      const Field (&fields)[N]) {
    Table t;
    t.header = header;
    std::size_t start = 0;
    for (std::size_t pos = format.find('%'); pos != std::string_view::npos;
         pos = format.find('%', start)) {
        if (t.columnCount == N || t.columnCount == kMaxColumns) {
            throw std::logic_error("more conversions than fields");
        }
        Column c;
        c.before = format.substr(start, pos - start);
        ++pos;
        while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
            c.width = c.width * 10 + static_cast<std::size_t>(format[pos++] - '0');
        }
        if (pos == format.size()) {
            throw std::logic_error("a conversion without its type");
        }
        c.place = record.place(fields[t.columnCount]);
        if (c.place.size == 0) {
            throw std::logic_error("a conversion without its field");
        }
        if (format[pos] == 's') {
            c.address = true;
            if (c.place.size != 4) {
                throw std::logic_error("%s shows a 4-byte address");
            }
        } else if (format[pos] != 'u') {
            throw std::logic_error("only %u and %s conversions");
        }
        t.columns[t.columnCount++] = c;
        start = pos + 1;
    }
    if (t.columnCount != N) {
        throw std::logic_error("fewer conversions than fields");
    }
    t.after = format.substr(start);
    return t;
}

// clang-format off
inline constexpr Table kV1Table = table(
    "          SrcIP           DstIP SPort DPort InInt OutInt  Prot       Pkts     Octets\n",
    "%15s %15s %5u %5u %5u %6u %5u %10u %10u\n", classic::kV1Record,
    {F::srcaddr, F::dstaddr, F::srcport, F::dstport, F::input, F::output, F::prot, F::dPkts,
     F::dOctets});
inline constexpr Table kV5Table = table(
    "          SrcIP           DstIP SPort DPort InInt OutInt  Prot       Pkts     Octets SrcAS DstAS\n",
    "%15s %15s %5u %5u %5u %6u %5u %10u %10u %5u %5u\n", classic::kV5Record,
    {F::srcaddr, F::dstaddr, F::srcport, F::dstport, F::input, F::output, F::prot, F::dPkts,
     F::dOctets, F::src_as, F::dst_as});
inline constexpr Table kV7Table = table(
    "          SrcIP           DstIP        ShtCutIp SPort DPort InInt OutInt  Prot       Pkts     Octets\n",
    "%15s %15s %15s %5u %5u %5u %6u %5u %10u %10u \n", classic::kV7Record,
    {F::srcaddr, F::dstaddr, F::router_sc, F::srcport, F::dstport, F::input, F::output, F::prot,
     F::dPkts, F::dOctets});

constexpr const Layout& v8(unsigned code) { return *classic::scheme(code)->record; }

// Indexed by scheme code - 1.
inline constexpr std::array<Table, 14> kV8Tables{
    table("InInt OutInt      Pkts     Octets SrcAS DstAS\n",
          "%5u %6u %10u %10u %5u %5u\n", v8(1),
          {F::input, F::output, F::dPkts, F::dOctets, F::src_as, F::dst_as}),
    table("SPort DPort  Prot       Pkts     Octets\n",
          "%5u %5u %5u %10u %10u\n", v8(2),
          {F::srcport, F::dstport, F::prot, F::dPkts, F::dOctets}),
    table("      SrcPrefix      Pkts     Octets SrcAS\n",
          "%15s %10u %10u %5u\n", v8(3),
          {F::src_prefix, F::dPkts, F::dOctets, F::src_as}),
    table("      DstPrefix      Pkts     Octets DstAS\n",
          "%15s %10u %10u %5u\n", v8(4),
          {F::dst_prefix, F::dPkts, F::dOctets, F::dst_as}),
    table("      SrcPrefix      DstPrefix      Pkts" "     Octets SrcAS DstAS\n",
          "%15s %15s %10u %10u %5u %5u\n", v8(5),
          {F::src_prefix, F::dst_prefix, F::dPkts, F::dOctets, F::src_as, F::dst_as}),
    table("      DstAddr      Pkts     Octets\n",
          "%15s %10u %10u\n", v8(6),
          {F::dstaddr, F::dPkts, F::dOctets}),
    table("      SrcAddr DstAddr      Pkts     Octets\n",
          "%15s %15s %10u %10u\n", v8(7),
          {F::srcaddr, F::dstaddr, F::dPkts, F::dOctets}),
    table("   SrcAddr  DstAddr   SPort DPort  Prot       Pkts     Octets \n",
          "%15s %15s %5u %5u %5u %10u %10u\n", v8(8),
          {F::srcaddr, F::dstaddr, F::srcport, F::dstport, F::prot, F::dPkts, F::dOctets}),
    table("InInt OutInt      Pkts     Octets SrcAS DstAS Tos\n",
          "%5u %6u %10u %10u %5u %5u %5u\n", v8(9),
          {F::input, F::output, F::dPkts, F::dOctets, F::src_as, F::dst_as, F::tos}),
    table("SPort DPort  Prot       Pkts     Octets InInt OutInt Tos\n",
          "%5u %5u %5u %10u %10u %5u %5u %5u\n", v8(10),
          {F::srcport, F::dstport, F::prot, F::dPkts, F::dOctets, F::input, F::output, F::tos}),
    table("      SrcPrefix      Pkts     Octets SrcAS Tos\n",
          "%15s %10u %10u %5u %5u\n", v8(11),
          {F::src_prefix, F::dPkts, F::dOctets, F::src_as, F::tos}),
    table("      DstPrefix      Pkts     Octets DstAS Tos\n",
          "%15s %10u %10u %5u %5u\n", v8(12),
          {F::dst_prefix, F::dPkts, F::dOctets, F::dst_as, F::tos}),
    table("      SrcPrefix      DstPrefix      Pkts" "     Octets SrcAS DstAS Tos\n",
          "%15s %15s %10u %10u %5u %5u %5u\n", v8(13),
          {F::src_prefix, F::dst_prefix, F::dPkts, F::dOctets, F::src_as, F::dst_as, F::tos}),
    table("      SrcPrefix      DstPrefix    Pro  Pkts"
          "     Octets SrcMask DstMask Tos SrcPort DstPort InInf OutInf\n",
          "%15s %15s %5u %10u %10u %5u %5u %5u %5u %5u %5u %5u\n", v8(14),
          {F::src_prefix, F::dst_prefix, F::prot, F::dPkts, F::dOctets, F::src_mask, F::dst_mask,
           F::tos, F::srcport, F::dstport, F::input, F::output}),
};
// clang-format on

// The longest row a table can make: a decimal has at most 10 digits, an address 15 characters.
constexpr std::size_t rowBound(const Table& t) {
    std::size_t n = t.after.size();
    for (std::size_t i = 0; i < t.columnCount; ++i) {
        n += t.columns[i].before.size() + std::max<std::size_t>(t.columns[i].width, 15);
    }
    return n;
}

inline constexpr std::size_t kRowBuffer = 256;
static_assert(rowBound(kV1Table) <= kRowBuffer && rowBound(kV5Table) <= kRowBuffer &&
              rowBound(kV7Table) <= kRowBuffer);
static_assert(std::all_of(kV8Tables.begin(), kV8Tables.end(),
                          [](const Table& t) { return rowBound(t) <= kRowBuffer; }));

const Table* tableOf(const Received& d) {
    switch (d.version()) {
        case 1:
            return &kV1Table;
        case 5:
            return &kV5Table;
        case 7:
            return &kV7Table;
        default:
            return d.scheme() != nullptr ? &kV8Tables[d.scheme()->code - 1] : nullptr;
    }
}

// Writes v in decimal ending just before end; returns where it starts.
char* decimal(std::uint32_t v, char* end) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

char* dottedQuad(std::uint32_t a, char* end) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (shift != 0) {
            *--end = '.';
        }
        end = decimal((a >> shift) & 0xff, end);
    }
    return end;
}

// One row, right-aligned in each column as printf would do it, written in one call.
void putRow(std::FILE* out, const Table& t, const std::uint8_t* record) {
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
        if (n < c.width) {
            p = std::fill_n(p, c.width - n, ' ');
        }
        p = std::copy(from, static_cast<const char*>(end), p);
    }
    p = std::copy(t.after.begin(), t.after.end(), p);
    std::fwrite(line, 1, static_cast<std::size_t>(p - line), out);
}

}  // namespace

Printer::Printer(std::FILE* out, std::FILE* err, const char* program, bool ackOnly)
    : out_(out), err_(err), program_(program), ackOnly_(ackOnly) {}

bool Printer::print(Received& d, const char* sender) {
    const unsigned version = d.version();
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
    if (ackOnly_) {
        std::fprintf(out_, "Received a version %u flow from %s\n", version, sender);
        return true;
    }
    flowTotal_ += d.count();
    ++datagramNumber_;
    if (version == v9::kVersion) {
        summary(d, sender);
        flowsets(d.bytes());
        return true;
    }
    if (version == 5) {
        const unsigned engineType = d.header(Field::engine_type);
        const char* time = timeText(d.exportSecs());
        if (engineType == 0) {
            std::fprintf(out_, "\nFlowstat %d [%d] from %s MNE, %s", datagramNumber(), flowTotal(),
                         sender, time);
        } else if (engineType == 1) {
            std::fprintf(out_, "\nFlowstat %d [%d] from %s LCE %u, %s", datagramNumber(),
                         flowTotal(), sender, d.header(Field::engine_id), time);
        } else {
            std::fprintf(err_, "Received a version 5 flow from %s, with unknown engine_type %u\n",
                         sender, engineType);
            return false;
        }
    } else {
        summary(d, sender);
    }
    const Table* t = tableOf(d);
    if (t == nullptr) {
        return true;
    }
    std::fwrite(t->header.data(), 1, t->header.size(), out_);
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

const char* Printer::timeText(std::uint32_t secs) {
    if (!timeValid_ || secs != timeSecs_) {
        time_ = ctimeText(secs);
        timeSecs_ = secs;
        timeValid_ = true;
    }
    return time_.data();
}

}  // namespace tallyx::flowprint
