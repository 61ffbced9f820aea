#include "app/thread_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace tarvo {

ThreadPool::ThreadPool(std::size_t max_threads, std::string name, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), name_(std::move(name)), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
    std::vector<std::thread> left;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        work_ready_.notify_all();
        state_changed_.wait(lock, [&] { return threads_ == 0; });
        left.swap(left_);
    }
    for (std::thread& thread : left) thread.join();
}

void ThreadPool::post(std::function<void()> job) {
    std::vector<std::thread> left;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        work_ready_.notify_one();
        // Every queued job needs a thread of its own: an idle worker that has
        // not woken yet still counts as idle and will take one of them.
        if (queue_.size() > idle_ && threads_ < max_threads_) {
            // The worker waits for the lock before it looks itself up.
            std::thread worker(&ThreadPool::worker_loop, this);
            const auto id = worker.get_id();
            workers_.emplace(id, std::move(worker));
            ++threads_;
        }
        left.swap(left_);
    }
    // Those that left on idling have ended, or are about to.
    for (std::thread& thread : left) thread.join();
}

void ThreadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    state_changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool ThreadPool::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return state_changed_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::worker_loop() {
    const std::string thread_name = name_.substr(0, 15);
    pthread_setname_np(pthread_self(), thread_name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woke = work_ready_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke && queue_.empty()) break;  // idle too long
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            // Jobs answer their own failures; this only keeps a stray one from
            // taking the process down.
            std::fprintf(stderr, "%s: unhandled exception: %s\n", name_.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%s: unhandled exception\n", name_.c_str());
        }
        job = nullptr;
        lock.lock();
        --running_;
        state_changed_.notify_all();
    }
    // Joined by the next post or by the destructor.
    if (auto self = workers_.find(std::this_thread::get_id()); self != workers_.end()) {
        left_.push_back(std::move(self->second));
        workers_.erase(self);
    }
    --threads_;
    state_changed_.notify_all();
}

void release_later(std::function<void()> release) {
    static ThreadPool releases(1, "release");
    releases.post(std::move(release));
}

}  // namespace tarvo
