#pragma once
// How much parallel work this process can really run at once, and a way to
// spread independent pieces of work over that many threads.

#include <cstddef>
#include <functional>

namespace tarvo::platform {

// The processors this process may run on (its affinity mask, which a
// container or `taskset` narrows), at least 1. The machine's count of
// processors overstates it whenever the process is held to a few.
std::size_t usable_processors();

// Runs work(0) ... work(count - 1), each exactly once, on up to `workers`
// threads (the caller's among them; 0 counts as 1), and returns when all are
// done. Pieces start in index order. A thread that cannot be started leaves
// its share to the others; an exception from a piece stops the pieces not yet
// started and is thrown again here once the threads are done.
void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work);

}  // namespace tarvo::platform
