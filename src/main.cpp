#include <malloc.h>

#include "startup/startup.h"

int main(int argc, char** argv) {
    // The allocator would raise its mmap threshold to the largest block freed
    // (up to 32 MiB) and then keep such blocks in the heaps of the threads that
    // freed them: after one large template analysis the client stayed at
    // three times its idle size. Fixed thresholds keep every large block a
    // mapping of its own, given back when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    return tarvo::run_application(argc, argv);
}
