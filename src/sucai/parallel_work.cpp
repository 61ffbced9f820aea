#include "sucai/parallel_work.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo::sucai {

// Asked once: the count is read from a file of the system each time.
std::size_t decode_threads() {
    static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    return threads;
}

ThreadPool& decode_pool() {
    static ThreadPool* const pool = new ThreadPool(decode_threads(), "sucai-decode");
    return *pool;
}

// The pieces split into one share for each helper, each share taken from
// its start by whoever gets to it.
struct ScanCrew::Job {
    struct alignas(64) Share {
        std::atomic<std::size_t> next{0};
        std::size_t end = 0;
    };
    Job(std::size_t count, std::size_t shares, const std::function<void(std::size_t)>& w)
        : work(w), share(std::make_unique<Share[]>(shares)), shares(shares), left(count) {
        for (std::size_t s = 0; s < shares; ++s) {
            share[s].next = count * s / shares;
            share[s].end = count * (s + 1) / shares;
        }
    }
    // Every share from `first` on, round, until none has a piece left.
    void take_from(std::size_t first) {
        for (std::size_t k = 0; k < shares; ++k) {
            Share& s = share[(first + k) % shares];
            for (std::size_t i; (i = s.next.fetch_add(1)) < s.end;) {
                work(i);
                left.fetch_sub(1, std::memory_order_release);
            }
        }
    }

    const std::function<void(std::size_t)>& work;
    std::unique_ptr<Share[]> share;
    std::size_t shares;
    std::atomic<std::size_t> left;  // pieces not yet done
};

namespace {
// How long a helper waits spinning for the next search before it sleeps.
constexpr auto kSpin = std::chrono::milliseconds(2);
}  // namespace

ScanCrew& ScanCrew::get() {
    static ScanCrew* const crew = new ScanCrew;  // never destroyed: no helper outlives it at exit
    return *crew;
}

ScanCrew::ScanCrew() : helpers_(decode_threads()) {
    for (std::size_t h = 0; h < helpers_; ++h) std::thread([this, h] { helper(h); }).detach();
}

namespace {
void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

void ScanCrew::helper(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int n = 0; generation_.load() == seen; ++n) {
            if (n % 64 == 63) {
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::yield();  // a busy machine's other work goes first
            }
            pause();
        }
        if (generation_.load() == seen) {
            std::unique_lock lock(mutex_);
            ++sleeping_;
            wake_.wait(lock, [&] { return generation_.load() != seen; });
            --sleeping_;
        }
        seen = generation_.load();
        // Counted before the job is looked at: a search that has taken its
        // job back and then sees no helper counted has none inside it.
        ++active_;
        if (Job* job = job_.load()) job->take_from(index);
        --active_;
    }
}

bool ScanCrew::run(std::size_t count, const std::function<void(std::size_t)>& work,
                   const std::function<void()>& meanwhile) {
    std::unique_lock busy(run_, std::try_to_lock);
    if (!busy) return false;
    Job job(count, helpers_, work);
    job_.store(&job);
    ++generation_;
    if (sleeping_.load() != 0) {
        std::lock_guard lock(mutex_);  // none between its check and its sleep
        wake_.notify_all();
    }
    // The job is closed, and no helper is inside it, before it goes; also
    // when `meanwhile` throws.
    struct Close {
        ScanCrew& crew;
        Job& job;
        ~Close() {
            job.take_from(0);
            crew.job_.store(nullptr);
            // A helper held up on a busy machine may take a while.
            for (int n = 0; job.left.load(std::memory_order_acquire) != 0 || crew.active_.load() != 0; ++n) {
                if (n % 64 == 63) std::this_thread::yield();
                pause();
            }
        }
    } close{*this, job};
    meanwhile();
    return true;
}

}  // namespace tarvo::sucai
