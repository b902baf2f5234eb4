// The current record values that every fixed-record datagram is filled from, the step from one
// record to the next, and the flow-sequence counters of versions 5, 7 and 8.
#pragma once

#include <cstdint>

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

// The values the next record carries. router_sc is set from -r while the options are parsed.
extern FlowValues flowData;

inline constexpr std::uint32_t kDefaultUniqueRecordCount = 250000;
// Records in one cycle of the varying values (-e), and the place of the next record in it.
extern std::uint32_t UniqueRecordCount;
extern std::uint32_t recordIndex;

// Sequence number of the next datagram's first record, one counter per version.
extern std::uint32_t v5FlowSequence;
extern std::uint32_t v7FlowSequence;
extern std::uint32_t v8FlowSequence;

// Header values that are the same in every datagram of the run.
inline constexpr std::uint8_t kEngineType = 0;  // the exporter's main engine
inline constexpr std::uint8_t kEngineId = 0;

// Sets every current value to its starting value; router_sc keeps the -r address.
void initData();
// Steps to the next record: the varying values advance, or start again at the end of a cycle.
// Inline, as the builders call it once per record.
inline void incrementData() {
    ++recordIndex;
    if (recordIndex >= UniqueRecordCount) {
        // A new cycle: the addresses, prefixes and ports start again; the AS numbers do not.
        recordIndex = 0;
        flowData.srcaddr = 1;
        flowData.dstaddr = 1;
        flowData.srcport = 1;
        flowData.dstport = 1;
        flowData.src_prefix = 1;
        flowData.dst_prefix = 1;
        return;
    }
    ++flowData.srcaddr;
    ++flowData.dstaddr;
    ++flowData.src_prefix;
    ++flowData.dst_prefix;
    // The 16-bit values wrap from 65535 to 0.
    ++flowData.srcport;
    ++flowData.dstport;
    ++flowData.src_as;
    ++flowData.dst_as;
}
