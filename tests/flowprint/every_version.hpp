// The datagrams the flowprint tests print: every version and version 8 scheme, with records
// whose every byte tells its offset apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tallyx/classic.hpp"
#include "tallyx/test/datagrams.hpp"

namespace tallyx::test::flowprint {

using Bytes = std::vector<std::uint8_t>;
using classic::Field;

// Records whose every byte tells its offset apart: byte p of record r is p + 1 + 50 r, and the
// last record is all ones (the widest value of every field).
inline ClassicBuilder patterned(std::uint16_t version, std::size_t records,
                                std::uint8_t scheme = 0) {
    ClassicBuilder b(version, records, scheme);
    if (version == 8 && tallyx::classic::scheme(scheme) == nullptr) {
        return b;
    }
    for (std::size_t r = 0; r < records; ++r) {
        for (const tallyx::classic::FieldSpec& s : b.recordLayout().fields) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < s.size; ++i) {
                v = (v << 8) | ((s.offset + i + 1 + 50 * r) & 0xff);
            }
            b.record(r, s.field, r + 1 == records ? 0xffffffffu : v);
        }
    }
    return b;
}

// The export time of the n-th datagram of a sequence, and header fields that are never printed.
inline ClassicBuilder& stamp(ClassicBuilder& b, std::size_t n) {
    return b.header(Field::unix_secs, static_cast<std::uint32_t>(1000000000 + n * 3600 * 7))
        .header(Field::SysUptime, 123456)
        .header(Field::unix_nsecs, 999);
}

// Every version and scheme in turn: versions 1, 5 (MNE, then LCE with count 0) and 7, schemes 1 to
// 14 and the unknown schemes 0 and 15, then a version 9 packet with every kind of flowset.
inline std::vector<Bytes> everyVersionAndScheme() {
    std::vector<Bytes> seq;
    auto add = [&seq](ClassicBuilder b) { seq.push_back(stamp(b, seq.size()).bytes()); };
    add(patterned(1, 3));
    add(patterned(5, 3).header(Field::engine_type, 0).header(Field::engine_id, 9));
    add(patterned(5, 0).header(Field::engine_type, 1).header(Field::engine_id, 7));
    add(patterned(7, 3).header(Field::flow_sequence, 77));
    for (std::uint8_t code = 1; code <= 14; ++code) {
        add(patterned(8, 3, code).header(Field::engine_type, code >= 6 && code <= 8 ? 2 : 0));
    }
    add(patterned(8, 3, 0));
    add(patterned(8, 5, 15));
    V9Builder v9;
    v9.unixSecs(static_cast<std::uint32_t>(1000000000 + seq.size() * 3600 * 7))
        .templates({{256, {{1, 4}, {2, 4}}}, {257, {{8, 4}}}})
        .flowset(
            1, {0x02, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x01, 0x00, 0x04, 0x00, 0x22, 0x00, 0x04})
        .flowset(2, {1, 2, 3})
        .flowset(256, Bytes(8, 0xab))
        .flowset(65535, Bytes(5, 0xcd));
    seq.push_back(v9.bytes());
    return seq;
}

}  // namespace tallyx::test::flowprint
