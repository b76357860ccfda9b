// Test hooks of the picture budget: other limits and another idle time for one test.
#pragma once

#include <cstdint>

namespace pictures::testing {

// Replaces the limits until RestoreLimits; every holder keeps what it holds.
void SetLimits(uint64_t totalBytes, uint64_t addressBytes, uint32_t idleMs);
void RestoreLimits();

}  // namespace pictures::testing
