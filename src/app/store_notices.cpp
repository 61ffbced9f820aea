/*
 * Keeps one queue of notices for the whole process, each a store path with its text, behind a
 * single mutex. Telling appends and then calls the sink, unless the thread is under a hold, which
 * puts the call off to the end of its outermost hold. The sink is copied under the mutex and
 * called after its release, so it can take notices without deadlock. Stores are matched by path
 * equality, so teller and taker must spell a path alike.
 */
#include "app/store_notices.h"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

struct Pending {
    fs::path store;
    std::string text;
};

std::mutex g_mutex;
// In the order told, for every thread of this client.
std::vector<Pending>& pending() {
    // Never freed, so a thread that tells a notice during exit does not meet a destroyed vector.
    static auto* notices = new std::vector<Pending>;
    return *notices;
}
std::function<void()>& sink() {
    static auto* held = new std::function<void()>;
    return *held;
}

// Holds open on this thread, and whether a notice was told under them.
thread_local int t_holds = 0;
thread_local bool t_told_under_hold = false;

}  // namespace

void tell_store_notice(const fs::path& store, std::string text) {
    std::cerr << text << "\n";
    std::function<void()> notify;
    {
        std::lock_guard lock(g_mutex);
        // The same damage met twice before anyone looked is told once.
        for (const auto& item : pending()) {
            if (item.store == store && item.text == text) return;
        }
        pending().push_back({store, std::move(text)});
        if (t_holds > 0) {
            t_told_under_hold = true;
            return;
        }
        notify = sink();
    }
    if (notify) notify();
}

StoreNoticeSinkHold::StoreNoticeSinkHold() { ++t_holds; }

StoreNoticeSinkHold::~StoreNoticeSinkHold() {
    // With two nested holds the count goes 2, 1, 0: the inner end returns here and leaves the flag
    // for the outer one.
    if (--t_holds > 0 || !t_told_under_hold) return;
    t_told_under_hold = false;
    std::function<void()> notify;
    {
        std::lock_guard lock(g_mutex);
        if (!pending().empty()) notify = sink();
    }
    if (notify) notify();
}

std::vector<std::string> take_store_notices(const fs::path& store) {
    std::vector<std::string> taken;
    std::lock_guard lock(g_mutex);
    std::erase_if(pending(), [&](Pending& item) {
        if (item.store != store) return false;
        taken.push_back(std::move(item.text));
        return true;
    });
    return taken;
}

std::vector<std::string> peek_store_notices(const fs::path& store) {
    std::vector<std::string> waiting;
    std::lock_guard lock(g_mutex);
    for (const auto& item : pending()) {
        if (item.store == store) waiting.push_back(item.text);
    }
    return waiting;
}

void forget_store_notices(const fs::path& store, const std::vector<std::string>& shown) {
    std::lock_guard lock(g_mutex);
    // Matches on text, so a different notice queued since the page's peek stays waiting.
    std::erase_if(pending(), [&](const Pending& item) {
        return item.store == store && std::find(shown.begin(), shown.end(), item.text) != shown.end();
    });
}

std::vector<std::string> take_all_store_notices() {
    std::vector<std::string> taken;
    std::lock_guard lock(g_mutex);
    for (auto& item : pending()) taken.push_back(std::move(item.text));
    pending().clear();
    return taken;
}

void set_store_notice_sink(std::function<void()> callback) {
    std::lock_guard lock(g_mutex);
    // A thread that copied the previous sink just before may still call it after this returns.
    sink() = std::move(callback);
}

}  // namespace tarvo
