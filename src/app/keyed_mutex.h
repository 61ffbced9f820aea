#pragma once
// One mutex per key (a path, a library name), made on first use and dropped
// once nobody holds or waits for it, so a table over many keys stays small.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class KeyedMutex {
public:
    // Holds the key's mutex until it goes out of scope.
    class Lock {
    public:
        Lock(Lock&&) noexcept = default;
        // Assigning would drop one mutex while its lock is still held.
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() = default;

    private:
        friend class KeyedMutex;
        Lock(std::shared_ptr<std::mutex> mutex, std::unique_lock<std::mutex> held)
            : mutex_(std::move(mutex)), held_(std::move(held)) {}
        std::shared_ptr<std::mutex> mutex_;  // declared first: outlives the lock on it
        std::unique_lock<std::mutex> held_;
    };

    // Waits for every other holder of `key` in this process.
    Lock lock(std::string_view key) {
        std::shared_ptr<std::mutex> mutex = entry(key);
        std::unique_lock held(*mutex);
        return Lock(std::move(mutex), std::move(held));
    }

    // The same without waiting: nothing while another holder has the key.
    std::optional<Lock> try_lock(std::string_view key) {
        std::shared_ptr<std::mutex> mutex = entry(key);
        std::unique_lock held(*mutex, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Lock(std::move(mutex), std::move(held));
    }

private:
    std::shared_ptr<std::mutex> entry(std::string_view key) {
        std::shared_ptr<std::mutex> mutex;
        {
            std::lock_guard guard(table_mutex_);
            for (auto it = table_.begin(); it != table_.end();) {
                it = it->second.expired() ? table_.erase(it) : std::next(it);
            }
            auto& slot = table_[std::string(key)];
            mutex = slot.lock();
            if (!mutex) {
                mutex = std::make_shared<std::mutex>();
                slot = mutex;
            }
        }
        return mutex;
    }

    std::mutex table_mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> table_;
};

}  // namespace tarvo
