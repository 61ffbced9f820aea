#pragma once
// Under AddressSanitizer the heap is the sanitizer's: every allocation has
// red zones around it and freed memory waits in a quarantine, and mallinfo
// counts nothing. Figures of the heap or of memory the heap fills say nothing
// of our own allocation there; the tests keep their other checks.

namespace tarvo::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapFiguresHold = false;
#else
inline constexpr bool kHeapFiguresHold = true;
#endif

}  // namespace tarvo::testing
