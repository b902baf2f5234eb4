// The record values that every fixed-record datagram is filled from, their starting values, and
// the header values that are the same in every datagram of a run.
#pragma once

#include <cstdint>

namespace tallyx::pktsynth {

// One current value per record field that the generator fills, each of its field's width. Fields
// of the wire layouts without a member here (flows, marked_tos, pads, reserved) go out as zero.
struct FlowValues {
    std::uint32_t srcaddr;
    std::uint32_t dstaddr;
    std::uint32_t src_prefix;
    std::uint32_t dst_prefix;
    std::uint32_t nexthop;
    std::uint32_t dPkts;
    std::uint32_t dOctets;
    std::uint32_t First;
    std::uint32_t Last;
    std::uint32_t extraPkts;
    std::uint32_t router_sc;
    std::uint16_t srcport;
    std::uint16_t dstport;
    std::uint16_t src_as;
    std::uint16_t dst_as;
    std::uint16_t input;
    std::uint16_t output;
    std::uint8_t prot;
    std::uint8_t tos;
    std::uint8_t tcp_flags;
    std::uint8_t flags;
    std::uint8_t tcp_retx_cnt;
    std::uint8_t tcp_retx_secs;
    std::uint8_t tcp_misseq_cnt;
    std::uint8_t src_mask;
    std::uint8_t dst_mask;
};

// What the first record of a run carries; router_sc comes from -r.
inline constexpr FlowValues kStartingValues{
    .srcaddr = 1,
    .dstaddr = 1,
    .src_prefix = 1,
    .dst_prefix = 1,
    .nexthop = 1,
    .dPkts = 1,
    .dOctets = 1,
    // Every flow began 12 s and ended 5 s before export (SysUptime is 15000).
    .First = 3000,
    .Last = 10000,
    .extraPkts = 0,
    .router_sc = 0,
    .srcport = 1,
    .dstport = 1,
    .src_as = 1,
    .dst_as = 1,
    .input = 1,
    .output = 1,
    .prot = 1,
    .tos = 1,
    .tcp_flags = 1,
    .flags = 1,
    .tcp_retx_cnt = 1,
    .tcp_retx_secs = 1,
    .tcp_misseq_cnt = 1,
    .src_mask = 1,
    .dst_mask = 1,
};

inline constexpr std::uint32_t kDefaultUniqueRecordCount = 250000;

// The values of the first record of a run: the starting values, router_sc from -r, and dOctets
// from -n when that is above 0.
constexpr FlowValues initData(std::uint32_t router_sc, std::int32_t byteCount) {
    FlowValues v = kStartingValues;
    v.router_sc = router_sc;
    if (byteCount > 0) {
        v.dOctets = static_cast<std::uint32_t>(byteCount);
    }
    return v;
}

// Steps to the next record (recordIndex: its place in the cycle of UniqueRecordCount records):
// the varying values advance, or start again at the end of a cycle. The builders keep the values
// in registers for a whole datagram and call this once per record.
inline void incrementData(FlowValues& v, std::uint32_t& recordIndex,
                          std::uint32_t UniqueRecordCount) {
    ++recordIndex;
    if (recordIndex >= UniqueRecordCount) {
        // A new cycle: the addresses, prefixes and ports start again; the AS numbers do not.
        recordIndex = 0;
        v.srcaddr = 1;
        v.dstaddr = 1;
        v.srcport = 1;
        v.dstport = 1;
        v.src_prefix = 1;
        v.dst_prefix = 1;
        return;
    }
    ++v.srcaddr;
    ++v.dstaddr;
    ++v.src_prefix;
    ++v.dst_prefix;
    // The 16-bit values wrap from 65535 to 0.
    ++v.srcport;
    ++v.dstport;
    ++v.src_as;
    ++v.dst_as;
}

// Header values that are the same in every datagram of every run; unix_secs comes from the clock.
inline constexpr std::uint32_t SysUptime = 15000;
inline constexpr std::uint32_t unix_nsecs = 0;
inline constexpr std::uint32_t source_id = 0;   // version 9
inline constexpr std::uint8_t kEngineType = 0;  // the exporter's main engine
inline constexpr std::uint8_t kEngineId = 0;

}  // namespace tallyx::pktsynth
