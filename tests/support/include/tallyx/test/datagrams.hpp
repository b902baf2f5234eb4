// Small builders of export datagrams for tests: fixed-record versions 1, 5, 7, 8 and version 9.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tallyx/classic.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::test {

// The 4-byte value of a dotted-quad address as a field holds it (10.0.0.1 -> 0x0a000001).
std::uint32_t ipv4(const std::string& dotted);

// A datagram of version 1, 5, 7 or 8 with `count` records, every field zero until set. The
// header's version, count (and for version 8 aggregation and agg_version 2) are filled in.
class ClassicBuilder {
  public:
    ClassicBuilder(std::uint16_t version, std::size_t records, std::uint8_t scheme = 0);

    ClassicBuilder& header(classic::Field f, std::uint32_t v);
    ClassicBuilder& record(std::size_t index, classic::Field f, std::uint32_t v);
    // Every record: field f gets base + index * step.
    ClassicBuilder& each(classic::Field f, std::uint32_t base, std::uint32_t step = 1);
    // Overrides the header count without changing the records (for limit and truncation cases).
    ClassicBuilder& count(std::uint16_t c);
    // Appends zero bytes after the last record (the generator pads version 8 to 1468 bytes).
    ClassicBuilder& padTo(std::size_t length);
    // Cuts the datagram to this many bytes.
    ClassicBuilder& cut(std::size_t length);

    const classic::Layout& headerLayout() const { return *header_; }
    const classic::Layout& recordLayout() const { return *record_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    operator const std::vector<std::uint8_t>&() const { return bytes_; }

  private:
    const classic::Layout* header_;
    const classic::Layout* record_;
    std::vector<std::uint8_t> bytes_;
};

// A version 9 packet assembled flowset by flowset; the header count is the number of flowsets
// added unless overridden.
class V9Builder {
  public:
    V9Builder& sysUptime(std::uint32_t v);
    V9Builder& unixSecs(std::uint32_t v);
    V9Builder& sequence(std::uint32_t v);
    V9Builder& sourceId(std::uint32_t v);
    V9Builder& count(std::uint16_t c);
    // A template flowset (id 0): each template is {id, {{type, length}, ...}}.
    V9Builder& templates(
        std::initializer_list<
            std::pair<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>>>
            templates);
    // A flowset with any id and body; padded to a multiple of 4 unless told not to.
    V9Builder& flowset(std::uint16_t id, const std::vector<std::uint8_t>& body, bool pad = true);
    // Raw bytes after what is there (for hostile cases: a wrong length field and so on).
    V9Builder& raw(const std::vector<std::uint8_t>& bytes);

    std::vector<std::uint8_t> bytes() const;

  private:
    v9::PacketHeader header_;
    bool countSet_ = false;
    std::uint16_t flowsets_ = 0;
    std::vector<std::uint8_t> body_;
};

// A version 5 datagram with the largest count, 30 records whose dPkts are 1, 2, 3 and so on: what
// the benchmarks send, record and replay.
std::vector<std::uint8_t> fullV5();

// A version 9 packet of exactly `size` bytes (at least 24): the header and one unpadded flowset
// of id 256 whose body is `fill` bytes.
std::vector<std::uint8_t> v9Datagram(std::size_t size, std::uint8_t fill);

}  // namespace tallyx::test
