#include "app/allocator.h"

#include <malloc.h>

namespace tarvo {

void set_allocator_thresholds() {
    // The allocator would raise its mmap threshold to the largest block freed
    // (up to 32 MiB) and then keep such blocks in the heaps of the threads
    // that freed them: after one large template analysis the client stayed
    // at three times its idle size. Fixed thresholds keep every block of
    // 128 KiB or more a mapping of its own, given back when it is freed, and
    // a heap's free top goes back past 128 KiB. The analysis's threads then
    // hold no large free blocks beside the draft's tree while it is read: a
    // higher threshold raised its peak by a fifth of the draft.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void give_back_free_pages() { ::malloc_trim(0); }

}  // namespace tarvo
