#pragma once
// How the client's allocator keeps and gives back memory, set once at start
// by every program that does the client's work (the client itself, and the
// benchmarks that measure its memory).

namespace tarvo {

void set_allocator_thresholds();

}  // namespace tarvo
