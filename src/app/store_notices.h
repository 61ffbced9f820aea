#pragma once
// The one way a notice about a store that was set aside or rebuilt reaches
// the user: stderr alone is read by nobody. A notice waits, per store, until
// it is taken, and is taken once: by the next reply about that store (its
// `warnings`), or else by the page's notice dock, which asks for every
// notice still waiting at its start and whenever the sink says there are new
// ones. A notice names the file kept aside, so the user can get it back.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {

// The event the page hears when a notice is waiting.
inline constexpr const char* kStoreNoticesEvent = "store-notices";

// Queues `text` for `store` (also printed on stderr) and calls the sink.
void tell_store_notice(const std::filesystem::path& store, std::string text);

// The notices of one store not yet taken, oldest first; they are then gone.
std::vector<std::string> take_store_notices(const std::filesystem::path& store);

// The notices of one store not yet taken, left waiting: for a store whose
// notice must outlast replies to callers other than the page (the agent's).
std::vector<std::string> peek_store_notices(const std::filesystem::path& store);
// Drops those of `shown` still waiting for `store`: the page has shown them.
void forget_store_notices(const std::filesystem::path& store, const std::vector<std::string>& shown);

// Every notice not yet taken, oldest first; they are then gone.
std::vector<std::string> take_all_store_notices();

// Called, without locks held, after each notice is queued: the host emits
// kStoreNoticesEvent. Null removes it.
void set_store_notice_sink(std::function<void()> sink);

// Holds the sink back for notices told on this thread while it lives. A
// command runs under one: its own reply takes the notices of its store
// first, and the sink is called when the hold ends only if a notice told
// under it still waits. Without it the dock, prompted at once, would race
// the reply for a notice meant for the dialog that asked.
class StoreNoticeSinkHold {
public:
    StoreNoticeSinkHold();
    ~StoreNoticeSinkHold();
    StoreNoticeSinkHold(const StoreNoticeSinkHold&) = delete;
    StoreNoticeSinkHold& operator=(const StoreNoticeSinkHold&) = delete;
};

}  // namespace tarvo
