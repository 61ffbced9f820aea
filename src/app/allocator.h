#pragma once
// How the client's allocator keeps and gives back memory, set once at start
// by every program that does the client's work (the client itself, and the
// benchmarks that measure its memory).

#include <cstddef>

namespace tarvo {

// A block of this size or more is a mapping of its own, given back to the
// system when it is freed.
inline constexpr std::size_t kOwnMappingFrom = 128 << 10;

void set_allocator_thresholds();

// The free pages inside the heaps go back to the system: many small blocks
// freed together (a finished part of a large analysis) stay resident
// otherwise, and the next large part would be built beside them.
void give_back_free_pages();

}  // namespace tarvo
