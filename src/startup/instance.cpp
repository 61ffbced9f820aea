/*
 * Arbitrates between starts that share a data root, using an flock on one file and a Unix stream
 * socket beside it. The client that got the lock runs a listener thread, which takes one request
 * line per connection, calls the show callback and sends one line back. A later start that finds
 * the lock held alternates between asking over the socket and retrying the lock until one works or
 * the wait runs out. The lock has to be taken before the listener starts, because starting removes
 * a socket already lying at the path.
 */
#include "startup/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/paths.h"
#include "app/unique_fd.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kShowRequest = "show\n";
constexpr std::size_t kMaxLine = 4096;
// Bounds each single wait, not a whole exchange: a line that arrives in three pieces gets up to 3
// seconds for each.
constexpr int kIoTimeoutMs = 3000;
// How long a second start waits for a client that holds the lock but does
// not answer yet (it is still starting up).
constexpr std::chrono::seconds kHandOverWait{30};

// A socket address for a path in the data root. A long data root does not
// fit sun_path; the same folder is then named through a descriptor of it.
struct SocketAddress {
    sockaddr_un address{};
    // Has to stay open until bind or connect has run, since the /proc/self/fd path in the address
    // resolves through it.
    UniqueFd dir;
    bool ok = false;
};

SocketAddress socket_address(const fs::path& data_root) {
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    std::string path = (data_root / kInstanceSocketName).string();
    // The comparison leaves room for the terminating NUL: with Linux's 108-byte sun_path, a path
    // of 107 bytes is used directly and one of 108 goes through the descriptor.
    if (path.size() >= sizeof out.address.sun_path) {
        out.dir = UniqueFd(::open(data_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!out.dir.valid()) return out;
        path = "/proc/self/fd/" + std::to_string(out.dir.get()) + "/" + kInstanceSocketName;
        if (path.size() >= sizeof out.address.sun_path) return out;
    }
    std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
    out.ok = true;
    return out;
}

// A hang-up or socket error also counts as ready; the recv or send that follows then reports it. A
// signal restarts the wait with the full time-out.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd watch{fd, events, 0};
    int ready = 0;
    while ((ready = ::poll(&watch, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// One line without its end, within the time-out; nothing otherwise.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buffer[512];
    // Checked before each recv, so a line can pass the limit by one buffer: at 4095 bytes another
    // 512 may still be added, and a newline among them is accepted.
    while (line.size() < kMaxLine) {
        if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
        // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has gone
        // into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The kernel recorded these credentials when the peer connected, so they don't depend on anything
// the peer sends. A failed lookup counts as another user.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

int try_instance_lock(const fs::path& data_root) {
    const auto path = data_root / kInstanceLockName;
    // Never through a link: a planted one would create or lock a file outside
    // the data root.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string cause = errno == ELOOP ? "该路径是符号链接，已拒绝跟随" : last_os_error_text();
        std::cerr << "无法打开实例锁文件 " << display_path(path) << "：" << cause << "\n";
        return -2;
    }
    // The lock belongs to this open file description and goes when the descriptor is closed or the
    // process dies, so a crash leaves no stale lock even though the file remains.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct InstanceListener::State {
    UniqueFd socket;
    UniqueFd stop_read;
    UniqueFd stop_write;
    fs::path socket_path;
    Show show;
    std::thread thread;

    // Serves one connection at a time on the listener's thread; a peer that is refused or sends
    // something else is closed without an answer when its descriptor leaves scope.
    void serve() {
        pollfd watch[2] = {{socket.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
        while (true) {
            if (::poll(watch, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a stop wins over connections still queued. After
            // this check, only the socket can have woken the poll.
            if (watch[1].revents != 0) return;
            UniqueFd peer(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.valid() || !same_user(peer.get())) continue;
            const auto request = read_line(peer.get());
            // read_line strips the newline that kShowRequest carries, so it is put back for the
            // comparison.
            if (!request || *request + "\n" != kShowRequest) continue;
            send_all(peer.get(), show() + "\n");
        }
    }
};

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(const fs::path& data_root, Show show) {
    auto state = std::make_shared<State>();
    state->show = std::move(show);
    state->socket_path = data_root / kInstanceSocketName;
    auto address = socket_address(data_root);
    if (!address.ok) return fail("无法为实例通道取得地址：" + display_path(state->socket_path));
    // The lock is ours: what lies there is a socket an ended client left.
    struct stat st{};
    // lstat looks at the link itself, so a link is removed and its target left alone. Any other
    // kind of file stays, and bind then fails on it.
    if (::lstat(state->socket_path.c_str(), &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode))) {
        ::unlink(state->socket_path.c_str());
    }
    state->socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->socket.valid()) return fail(last_os_error_text());
    // Only the user may connect; the data root is private too.
    const mode_t previous = ::umask(0077);
    // bind creates the socket file, so the umask must already be narrowed here; it is process-wide
    // and is put back right after.
    const int bound = ::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                             sizeof address.address);
    const int bind_error = errno;
    ::umask(previous);
    if (bound != 0) return fail(os_error_text(bind_error));
    if (::listen(state->socket.get(), 8) != 0) return fail(last_os_error_text());
    int pipe_fds[2];
    // The destructor wakes the thread's endless poll through this pipe. The thread starts only
    // after every step that can fail, so an early return has none to join.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    state->stop_read = UniqueFd(pipe_fds[0]);
    state->stop_write = UniqueFd(pipe_fds[1]);
    // The listener joins the thread before the state goes.
    state->thread = std::thread([raw = state.get()] { raw->serve(); });
    return std::unique_ptr<InstanceListener>(new InstanceListener(state));
}

InstanceListener::InstanceListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Joining comes before the state is released, because the thread uses it through a raw pointer. A
// request in progress is finished first, so this can block for its time-outs.
InstanceListener::~InstanceListener() {
    const char byte = 1;
    (void)!::write(state_->stop_write.get(), &byte, 1);
    if (state_->thread.joinable()) state_->thread.join();
    ::unlink(state_->socket_path.c_str());
}

std::optional<std::string> ask_running_client_to_show(const fs::path& data_root) {
    auto address = socket_address(data_root);
    if (!address.ok) return std::nullopt;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address) != 0) {
        return std::nullopt;
    }
    if (!send_all(fd.get(), kShowRequest)) return std::nullopt;
    auto answer = read_line(fd.get());
    // An empty line counts as no answer, so the hand-over keeps trying.
    if (!answer || answer->empty()) return std::nullopt;
    return answer;
}

std::string running_client_text(const std::string& answer) {
    if (answer == kShownWindowAnswer) return "青禾已在运行，已把它的窗口带到前面；本次启动不再打开第二个客户端。";
    return "青禾已在运行，本次启动不再打开第二个客户端。请在浏览器中打开它的完整地址（含 #secret=…）：\n"
           "Tarvo web host: " + answer;
}

std::optional<int> hand_over_to_running_client(const fs::path& data_root, int& lock_fd) {
    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    while (true) {
        if (auto answer = ask_running_client_to_show(data_root)) {
            std::cout << running_client_text(*answer) << std::endl;
            return 0;
        }
        // The running client ended meanwhile: this start takes its place.
        lock_fd = try_instance_lock(data_root);
        // Both a lock taken (0 or more) and a lock file that can't be opened (-2) end the wait and
        // let this start go on; only -1 means trying again.
        if (lock_fd != -1) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cerr << "另一个青禾客户端正在使用同一数据目录（" << display_path(data_root)
              << "），但没有应答。请等它启动完成，或结束那个进程后再启动。\n";
    return 1;
}

}  // namespace tarvo
