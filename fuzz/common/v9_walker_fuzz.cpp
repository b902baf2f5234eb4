// Any bytes through the version 9 flowset walk: it must end, and stay inside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tallyx/v9.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> packet(data, data + size);
    tallyx::v9::FlowsetWalker walker(packet);
    tallyx::v9::Flowset f;
    std::size_t sum = 0;
    while (walker.next(f)) {
        for (std::uint8_t b : f.body) {
            sum += b;
        }
        if (f.offset + tallyx::v9::kFlowsetHeaderSize + f.body.size() > size ||
            walker.visited() > walker.count()) {
            std::abort();
        }
    }
    if (walker.end() == tallyx::v9::WalkEnd::notEnded) {
        std::abort();
    }
    return sum == 0xFFFFFFFF ? 1 : 0;
}
