#include "sucai/own_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "sucai/parallel_work.h"

namespace tarvo::sucai {

namespace {

// Each 32-bit lane takes every 64th word: (lane ^ word) * odd + c changes the
// lane for any change of the word. The many lanes keep the multiplications
// independent, and they go in the widest vectors the processor has (chosen
// when the program starts), so a check runs near memory speed.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("tree-vectorize")))
#endif
void mix_steps(std::uint32_t* lanes, const unsigned char* p, std::size_t steps) {
    // The lanes in a local copy, which no byte read can alias, so they stay
    // in registers.
    std::uint32_t lane[kCheckLanes];
    std::memcpy(lane, lanes, sizeof lane);
    for (std::size_t s = 0; s < steps; ++s, p += kCheckStep) {
        for (std::size_t l = 0; l < kCheckLanes; ++l) {
            std::uint32_t w;
            std::memcpy(&w, p + 4 * l, 4);
            lane[l] = (lane[l] ^ w) * 0x9E3779B1u + 0x7F4A7C15u;
        }
    }
    std::memcpy(lanes, lane, sizeof lane);
}

struct Writes {
    std::mutex mutex;
    std::condition_variable idle;
    std::map<std::filesystem::path, std::function<void(const std::filesystem::path&)>> waiting;
    bool running = false;
};

Writes& writes() {
    static Writes* const w = new Writes;
    return *w;
}

void drain_writes() {
    auto& w = writes();
    std::unique_lock lock(w.mutex);
    while (!w.waiting.empty()) {
        auto node = w.waiting.extract(w.waiting.begin());
        lock.unlock();
        node.mapped()(node.key());
        lock.lock();
    }
    w.running = false;
    w.idle.notify_all();
}

}  // namespace

void write_own_file_later(const std::filesystem::path& path, std::function<void(const std::filesystem::path&)> write) {
    auto& w = writes();
    std::lock_guard lock(w.mutex);
    w.waiting[path] = std::move(write);
    if (w.running) return;
    w.running = true;
    decode_pool().post(drain_writes);
}

void wait_for_own_files() {
    auto& w = writes();
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return !w.running; });
}

Checksum::Checksum() {
    for (std::size_t l = 0; l < kCheckLanes; ++l) lane_[l] = static_cast<std::uint32_t>(l + 1);
}

void Checksum::add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    if (held_ > 0) {
        const std::size_t n = std::min(size, kCheckStep - held_);
        std::memcpy(step_ + held_, p, n);
        held_ += n;
        p += n;
        size -= n;
        if (held_ < kCheckStep) return;
        mix_steps(lane_, step_, 1);
        held_ = 0;
    }
    const std::size_t steps = size / kCheckStep;
    mix_steps(lane_, p, steps);
    held_ = size - steps * kCheckStep;
    std::memcpy(step_, p + steps * kCheckStep, held_);
}

std::uint64_t Checksum::value() const {
    std::uint64_t h = total_;
    for (std::uint32_t l : lane_) h = (h ^ l) * 0xC2B2AE3D27D4EB4FULL;
    for (std::size_t i = 0; i < held_; ++i) h = (h ^ step_[i]) * 0x100000001B3ULL;
    return h;
}

}  // namespace tarvo::sucai
