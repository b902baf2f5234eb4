// Wire format of Tallyx export datagrams of versions 1, 5, 7 and 8: sizes, limits, the version 8
// aggregation schemes, and one table of field offsets per header and record layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tallyx/bytes.hpp"

namespace tallyx::classic {

// Every field name that appears in a header or record layout, by its wire name.
enum class Field : std::uint8_t {
    // headers
    version,
    count,
    SysUptime,
    unix_secs,
    unix_nsecs,
    flow_sequence,
    engine_type,
    engine_id,
    aggregation,
    agg_version,
    // records
    srcaddr,
    dstaddr,
    nexthop,
    input,
    output,
    dPkts,
    dOctets,
    First,
    Last,
    srcport,
    dstport,
    prot,
    tos,
    flags,
    tcp_retx_cnt,
    tcp_retx_secs,
    tcp_misseq_cnt,
    tcp_flags,
    src_as,
    dst_as,
    src_mask,
    dst_mask,
    router_sc,
    flows,
    src_prefix,
    dst_prefix,
    marked_tos,
    extraPkts,
    // zero bytes, never interpreted
    pad,
    pad1,
    pad2,
    reserved,
};

std::string_view fieldName(Field f);

struct FieldSpec {
    Field field;
    std::uint8_t offset;
    std::uint8_t size;  // 1, 2 or 4
};

struct Layout {
    std::string_view name;
    std::uint16_t size;
    std::span<const FieldSpec> fields;

    // The field's place, or a zero-size place when the layout lacks it. Found by index and
    // returned by value, so that it stays a constant expression in every build (sanitizer builds
    // refuse to compare pointers while compiling).
    constexpr FieldSpec place(Field f) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].field == f) {
                return fields[i];
            }
        }
        return FieldSpec{f, 0, 0};
    }
    constexpr bool has(Field f) const { return place(f).size != 0; }
    // The field's place; naming a field the layout lacks is a compile error in a constant
    // expression and a zero-size field place otherwise.
    constexpr FieldSpec at(Field f) const {
        const FieldSpec s = place(f);
        if (s.size == 0) {
            missingField();
        }
        return s;
    }
    // True when the fields of 1, 2 or 4 bytes follow one another from offset 0 without a gap or
    // an overlap, end exactly at the layout's size, and no field is named twice.
    constexpr bool fieldsFillSize() const {
        std::size_t next = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const FieldSpec& s = fields[i];
            if (s.offset != next || (s.size != 1 && s.size != 2 && s.size != 4)) {
                return false;
            }
            for (std::size_t j = 0; j < i; ++j) {
                if (fields[j].field == s.field) {
                    return false;
                }
            }
            next += s.size;
        }
        return next == size;
    }

  private:
    static void missingField() {}
};

// Reads a field of 1, 2 or 4 bytes (a zero-size field place reads 0).
inline std::uint32_t get(const std::uint8_t* base, FieldSpec s) {
    const std::uint8_t* p = base + s.offset;
    switch (s.size) {
        case 1:
            return *p;
        case 2:
            return be16(p);
        case 4:
            return be32(p);
        default:
            return 0;
    }
}

// Writes the low bytes of v into a field of 1, 2 or 4 bytes (a zero-size field place writes
// nothing).
inline void set(std::uint8_t* base, FieldSpec s, std::uint32_t v) {
    std::uint8_t* p = base + s.offset;
    switch (s.size) {
        case 1:
            *p = static_cast<std::uint8_t>(v);
            break;
        case 2:
            putBe16(p, static_cast<std::uint16_t>(v));
            break;
        case 4:
            putBe32(p, v);
            break;
        default:
            break;
    }
}

inline std::uint32_t get(const std::uint8_t* base, const Layout& l, Field f) {
    return get(base, l.at(f));
}
inline void set(std::uint8_t* base, const Layout& l, Field f, std::uint32_t v) {
    set(base, l.at(f), v);
}

