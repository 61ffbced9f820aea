#pragma once
// One client per data root. The first start holds an advisory lock in the
// data root for its life and answers on a local socket beside it; a second
// start finds the lock held, asks the running client to show itself (its
// window brought forward, or the address of its web host) and exits, so it
// never opens a second window, fights for the API's port or writes the
// running client's agent context.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/result.h"

namespace tarvo {

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";

// The answer of a running client to "show": the web host's address, or
// kShownWindowAnswer when it brought its window forward.
inline constexpr const char* kShownWindowAnswer = "window";

// The lock's descriptor (held for the process's life); -1 when another live
// client holds it; -2 when the file cannot be opened at all (said on stderr),
// which does not stop a lone client.
int try_instance_lock(const std::filesystem::path& data_root);

// Listens on the data root's socket for a later start's "show" and answers
// with what `show` returns (called on the listener's thread). Ends with the
// object. Only the user's own processes are answered.
class InstanceListener {
public:
    using Show = std::function<std::string()>;
    static Result<std::unique_ptr<InstanceListener>> start(const std::filesystem::path& data_root, Show show);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    struct State;
    explicit InstanceListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Asks the client that holds the data root to show itself; its answer, or
// nothing when it did not answer (it is still starting, or it ended).
std::optional<std::string> ask_running_client_to_show(const std::filesystem::path& data_root);

// What a second start tells the user about the running client's answer.
std::string running_client_text(const std::string& answer);

// A second start on a data root in use: asks the running client (waiting
// while it starts), prints what it answered and returns the exit code; or
// nothing when the lock came free meanwhile and this start may go on
// (`lock_fd` then holds the lock).
std::optional<int> hand_over_to_running_client(const std::filesystem::path& data_root, int& lock_fd);

}  // namespace tarvo
