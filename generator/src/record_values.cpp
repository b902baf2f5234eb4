// The start of the record values.
#include "pktsynth/generator.hpp"

namespace tallyx::pktsynth {

void Generator::initData() {
    const std::uint32_t routerSc = flowData.router_sc;
    flowData = kStartingValues;
    flowData.router_sc = routerSc;
}

}  // namespace tallyx::pktsynth
