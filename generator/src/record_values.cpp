// The current record values and their starting values.
#include "pktsynth/record_values.hpp"

FlowValues flowData{};
std::uint32_t UniqueRecordCount = kDefaultUniqueRecordCount;
std::uint32_t recordIndex = 0;
std::uint32_t v5FlowSequence = 0;
std::uint32_t v7FlowSequence = 0;
std::uint32_t v8FlowSequence = 0;

void initData() {
    const std::uint32_t routerSc = flowData.router_sc;
    flowData = FlowValues{};
    flowData.srcaddr = 1;
    flowData.dstaddr = 1;
    flowData.src_prefix = 1;
    flowData.dst_prefix = 1;
    flowData.srcport = 1;
    flowData.dstport = 1;
    flowData.src_as = 1;
    flowData.dst_as = 1;
    flowData.nexthop = 1;
    flowData.input = 1;
    flowData.output = 1;
    flowData.dPkts = 1;
    flowData.dOctets = 1;
    // Every flow began 12 s and ended 5 s before export (SysUptime is 15000).
    flowData.First = 3000;
    flowData.Last = 10000;
    flowData.prot = 1;
    flowData.tos = 1;
    flowData.tcp_flags = 1;
    flowData.flags = 1;
    flowData.tcp_retx_cnt = 1;
    flowData.tcp_retx_secs = 1;
    flowData.tcp_misseq_cnt = 1;
    flowData.src_mask = 1;
    flowData.dst_mask = 1;
    flowData.extraPkts = 0;
    flowData.router_sc = routerSc;
}
