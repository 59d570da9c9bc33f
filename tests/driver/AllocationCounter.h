#pragma once

// Counts the heap allocations of the calling thread while counting is on
// (this test program replaces the global operator new).

#include <cstddef>

namespace drivertest {

void countAllocations(bool on);
void resetAllocations();
size_t allocationsCounted();

} // namespace drivertest
