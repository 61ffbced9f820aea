#pragma once
// A pool of worker threads for blocking work. With max_threads 1 it is a
// serial executor: jobs run one at a time in the order they were posted.
// Threads are started on demand up to max_threads and leave after idling.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t max_threads, std::string name = "worker",
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~ThreadPool();  // runs what was posted, then joins every worker
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);
    // Blocks until no job is queued or running.
    void wait_idle();
    // As wait_idle, until `deadline` at most; false when work remained.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

private:
    void worker_loop();

    const std::size_t max_threads_;
    const std::string name_;
    const std::chrono::milliseconds idle_timeout_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable state_changed_;
    std::deque<std::function<void()>> queue_;
    // Every worker's thread, joined once it has left: a thread still in its
    // end (its thread-local state being freed) must not outlive the pool,
    // as at the process's exit the libraries free their state meanwhile.
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> left_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

// Runs `release` on a thread kept for it (one for the process, in the order
// given): what frees a request's large values, so that its answer does not
// wait while their trees are taken apart.
void release_later(std::function<void()> release);

// Frees `value` that way.
template <class T>
void free_later(T value) {
    release_later([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

}  // namespace tarvo
