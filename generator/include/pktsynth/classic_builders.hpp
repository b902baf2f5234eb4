// Sizes of the datagrams of the fixed-record versions 1, 5, 7 and 8, and the version 8 scheme
// keywords; the builders and senders themselves are members of Generator.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tallyx::pktsynth
