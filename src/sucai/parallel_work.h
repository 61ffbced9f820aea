#pragma once
// The threads of a search and the work it spreads over them.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "app/thread_pool.h"

namespace tarvo::sucai {

// The threads of a search: filling the float rows and decoding the vector
// texts of rows without a float copy while the reading goes on, the candidate
// read beside the vector read, the streaming of a large set and the writing
// of the vector file. The pool is never destroyed, so no worker can outlive
// it at exit.
std::size_t decode_threads();
ThreadPool& decode_pool();

// work(0) … work(count - 1) on the pool's threads, and on the caller's
// once it waits for them. The caller waits for the calls, not for the
// helpers it posted: a helper that starts after every call was taken finds
// nothing to do, so a caller that is itself one of the pool's jobs never
// waits for jobs queued behind it (with every thread of the pool such a
// caller, none of them would ever run).
class ParallelWork {
public:
    ParallelWork(std::size_t count, std::function<void(std::size_t)> work)
        : shared_(std::make_shared<Shared>(std::move(work), count)) {
        const std::size_t helpers = std::min(count, decode_threads());
        for (std::size_t t = 0; t < helpers; ++t) {
            decode_pool().post([shared = shared_] { drain(*shared); });
        }
    }
    ParallelWork(const ParallelWork&) = delete;
    ParallelWork& operator=(const ParallelWork&) = delete;
    // What the calls point into outlives them, also on an early return.
    ~ParallelWork() { join(); }

    // Returns when every call has returned; the first exception is thrown here.
    void finish() {
        join();
        if (shared_->error) std::rethrow_exception(std::exchange(shared_->error, nullptr));
    }

private:
    struct Shared {
        Shared(std::function<void(std::size_t)> w, std::size_t n) : work(std::move(w)), count(n) {}
        std::function<void(std::size_t)> work;
        std::size_t count;
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t active = 0;  // drains that may still take a call
        std::exception_ptr error;
    };

    static void drain(Shared& s) {
        // Counted before any call is taken: once the caller has seen every
        // call taken and no drain active, no call can start any more.
        {
            std::lock_guard lock(s.mutex);
            ++s.active;
        }
        try {
            for (std::size_t i; (i = s.next.fetch_add(1)) < s.count;) s.work(i);
        } catch (...) {
            s.next = s.count;
            std::lock_guard lock(s.mutex);
            if (!s.error) s.error = std::current_exception();
        }
        std::lock_guard lock(s.mutex);
        if (--s.active == 0) s.done.notify_all();
    }

    void join() {
        drain(*shared_);
        std::unique_lock lock(shared_->mutex);
        shared_->done.wait(lock, [&] { return shared_->active == 0; });
    }

    std::shared_ptr<Shared> shared_;
};

// The threads that stream a large vector set for a search. Each keeps to
// the same share of the pieces search after search, so that it finds its
// share still in its core's cache, and takes what is left of the others once
// its own is done. Between searches they wait spinning for a moment before
// they sleep: searches come in runs (a query typed, its pages), and a
// sleeping thread took longer to wake than its share of the scan.
class ScanCrew {
public:
    static ScanCrew& get();

    // work(0) … work(count - 1) on the crew's threads; this thread runs
    // `meanwhile`, then takes pieces too. `work` must not throw. False, and
    // nothing run, when another search has the crew: that one runs on the
    // pool instead.
    bool run(std::size_t count, const std::function<void(std::size_t)>& work, const std::function<void()>& meanwhile);
    // Whether every helper is still waiting awake after the last run.
    bool awake() const { return sleeping_.load() == 0; }

private:
    struct Job;
    ScanCrew();
    void helper(std::size_t index);

    std::mutex run_;  // one search at a time
    // A search reaches spinning helpers through the atomics alone: with a
    // lock, eight helpers woke into it at once and the search slept on it
    // behind them. The lock is for the sleeping ones.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<Job*> job_{nullptr};
    std::atomic<std::size_t> active_{0};  // helpers that may be inside job_
    std::atomic<std::size_t> sleeping_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t helpers_ = 0;
};

}  // namespace tarvo::sucai
