// Builders and senders of the fixed-record versions 1, 5, 7 and 8: each fills its process-wide
// datagram buffer in place from the current record values and sends it as one UDP datagram.
#pragma once

#include <array>
#include <cstdint>

#include "tallyx/classic.hpp"

// Every datagram of versions 1, 5 and 7 carries the version's largest count of records.
inline constexpr std::size_t kV1FlowBytes = tallyx::classic::versionInfo(1)->datagramBytes();
inline constexpr std::size_t kV5FlowBytes = tallyx::classic::versionInfo(5)->datagramBytes();
inline constexpr std::size_t kV7FlowBytes = tallyx::classic::versionInfo(7)->datagramBytes();
// Every version 8 datagram is sent at the size of the largest one, whatever the scheme.
inline constexpr std::size_t kV8FlowBytes = tallyx::classic::kMaxDatagram;

// Zero-filled at start; the builders never write the pad and reserved fields, so they stay zero.
extern std::array<std::uint8_t, kV1FlowBytes> v1flow;
extern std::array<std::uint8_t, kV5FlowBytes> v5flow;
extern std::array<std::uint8_t, kV7FlowBytes> v7flow;
extern std::array<std::uint8_t, kV8FlowBytes> v8flow;

// The version 8 aggregation scheme code of the run (-a), 0 for none.
extern std::uint8_t aggType;

// The scheme code of a keyword, compared ignoring case; 0 when no keyword matches.
std::uint8_t getV8_aggtype(const char* keyword);

// Fill the version's buffer: header, then the largest count of records, stepping the values
// after each record. buildPak_v8 fills nothing unless aggType names a scheme.
void buildPak_v1();
void buildPak_v5();
void buildPak_v7();
void buildPak_v8();

// Build, then send the whole buffer on sock to DestAddr; a failed send ends the program.
void sendPak_v1(int sock);
void sendPak_v5(int sock);
void sendPak_v7(int sock);
void sendPak_v8(int sock);