namespace detail {
using F = Field;
// clang-format off
inline constexpr FieldSpec kV1Header[] = {
    {F::version, 0, 2}, {F::count, 2, 2}, {F::SysUptime, 4, 4}, {F::unix_secs, 8, 4},
    {F::unix_nsecs, 12, 4}};
inline constexpr FieldSpec kV5Header[] = {
    {F::version, 0, 2}, {F::count, 2, 2}, {F::SysUptime, 4, 4}, {F::unix_secs, 8, 4},
    {F::unix_nsecs, 12, 4}, {F::flow_sequence, 16, 4}, {F::engine_type, 20, 1},
    {F::engine_id, 21, 1}, {F::reserved, 22, 2}};
inline constexpr FieldSpec kV7Header[] = {
    {F::version, 0, 2}, {F::count, 2, 2}, {F::SysUptime, 4, 4}, {F::unix_secs, 8, 4},
    {F::unix_nsecs, 12, 4}, {F::flow_sequence, 16, 4}, {F::reserved, 20, 4}};
inline constexpr FieldSpec kV8Header[] = {
    {F::version, 0, 2}, {F::count, 2, 2}, {F::SysUptime, 4, 4}, {F::unix_secs, 8, 4},
    {F::unix_nsecs, 12, 4}, {F::flow_sequence, 16, 4}, {F::engine_type, 20, 1},
    {F::engine_id, 21, 1}, {F::aggregation, 22, 1}, {F::agg_version, 23, 1},
    {F::reserved, 24, 4}};

inline constexpr FieldSpec kV1Record[] = {
    {F::srcaddr, 0, 4}, {F::dstaddr, 4, 4}, {F::nexthop, 8, 4}, {F::input, 12, 2},
    {F::output, 14, 2}, {F::dPkts, 16, 4}, {F::dOctets, 20, 4}, {F::First, 24, 4},
    {F::Last, 28, 4}, {F::srcport, 32, 2}, {F::dstport, 34, 2}, {F::pad1, 36, 2},
    {F::prot, 38, 1}, {F::tos, 39, 1}, {F::flags, 40, 1}, {F::tcp_retx_cnt, 41, 1},
    {F::tcp_retx_secs, 42, 1}, {F::tcp_misseq_cnt, 43, 1}, {F::reserved, 44, 4}};
inline constexpr FieldSpec kV5Record[] = {
    {F::srcaddr, 0, 4}, {F::dstaddr, 4, 4}, {F::nexthop, 8, 4}, {F::input, 12, 2},
    {F::output, 14, 2}, {F::dPkts, 16, 4}, {F::dOctets, 20, 4}, {F::First, 24, 4},
    {F::Last, 28, 4}, {F::srcport, 32, 2}, {F::dstport, 34, 2}, {F::pad1, 36, 1},
    {F::tcp_flags, 37, 1}, {F::prot, 38, 1}, {F::tos, 39, 1}, {F::src_as, 40, 2},
    {F::dst_as, 42, 2}, {F::src_mask, 44, 1}, {F::dst_mask, 45, 1}, {F::pad2, 46, 2}};
inline constexpr FieldSpec kV7Record[] = {
    {F::srcaddr, 0, 4}, {F::dstaddr, 4, 4}, {F::nexthop, 8, 4}, {F::input, 12, 2},
    {F::output, 14, 2}, {F::dPkts, 16, 4}, {F::dOctets, 20, 4}, {F::First, 24, 4},
    {F::Last, 28, 4}, {F::srcport, 32, 2}, {F::dstport, 34, 2}, {F::flags, 36, 1},
    {F::tcp_flags, 37, 1}, {F::prot, 38, 1}, {F::tos, 39, 1}, {F::src_as, 40, 2},
    {F::dst_as, 42, 2}, {F::src_mask, 44, 1}, {F::dst_mask, 45, 1}, {F::pad2, 46, 2},
    {F::router_sc, 48, 4}};

// Version 8: the twenty bytes that every scheme but 6, 7 and 8 begins with, then its own tail.
#define TALLYX_V8_COMMON \
    {F::flows, 0, 4}, {F::dPkts, 4, 4}, {F::dOctets, 8, 4}, {F::First, 12, 4}, {F::Last, 16, 4}
inline constexpr FieldSpec kV8As[] = {TALLYX_V8_COMMON,
    {F::src_as, 20, 2}, {F::dst_as, 22, 2}, {F::input, 24, 2}, {F::output, 26, 2}};
inline constexpr FieldSpec kV8ProtoPort[] = {TALLYX_V8_COMMON,
    {F::prot, 20, 1}, {F::pad, 21, 1}, {F::reserved, 22, 2}, {F::srcport, 24, 2},
    {F::dstport, 26, 2}};
inline constexpr FieldSpec kV8SrcPrefix[] = {TALLYX_V8_COMMON,
    {F::src_prefix, 20, 4}, {F::src_mask, 24, 1}, {F::pad, 25, 1}, {F::src_as, 26, 2},
    {F::input, 28, 2}, {F::reserved, 30, 2}};
inline constexpr FieldSpec kV8DstPrefix[] = {TALLYX_V8_COMMON,
    {F::dst_prefix, 20, 4}, {F::dst_mask, 24, 1}, {F::pad, 25, 1}, {F::dst_as, 26, 2},
    {F::output, 28, 2}, {F::reserved, 30, 2}};
inline constexpr FieldSpec kV8Prefix[] = {TALLYX_V8_COMMON,
    {F::src_prefix, 20, 4}, {F::dst_prefix, 24, 4}, {F::dst_mask, 28, 1}, {F::src_mask, 29, 1},
    {F::pad, 30, 2}, {F::src_as, 32, 2}, {F::dst_as, 34, 2}, {F::input, 36, 2},
    {F::output, 38, 2}};
inline constexpr FieldSpec kV8DestOnly[] = {
    {F::dstaddr, 0, 4}, {F::dPkts, 4, 4}, {F::dOctets, 8, 4}, {F::First, 12, 4},
    {F::Last, 16, 4}, {F::output, 20, 2}, {F::tos, 22, 1}, {F::marked_tos, 23, 1},
    {F::extraPkts, 24, 4}, {F::router_sc, 28, 4}};
inline constexpr FieldSpec kV8SrcDst[] = {
    {F::dstaddr, 0, 4}, {F::srcaddr, 4, 4}, {F::dPkts, 8, 4}, {F::dOctets, 12, 4},
    {F::First, 16, 4}, {F::Last, 20, 4}, {F::output, 24, 2}, {F::input, 26, 2},
    {F::tos, 28, 1}, {F::marked_tos, 29, 1}, {F::reserved, 30, 2}, {F::extraPkts, 32, 4},
    {F::router_sc, 36, 4}};
inline constexpr FieldSpec kV8FullFlow[] = {
    {F::dstaddr, 0, 4}, {F::srcaddr, 4, 4}, {F::dstport, 8, 2}, {F::srcport, 10, 2},
    {F::dPkts, 12, 4}, {F::dOctets, 16, 4}, {F::First, 20, 4}, {F::Last, 24, 4},
    {F::output, 28, 2}, {F::input, 30, 2}, {F::tos, 32, 1}, {F::prot, 33, 1},
    {F::marked_tos, 34, 1}, {F::pad, 35, 1}, {F::extraPkts, 36, 4}, {F::router_sc, 40, 4}};
inline constexpr FieldSpec kV8TosAs[] = {TALLYX_V8_COMMON,
    {F::src_as, 20, 2}, {F::dst_as, 22, 2}, {F::input, 24, 2}, {F::output, 26, 2},
    {F::tos, 28, 1}, {F::pad, 29, 1}, {F::reserved, 30, 2}};
inline constexpr FieldSpec kV8TosProtoPort[] = {TALLYX_V8_COMMON,
    {F::prot, 20, 1}, {F::tos, 21, 1}, {F::reserved, 22, 2}, {F::srcport, 24, 2},
    {F::dstport, 26, 2}, {F::input, 28, 2}, {F::output, 30, 2}};
inline constexpr FieldSpec kV8TosSrcPrefix[] = {TALLYX_V8_COMMON,
    {F::src_prefix, 20, 4}, {F::src_mask, 24, 1}, {F::tos, 25, 1}, {F::src_as, 26, 2},
    {F::input, 28, 2}, {F::reserved, 30, 2}};
inline constexpr FieldSpec kV8TosDstPrefix[] = {TALLYX_V8_COMMON,
    {F::dst_prefix, 20, 4}, {F::dst_mask, 24, 1}, {F::tos, 25, 1}, {F::dst_as, 26, 2},
    {F::output, 28, 2}, {F::reserved, 30, 2}};
inline constexpr FieldSpec kV8TosPrefix[] = {TALLYX_V8_COMMON,
    {F::src_prefix, 20, 4}, {F::dst_prefix, 24, 4}, {F::dst_mask, 28, 1}, {F::src_mask, 29, 1},
    {F::tos, 30, 1}, {F::pad, 31, 1}, {F::src_as, 32, 2}, {F::dst_as, 34, 2},
    {F::input, 36, 2}, {F::output, 38, 2}};
inline constexpr FieldSpec kV8PrePortProtocol[] = {TALLYX_V8_COMMON,
    {F::src_prefix, 20, 4}, {F::dst_prefix, 24, 4}, {F::dst_mask, 28, 1}, {F::src_mask, 29, 1},
    {F::tos, 30, 1}, {F::prot, 31, 1}, {F::srcport, 32, 2}, {F::dstport, 34, 2},
    {F::input, 36, 2}, {F::output, 38, 2}};
#undef TALLYX_V8_COMMON
// clang-format on
}  // namespace detail

