/*
 * Counts the processors open to the process, and spreads work by letting threads, the caller
 * included, draw indexes from one shared atomic counter, so a slow piece holds up only its own
 * thread.
 */
#include "platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo::platform {

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                // Moves the counter to the end, so later draws fail the loop test; pieces already
                // running still finish.
                next = count;
            }
        }
    };
    // Eight workers for 3 pieces become 3; a count of 0 still gives an upper bound of 1, as clamp
    // needs.
    const std::size_t threads = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(count, 1));
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    // Must come before the next line, which reads `failure` without the mutex.
    helpers.clear();  // joins
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvo::platform
