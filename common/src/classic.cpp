// Field names and header checks of the fixed-record versions.
#include "tallyx/classic.hpp"

namespace tallyx::classic {

// Returns the field's name as the tools print it. "?" is returned only for a value that matches no
// listed enumerator, such as an integer cast to Field.
std::string_view fieldName(Field f) {
    switch (f) {
        case Field::version:
            return "version";
        case Field::count:
            return "count";
        case Field::SysUptime:
            return "SysUptime";
        case Field::unix_secs:
            return "unix_secs";
        case Field::unix_nsecs:
            return "unix_nsecs";
        case Field::flow_sequence:
            return "flow_sequence";
        case Field::engine_type:
            return "engine_type";
        case Field::engine_id:
            return "engine_id";
        case Field::aggregation:
            return "aggregation";
        case Field::agg_version:
            return "agg_version";
        case Field::srcaddr:
            return "srcaddr";
        case Field::dstaddr:
            return "dstaddr";
        case Field::nexthop:
            return "nexthop";
        case Field::input:
            return "input";
        case Field::output:
            return "output";
        case Field::dPkts:
            return "dPkts";
        case Field::dOctets:
            return "dOctets";
        case Field::First:
            return "First";
        case Field::Last:
            return "Last";
        case Field::srcport:
            return "srcport";
        case Field::dstport:
            return "dstport";
        case Field::prot:
            return "prot";
        case Field::tos:
            return "tos";
        case Field::flags:
            return "flags";
        case Field::tcp_retx_cnt:
            return "tcp_retx_cnt";
        case Field::tcp_retx_secs:
            return "tcp_retx_secs";
        case Field::tcp_misseq_cnt:
            return "tcp_misseq_cnt";
        case Field::tcp_flags:
            return "tcp_flags";
        case Field::src_as:
            return "src_as";
        case Field::dst_as:
            return "dst_as";
        case Field::src_mask:
            return "src_mask";
        case Field::dst_mask:
            return "dst_mask";
        case Field::router_sc:
            return "router_sc";
        case Field::flows:
            return "flows";
        case Field::src_prefix:
            return "src_prefix";
        case Field::dst_prefix:
            return "dst_prefix";
        case Field::marked_tos:
            return "marked_tos";
        case Field::extraPkts:
            return "extraPkts";
        case Field::pad:
            return "pad";
        case Field::pad1:
            return "pad1";
        case Field::pad2:
            return "pad2";
        case Field::reserved:
            return "reserved";
    }
    return "?";
}

// Reads the first two bytes big-endian and returns them without checking that the version is
// known. Nullopt is returned only when fewer than 2 bytes arrived.
std::optional<std::uint16_t> peekVersion(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 2) {
        return std::nullopt;
    }
    return be16(datagram.data());
}

// Returns the number of whole records that arrived, capped by the header count, and 0 when there
// is no record or header layout. For a 24-byte header, 48-byte records and 124 bytes received, 100
// / 48 gives 2 whole records. A count of 5 then yields 2, and a count of 1 yields 1.
std::size_t Datagram::recordsPresent() const {
    if (record == nullptr || header == nullptr || bytes.size() < header->size) {
        return 0;
    }
    const std::size_t whole = (bytes.size() - header->size) / record->size;
    return whole < count ? whole : count;
}

// Fills in the Datagram one step at a time and returns at the first failure, so every later field
// keeps its default. A datagram under 2 bytes leaves even the version and status unset.
Datagram decode(std::span<const std::uint8_t> datagram) {
    Datagram d;
    d.bytes = datagram;
    const auto version = peekVersion(datagram);
    if (!version) {
        return d;
    }
    d.version = *version;
    d.info = versionInfo(d.version);
    if (d.info == nullptr) {
        d.status = DecodeStatus::unknownVersion;
        return d;
    }
    d.header = d.info->header;
    // The header size is checked first, so reading the count at offset 2 and the aggregation byte
    // stays inside the received bytes.
    if (datagram.size() < d.header->size) {
        d.status = DecodeStatus::shortHeader;
        return d;
    }
    d.count = be16(datagram.data() + 2);
    std::uint16_t limit = d.info->maxCount;
    d.record = d.info->record;
    // For version 8, the aggregation byte chooses the scheme, which replaces the version's record
    // layout and limit. With an unknown scheme the count is already set, but the status reports
    // the unknown scheme.
    if (d.version == 8) {
        d.scheme = scheme(datagram[kV8AggregationOffset]);
        if (d.scheme == nullptr) {
            d.status = DecodeStatus::unknownScheme;
            return d;
        }
        d.record = d.scheme->record;
        limit = d.scheme->maxCount;
    }
    // A count above the limit still yields a full decode: only the status marks it. With a limit
    // of 30, a count of 31 gives countAboveLimit and a count of 30 gives ok.
    d.status = d.count > limit ? DecodeStatus::countAboveLimit : DecodeStatus::ok;
    return d;
}

}  // namespace tallyx::classic