inline constexpr Layout kV1Header{"v1 header", 16, detail::kV1Header};
inline constexpr Layout kV5Header{"v5 header", 24, detail::kV5Header};
inline constexpr Layout kV7Header{"v7 header", 24, detail::kV7Header};
inline constexpr Layout kV8Header{"v8 header", 28, detail::kV8Header};
inline constexpr Layout kV1Record{"v1 record", 48, detail::kV1Record};
inline constexpr Layout kV5Record{"v5 record", 48, detail::kV5Record};
inline constexpr Layout kV7Record{"v7 record", 52, detail::kV7Record};

// No datagram of versions 1 to 8 is longer than this; receivers of those versions expect it.
inline constexpr std::size_t kMaxDatagram = 1468;
// Offset of the version 8 aggregation byte, the one field outside the common start that every
// tool reads before choosing a layout.
inline constexpr std::size_t kV8AggregationOffset = 22;
inline constexpr std::uint8_t kV8AggVersion = 2;

// A version 8 aggregation scheme: its keyword and record size are those of its record layout.
struct Scheme {
    std::uint8_t code;
    std::string_view keyword;
    std::uint16_t recordSize;
    std::uint16_t maxCount;
    const Layout* record;

    constexpr Scheme(std::uint8_t schemeCode, const Layout& layout, std::uint16_t largestCount)
        : code(schemeCode),
          keyword(layout.name),
          recordSize(layout.size),
          maxCount(largestCount),
          record(&layout) {}

