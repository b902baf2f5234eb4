// The -e setting for programs that use the engine without the run control (tests, fuzz target,
// benchmarks): the run control of pktsynth defines it itself with the record values.
#include <cstdint>

std::uint32_t UniqueRecordCount = 250000;
