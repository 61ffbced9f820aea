/*
 * Creates the awkward paths that file openers are tested against, and runs a call under a time
 * limit so that a blocking open shows up as a failed test. make_hostile_paths() puts real objects
 * on disk and returns their names as strings, with files outside the folder and behind the NUL
 * holding the same secret. A test then passes each path to an opener, usually inside
 * finishes_within().
 */
#include "support/hostile_paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

namespace {

// A unix socket's path must fit sun_path; the sandbox may be deep, so the
// socket is bound by a short name in its own folder.
void bind_listening_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The working directory belongs to the whole process, so no other thread may be resolving
    // relative paths meanwhile. It is restored before the result of bind is checked, so a failed
    // bind doesn't leave it changed.
    const fs::path previous = fs::current_path();
    fs::current_path(path.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.filename().string();
    // At most all but the last byte of sun_path is written, and the zeroed struct keeps that byte
    // as the terminator.
    std::memcpy(address.sun_path, name.c_str(), std::min(name.size() + 1, sizeof address.sun_path - 1));
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fs::current_path(previous);
    if (bound != 0 || ::listen(fd, 1) != 0) throw std::runtime_error("bind failed: " + path.string());
    // Left open for the rest of the test process: the socket must still
    // listen when the opener meets it.
}

}  // namespace

std::vector<HostilePath> make_hostile_paths(const fs::path& folder, const std::string& suffix) {
    fs::create_directories(folder);
    std::vector<HostilePath> out;
    const fs::path fifo = folder / ("fifo" + suffix);
    // mkfifo refuses a name that exists, so a folder can be used only once with the same suffix.
    if (::mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + fifo.string());
    out.push_back({"fifo", fifo.string()});
    const fs::path socket = folder / ("socket" + suffix);
    bind_listening_socket(socket);
    out.push_back({"socket", socket.string()});
    const fs::path directory = folder / ("directory" + suffix);
    fs::create_directories(directory);
    out.push_back({"directory", directory.string()});
    const fs::path outside = make_temp_dir("outside") / ("secret" + suffix);
    write_text_file(outside, kHostileSecret);
    const fs::path link = folder / ("link_out" + suffix);
    fs::create_symlink(outside, link);
    out.push_back({"link_out", link.string()});
    const fs::path real = folder / ("real" + suffix);
    write_text_file(real, kHostileSecret);
    // The NUL is added as a counted string, as a C string literal would end at it. A C call given
    // this path stops at the NUL and reaches the real file.
    out.push_back({"nul", real.string() + std::string(1, '\0') + "x"});
    out.push_back({"missing", (folder / ("missing" + suffix)).string()});
    return out;
}

bool finishes_within(std::function<void()> call, std::chrono::milliseconds limit) {
    struct State {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    // Shared with the thread, because after a timeout this function returns while the call may
    // still finish and set done.
    auto state = std::make_shared<State>();
    std::thread([state, call = std::move(call)] {
        call();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    return state->done_cv.wait_for(lock, limit, [&] { return state->done; });
}

}  // namespace tarvo::testing