    // A full datagram: the header and the largest count of records.
    constexpr std::uint16_t datagramBytes() const {
        return static_cast<std::uint16_t>(kV8Header.size + maxCount * recordSize);
    }
    // A recorded datafile holds every datagram of the scheme in a record of this size.
    constexpr std::uint16_t recordedSize() const { return datagramBytes(); }
};

namespace detail {
// Each scheme's record layout, named by the scheme's keyword.
inline constexpr Layout kV8Layouts[] = {
    {"AS", 28, kV8As},
    {"PROTOPORT", 28, kV8ProtoPort},
    {"SRCPREFIX", 32, kV8SrcPrefix},
    {"DSTPREFIX", 32, kV8DstPrefix},
    {"PREFIX", 40, kV8Prefix},
    {"DESTONLY", 32, kV8DestOnly},
    {"SRCDST", 40, kV8SrcDst},
    {"FULLFLOW", 44, kV8FullFlow},
    {"TOSAS", 32, kV8TosAs},
    {"TOSPROTOPORT", 32, kV8TosProtoPort},
    {"TOSSRCPREFIX", 32, kV8TosSrcPrefix},
    {"TOSDSTPREFIX", 32, kV8TosDstPrefix},
    {"TOSPREFIX", 40, kV8TosPrefix},
    {"PREPORTPROTOCOL", 40, kV8PrePortProtocol},
};
}  // namespace detail

// The fourteen schemes, indexed by code - 1. Largest counts are the table's limits, not the most
// that 1468 bytes would hold.
inline constexpr std::array<Scheme, 14> kSchemes{{
    {1, detail::kV8Layouts[0], 51},
    {2, detail::kV8Layouts[1], 51},
    {3, detail::kV8Layouts[2], 44},
    {4, detail::kV8Layouts[3], 44},
    {5, detail::kV8Layouts[4], 35},
    {6, detail::kV8Layouts[5], 45},
    {7, detail::kV8Layouts[6], 36},
    {8, detail::kV8Layouts[7], 32},
    {9, detail::kV8Layouts[8], 44},
    {10, detail::kV8Layouts[9], 44},
    {11, detail::kV8Layouts[10], 44},
    {12, detail::kV8Layouts[11], 44},
    {13, detail::kV8Layouts[12], 35},
    {14, detail::kV8Layouts[13], 35},
}};

