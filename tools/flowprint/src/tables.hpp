// flowprint's tables: the header line and the row format of each fixed-record version and
// version 8 scheme, each conversion tied to its field of the record layout, and the number and
// address texts of the rows. The text rows and the JSON records show the same fields.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tallyx/classic.hpp"
#include "tallyx/received.hpp"

namespace tallyx::flowprint {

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

inline const Table* tableOf(const Received& d) {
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
inline char* decimal(std::uint32_t v, char* end) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

inline char* dottedQuad(std::uint32_t a, char* end) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (shift != 0) {
            *--end = '.';
        }
        end = decimal((a >> shift) & 0xff, end);
    }
    return end;
}

}  // namespace tallyx::flowprint
