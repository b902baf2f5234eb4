// Datagram builders of versions 1, 5, 7 and 8 over the shared layout tables.
#include "pktsynth/classic_builders.hpp"

#include <utility>

#include "pktsynth/text.hpp"
#include "tallyx/bytes.hpp"

namespace tallyx::pktsynth {

namespace {

using classic::Field;
using classic::Layout;

// The engine type of the schemes whose records come from a shortcut engine (codes 6, 7 and 8).
constexpr std::uint8_t kV8ShortcutEngineType = 2;

// A layout known when the program is compiled, as a type: Of<kV5Header>, SchemeRecord<code - 1>.
template <const Layout& L>
struct Of {
    static constexpr const Layout& layout = L;
};
template <std::size_t I>
struct SchemeRecord {
    static constexpr const Layout& layout = *classic::kSchemes[I].record;
};

// Writes a field that the layout must have; its place and size are fixed when the program is
// compiled, so each write compiles to one byte-order swap and one store.
template <typename L, Field f>
inline void put(std::uint8_t* base, std::uint32_t v) {
    constexpr classic::FieldSpec place = L::layout.place(f);
    std::uint8_t* p = base + place.offset;
    if constexpr (place.size == 4) {
        putBe32(p, v);
    } else if constexpr (place.size == 2) {
        putBe16(p, static_cast<std::uint16_t>(v));
    } else {
        static_assert(place.size == 1, "the layout lacks this field");
        *p = static_cast<std::uint8_t>(v);
    }
}

// Writes a field if the layout has it.
template <typename L, Field f>
inline void putIfPresent(std::uint8_t* base, std::uint32_t v) {
    if constexpr (L::layout.has(f)) {
        put<L, f>(base, v);
    }
}

// Writes every field of the layout that has a current value of the same name; the fields
// without one (flows, marked_tos, pads, reserved) are left as they are, that is zero.
template <typename L>
inline void writeRecord(std::uint8_t* r, const FlowValues& v) {
    using F = Field;
    putIfPresent<L, F::srcaddr>(r, v.srcaddr);
    putIfPresent<L, F::dstaddr>(r, v.dstaddr);
    putIfPresent<L, F::src_prefix>(r, v.src_prefix);
    putIfPresent<L, F::dst_prefix>(r, v.dst_prefix);
    putIfPresent<L, F::nexthop>(r, v.nexthop);
    putIfPresent<L, F::input>(r, v.input);
    putIfPresent<L, F::output>(r, v.output);
    putIfPresent<L, F::dPkts>(r, v.dPkts);
    putIfPresent<L, F::dOctets>(r, v.dOctets);
    putIfPresent<L, F::First>(r, v.First);
    putIfPresent<L, F::Last>(r, v.Last);
    putIfPresent<L, F::srcport>(r, v.srcport);
    putIfPresent<L, F::dstport>(r, v.dstport);
    putIfPresent<L, F::prot>(r, v.prot);
    putIfPresent<L, F::tos>(r, v.tos);
    putIfPresent<L, F::tcp_flags>(r, v.tcp_flags);
    putIfPresent<L, F::flags>(r, v.flags);
    putIfPresent<L, F::tcp_retx_cnt>(r, v.tcp_retx_cnt);
    putIfPresent<L, F::tcp_retx_secs>(r, v.tcp_retx_secs);
    putIfPresent<L, F::tcp_misseq_cnt>(r, v.tcp_misseq_cnt);
    putIfPresent<L, F::src_as>(r, v.src_as);
    putIfPresent<L, F::dst_as>(r, v.dst_as);
    putIfPresent<L, F::src_mask>(r, v.src_mask);
    putIfPresent<L, F::dst_mask>(r, v.dst_mask);
    putIfPresent<L, F::extraPkts>(r, v.extraPkts);
    putIfPresent<L, F::router_sc>(r, v.router_sc);
}

// The header start that every fixed-record version shares.
template <typename H>
inline void writeCommonHeader(std::uint8_t* h, std::uint16_t version, std::uint16_t count,
                              std::uint32_t unix_secs) {
    put<H, Field::version>(h, version);
    put<H, Field::count>(h, count);
    put<H, Field::SysUptime>(h, SysUptime);
    put<H, Field::unix_secs>(h, unix_secs);
    put<H, Field::unix_nsecs>(h, unix_nsecs);
}

// The order in which -a keywords are tried.
constexpr std::uint8_t kKeywordOrder[] = {1, 2, 10, 9, 3, 11, 4, 12, 5, 13, 6, 8, 7, 14};
static_assert(std::size(kKeywordOrder) == classic::kSchemes.size());

}  // namespace

std::uint8_t getV8_aggtype(const char* keyword) {
    for (const std::uint8_t code : kKeywordOrder) {
        if (equalsIgnoringCase(keyword, classic::scheme(code)->keyword)) {
            return code;
        }
    }
    return 0;
}

// Copies that the byte stores cannot alias, so that the values stay in registers for a whole
// datagram.
template <typename R>
void ClassicRecords::writeRecords(std::uint8_t* first, std::uint16_t count) {
    FlowValues values = flowData;
    std::uint32_t index = recordIndex;
    const std::uint32_t unique = UniqueRecordCount;
    for (std::uint16_t i = 0; i < count; ++i) {
        writeRecord<R>(first + std::size_t{i} * R::layout.size, values);
        incrementData(values, index, unique);
    }
    flowData = values;
    recordIndex = index;
}

void ClassicRecords::buildPak_v1(std::span<std::uint8_t, kV1FlowBytes> datagram,
                                 std::uint32_t unix_secs) {
    constexpr std::uint16_t count = classic::versionInfo(1)->maxCount;
    using hl = Of<classic::kV1Header>;
    std::uint8_t* h = datagram.data();
    writeCommonHeader<hl>(h, 1, count, unix_secs);
    writeRecords<Of<classic::kV1Record>>(h + hl::layout.size, count);
}

void ClassicRecords::buildPak_v5(std::span<std::uint8_t, kV5FlowBytes> datagram,
                                 std::uint32_t unix_secs, std::uint32_t& v5FlowSequence) {
    constexpr std::uint16_t count = classic::versionInfo(5)->maxCount;
    using hl = Of<classic::kV5Header>;
    std::uint8_t* h = datagram.data();
    writeCommonHeader<hl>(h, 5, count, unix_secs);
    put<hl, Field::flow_sequence>(h, v5FlowSequence);
    put<hl, Field::engine_type>(h, kEngineType);
    put<hl, Field::engine_id>(h, kEngineId);
    writeRecords<Of<classic::kV5Record>>(h + hl::layout.size, count);
    v5FlowSequence += count;
}

void ClassicRecords::buildPak_v7(std::span<std::uint8_t, kV7FlowBytes> datagram,
                                 std::uint32_t unix_secs, std::uint32_t& v7FlowSequence) {
    constexpr std::uint16_t count = classic::versionInfo(7)->maxCount;
    using hl = Of<classic::kV7Header>;
    std::uint8_t* h = datagram.data();
    writeCommonHeader<hl>(h, 7, count, unix_secs);
    put<hl, Field::flow_sequence>(h, v7FlowSequence);
    writeRecords<Of<classic::kV7Record>>(h + hl::layout.size, count);
    v7FlowSequence += count;
}

// One builder per scheme, its record layout fixed at compile time.
template <std::size_t I>
void ClassicRecords::buildV8Scheme(std::uint8_t* h, std::uint32_t unix_secs,
                                   std::uint32_t& v8FlowSequence) {
    constexpr const classic::Scheme& scheme = classic::kSchemes[I];
    using hl = Of<classic::kV8Header>;
    writeCommonHeader<hl>(h, 8, scheme.maxCount, unix_secs);
    put<hl, Field::flow_sequence>(h, v8FlowSequence);
    put<hl, Field::aggregation>(h, scheme.code);
    put<hl, Field::agg_version>(h, classic::kV8AggVersion);
    constexpr bool shortcut = scheme.code >= 6 && scheme.code <= 8;
    put<hl, Field::engine_type>(h, shortcut ? kV8ShortcutEngineType : kEngineType);
    writeRecords<SchemeRecord<I>>(h + hl::layout.size, scheme.maxCount);
    v8FlowSequence += scheme.maxCount;
}

void ClassicRecords::buildPak_v8(std::span<std::uint8_t, kV8FlowBytes> datagram,
                                 std::uint32_t unix_secs, std::uint32_t& v8FlowSequence) {
    // The builder of the scheme whose code aggType is, if any.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((classic::kSchemes[I].code == aggType
              ? buildV8Scheme<I>(datagram.data(), unix_secs, v8FlowSequence)
              : void()),
         ...);
    }
    (std::make_index_sequence<classic::kSchemes.size()>());
}

}  // namespace tallyx::pktsynth