// The scheme with this code, or nullptr outside 1 to 14.
constexpr const Scheme* scheme(unsigned code) {
    return code >= 1 && code <= kSchemes.size() ? &kSchemes[code - 1] : nullptr;
}

// Sizes and limits of one fixed-record version; for version 8 the record size and the largest
// count come from the scheme and are 0 here.
struct VersionInfo {
    std::uint16_t version;
    const Layout* header;
    const Layout* record;  // nullptr for version 8
    std::uint16_t maxCount;

    constexpr std::uint16_t headerSize() const { return header->size; }
    // Versions are told apart by the count, not by the record pointer: comparing the address of a
    // layout with nullptr is not a constant expression in a sanitizer build.
    constexpr std::uint16_t recordSize() const { return maxCount != 0 ? record->size : 0; }
    // A full datagram of versions 1, 5 and 7 (0 for version 8: see Scheme).
    constexpr std::uint16_t datagramBytes() const {
        return maxCount == 0 ? 0
                             : static_cast<std::uint16_t>(header->size + maxCount * record->size);
    }
};

inline constexpr std::array<VersionInfo, 4> kVersions{{
    {1, &kV1Header, &kV1Record, 24},
    {5, &kV5Header, &kV5Record, 30},
    {7, &kV7Header, &kV7Record, 27},
    {8, &kV8Header, nullptr, 0},
}};

namespace detail {
// Checked while compiling: every layout's fields fill it exactly, every scheme sits at its code's
// place and every full datagram fits the largest datagram.
constexpr bool layoutsAreSound() {
    for (const VersionInfo& v : kVersions) {
        if (!v.header->fieldsFillSize() || (v.maxCount != 0 && !v.record->fieldsFillSize()) ||
            v.datagramBytes() > kMaxDatagram) {
            return false;
        }
    }
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        const Scheme& s = kSchemes[i];
        if (s.code != i + 1 || !s.record->fieldsFillSize() || s.datagramBytes() > kMaxDatagram) {
            return false;
        }
    }
    return true;
}
static_assert(layoutsAreSound(), "a layout's fields do not fill it, or a scheme is out of place");
}  // namespace detail

// The fixed-record version with this number, or nullptr (for 9 and every unknown version).
constexpr const VersionInfo* versionInfo(unsigned version) {
    for (const VersionInfo& v : kVersions) {
        if (v.version == version) {
            return &v;
        }
    }
    return nullptr;
}

// The first 16-bit field of any datagram, versions 1 to 9; nullopt when fewer than 2 bytes.
std::optional<std::uint16_t> peekVersion(std::span<const std::uint8_t> datagram);

// What a receiver learns from a fixed-record datagram before it looks at the records.
enum class DecodeStatus {
    ok,
    shortHeader,     // fewer bytes than the version's header
    unknownVersion,  // not 1, 5, 7 or 8
    unknownScheme,   // version 8 with an aggregation code outside 1 to 14
    countAboveLimit,
};

struct Datagram {
    DecodeStatus status = DecodeStatus::shortHeader;
    std::uint16_t version = 0;
    std::uint16_t count = 0;
    const VersionInfo* info = nullptr;
    const Scheme* scheme = nullptr;  // version 8 only
    const Layout* header = nullptr;
    const Layout* record = nullptr;  // nullptr for an unknown scheme
    std::span<const std::uint8_t> bytes;

    std::uint32_t headerField(Field f) const { return get(bytes.data(), *header, f); }
    // Records that the received bytes hold in full, at most count; fewer than count means the
    // datagram was cut short, which the caller decides how to treat. Without a record layout (an
    // unknown version 8 scheme) there are none and nothing counts as cut.
    std::size_t recordsPresent() const;
    bool truncated() const { return record != nullptr && recordsPresent() < count; }
    // The i-th record, only for i below recordsPresent().
    const std::uint8_t* recordAt(std::size_t i) const {
        return bytes.data() + header->size + i * record->size;
    }
};

// Reads the header of a fixed-record datagram and checks its version, its scheme and its count
// against the limit. Never reads outside the bytes given.
Datagram decode(std::span<const std::uint8_t> datagram);

}  // namespace tallyx::classic
