// Replaces the global allocation functions with ones that count, per thread, while asked to.
#include "tallyx/test/counting_new.hpp"

#include <cstdlib>
#include <new>

namespace {

// Both are thread_local, so each thread counts only its own allocations and other threads never
// change the count.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    // A zero-byte request asks malloc for 1 byte, since malloc(0) may return null, which would be
    // taken as a failure and throw.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// Counted like allocate, but returns null on failure instead of throwing.
void* allocateNothrow(std::size_t size) noexcept {
    if (counting) {
        ++allocations;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace tallyx::test {

void startCountingAllocations() {
    // The count is reset before counting is switched on, so each run starts at zero.
    allocations = 0;
    counting = true;
}

std::size_t stopCountingAllocations() {
    counting = false;
    return allocations;
}

}  // namespace tallyx::test

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateNothrow(size);
}
// Each operator new here takes its memory from std::malloc, so every delete form releases it with
// std::free; deletes are not counted.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
