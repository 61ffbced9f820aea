#include "sucai/parallel_work.h"

#include <thread>

namespace tarvo::sucai {

std::size_t decode_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

ThreadPool& decode_pool() {
    static ThreadPool* const pool = new ThreadPool(decode_threads(), "sucai-decode");
    return *pool;
}

}  // namespace tarvo::sucai
