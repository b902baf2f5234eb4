// A global operator new that counts the allocations of the calling thread while counting is on.
#pragma once

#include <cstddef>

namespace tallyx::test {

void startCountingAllocations();
std::size_t stopCountingAllocations();

// Runs f and returns how many allocations the calling thread made meanwhile.
template <typename F>
std::size_t allocationsDuring(F&& f) {
    startCountingAllocations();
    f();
    return stopCountingAllocations();
}

}  // namespace tallyx::test
