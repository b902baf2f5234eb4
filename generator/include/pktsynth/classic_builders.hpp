// The datagrams of the fixed-record versions 1, 5, 7 and 8: their sizes, the version 8 scheme
// keywords, and the record values with the builders that fill datagrams from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pktsynth/record_values.hpp"
#include "tallyx/classic.hpp"

namespace tallyx::pktsynth {

// Every datagram of versions 1, 5 and 7 carries the version's largest count of records.
inline constexpr std::size_t kV1FlowBytes = classic::versionInfo(1)->datagramBytes();
inline constexpr std::size_t kV5FlowBytes = classic::versionInfo(5)->datagramBytes();
inline constexpr std::size_t kV7FlowBytes = classic::versionInfo(7)->datagramBytes();
// Every version 8 datagram is sent at the size of the largest one, whatever the scheme.
inline constexpr std::size_t kV8FlowBytes = classic::kMaxDatagram;

// The scheme code of a keyword, compared ignoring case; 0 when no keyword matches.
std::uint8_t getV8_aggtype(const char* keyword);

// The record values of a run and the builders of versions 1, 5, 7 and 8 that write them: each
// datagram's records go on from the last one's, whatever the version.
class ClassicRecords {
  public:
    // first: the values of the first record (initData); aggType: the version 8 scheme code, 0
    // for none.
    ClassicRecords(std::uint32_t UniqueRecordCount, const FlowValues& first, std::uint8_t aggType)
        : flowData(first), UniqueRecordCount(UniqueRecordCount), aggType(aggType) {}

    // Fill the datagram given: header (with the export time and the sequence given, which then
    // grows by the datagram's count), then the largest count of records, stepping the values
    // after each record. The pad and reserved fields are never written: the datagram must start
    // zero-filled and, for version 8, be used for one scheme only. buildPak_v8 fills nothing
    // unless aggType names a scheme.
    void buildPak_v1(std::span<std::uint8_t, kV1FlowBytes> datagram, std::uint32_t unix_secs);
    void buildPak_v5(std::span<std::uint8_t, kV5FlowBytes> datagram, std::uint32_t unix_secs,
                     std::uint32_t& v5FlowSequence);
    void buildPak_v7(std::span<std::uint8_t, kV7FlowBytes> datagram, std::uint32_t unix_secs,
                     std::uint32_t& v7FlowSequence);
    void buildPak_v8(std::span<std::uint8_t, kV8FlowBytes> datagram, std::uint32_t unix_secs,
                     std::uint32_t& v8FlowSequence);

  private:
    // count records from first on, each written from the current values, then stepped.
    template <typename R>
    void writeRecords(std::uint8_t* first, std::uint16_t count);
    // The builder of the scheme kSchemes[I].
    template <std::size_t I>
    void buildV8Scheme(std::uint8_t* h, std::uint32_t unix_secs, std::uint32_t& v8FlowSequence);

    // The values the next record carries.
    FlowValues flowData;
    // The place of the next record in the cycle; one counter serves every version.
    std::uint32_t recordIndex = 0;
    // Records in one cycle of the varying values (-e).
    const std::uint32_t UniqueRecordCount;
    const std::uint8_t aggType;
};

}  // namespace tallyx::pktsynth
