// Test support: makes allocations fail, as when memory runs out. It replaces
// the global operator new of the test program it is linked into.
#pragma once

#include <cstddef>

// Allocations of a size in [failingFrom, failingBelow) throw std::bad_alloc;
// none do while the range is empty, as it is at start.
extern std::size_t failingFrom;
extern std::size_t failingBelow;

// When not 0, the allocation that brings it down to 0 throws std::bad_alloc:
// set it to k to make the k-th allocation from now on fail.
extern std::size_t allocationsUntilFailure;
