// Test support: the global operator new and delete of a test program whose
// allocations can be made to fail (see allocation_failures.hpp).
#include "allocation_failures.hpp"

#include <cstdlib>
#include <new>

std::size_t failingFrom = 0;
std::size_t failingBelow = 0;
std::size_t allocationsUntilFailure = 0;

void* operator new(std::size_t size) {
    if (size >= failingFrom && size < failingBelow) throw std::bad_alloc();
    if (allocationsUntilFailure != 0 && --allocationsUntilFailure == 0) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
