#include "runtime/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "app/fs.h"
#include "app/digest.h"
#include "app/unique_fd.h"
#include "app/http_client.h"
#include "app/json.h"
#include "app/text.h"
#include "runtime/part_digest.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

bool is_visible_ascii(std::string_view value, bool allow_tab = false) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '\t' && allow_tab) continue;
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class T>
bool parse_decimal(std::string_view text, T& out) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Top-level keys of a JSON object text, in order; used to refuse a key given
// twice, which the parser would silently collapse.
std::vector<std::string> top_level_keys(std::string_view text) {
    std::vector<std::string> keys;
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::string raw;
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) raw += text[i++];
                raw += text[i++];
            }
            if (depth == 1 && expect_key) keys.push_back(raw);
            expect_key = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return keys;
}

// --- events -----------------------------------------------------------------

struct DownloadJob {
    std::string id;
    std::string label;
    std::optional<std::string> expected_sha256;
    fs::path part_path;
    fs::path resume_path;
    fs::path zip_path;
    // The digest state of the part file (part_digest.h): what a resume goes
    // on hashing from.
    fs::path digest_state_path;
    host::App* app = nullptr;
    // Its line in running_resource_downloads().
    std::uint64_t listing_key = 0;
};

// The downloads a page can ask about, each with its last progress payload.
std::mutex g_listing_mutex;
std::uint64_t g_next_listing_key = 1;
std::vector<std::pair<std::uint64_t, json::Object>>& listed_downloads() {
    static std::vector<std::pair<std::uint64_t, json::Object>> lines;
    return lines;
}

ListedDownload list_download(const json::Object& first) {
    std::lock_guard lock(g_listing_mutex);
    const std::uint64_t key = g_next_listing_key++;
    listed_downloads().emplace_back(key, first);
    return ListedDownload(key);
}

void update_listed_download(std::uint64_t key, const json::Object& payload) {
    std::lock_guard lock(g_listing_mutex);
    for (auto& [listed, last] : listed_downloads()) {
        if (listed == key) last = payload;
    }
}

json::Object progress_payload(const DownloadJob& job, std::uint64_t attempt, std::string_view stage,
                              std::uint64_t downloaded, std::optional<std::uint64_t> total,
                              const std::optional<std::string>& message) {
    json::Object payload;
    payload["download_id"] = job.id;
    payload["label"] = job.label;
    payload["downloaded_bytes"] = downloaded;
    payload["total_bytes"] = total ? json::Value(*total) : json::Value(nullptr);
    payload["attempt"] = attempt;
    payload["stage"] = stage;
    payload["message"] = message ? json::Value(*message) : json::Value(nullptr);
    return payload;
}

void emit_download_progress(const DownloadJob& job, std::uint64_t attempt, std::string_view stage,
                            std::uint64_t downloaded, std::optional<std::uint64_t> total,
                            std::optional<std::string> message) {
    json::Object payload = progress_payload(job, attempt, stage, downloaded, total, message);
    if (job.listing_key != 0) update_listed_download(job.listing_key, payload);
    if (job.app == nullptr) return;
    try {
        job.app->emit(kDownloadProgressEvent, json::Value(std::move(payload)));
    } catch (...) {
        // Progress is fire-and-forget.
    }
}

struct AttemptError {
    std::string message;
    std::optional<milliseconds> retry_delay;
    bool retryable = false;
    // The user stopped it: the whole answer is the message, without the label.
    bool cancelled = false;
};

AttemptError retryable(std::string message) { return {std::move(message), std::nullopt, true}; }
AttemptError final_error(std::string message) { return {std::move(message), std::nullopt, false}; }

// An attempt's way out: its value, or why it ended and whether to try again.
template <class T>
using AttemptResult = std::expected<T, AttemptError>;

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<AttemptError> discard_stale_download(const DownloadJob& job) {
    for (const fs::path* path : {&job.part_path, &job.resume_path, &job.digest_state_path}) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            return final_error("清理失效下载缓存失败：" + last_os_error_text());
        }
    }
    return std::nullopt;
}

// The system's text of a read failure, for callers that add their own context.
Result<std::string> file_sha256_hex(const fs::path& path) {
    // Also the digest of an archive the user uploaded: a FIFO there must not
    // hold the install for good.
    auto opened = open_regular_file(path, {.follow_last_link = true});
    if (!opened) return fail(std::move(opened.error().text));
    Sha256 digest;
    TRY(digest.update_from_fd(opened->fd.get()));
    return digest.hex_digest();
}

// `digest_of_part` gives the digest of the part file: the one taken beside the
// transfer, or for a part file completed by an earlier attempt the file read
// back from its saved digest state.
AttemptResult<fs::path> verify_and_commit_download(const DownloadJob& job, std::uint64_t attempt,
                                                   std::optional<std::uint64_t> total,
                                                   const std::function<Result<std::string>()>& digest_of_part) {
    struct stat st {};
    if (::stat(job.part_path.c_str(), &st) != 0) {
        return std::unexpected(final_error("读取下载文件失败：" + last_os_error_text()));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || (total && *total != size)) {
        return std::unexpected(retryable("下载文件未完整接收，保留进度后重试"));
    }
    emit_download_progress(job, attempt, "verifying", size, size, std::nullopt);
    if (job.expected_sha256) {
        auto actual = digest_of_part();
        if (!actual) {
            return std::unexpected(final_error("校验下载文件失败：" + actual.error()));
        }
        if (!ascii_iequals(*actual, *job.expected_sha256)) {
            if (auto discard = discard_stale_download(job)) return std::unexpected(std::move(*discard));
            return std::unexpected(retryable("下载包 SHA256 校验不一致，将重新下载"));
        }
    }
    if (::unlink(job.zip_path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(final_error("替换下载缓存失败：" + last_os_error_text()));
    }
    if (::rename(job.part_path.c_str(), job.zip_path.c_str()) != 0) {
        return std::unexpected(final_error("保存下载文件失败：" + last_os_error_text()));
    }
    ::unlink(job.resume_path.c_str());
    ::unlink(job.digest_state_path.c_str());
    emit_download_progress(job, attempt, "completed", size, size, std::nullopt);
    return job.zip_path;
}

// --- one process-wide set of running downloads --------------------------------

// How a user's cancel reaches a running download: the transfer watch polls the
// flag, and the pause between attempts waits on it.
struct CancelToken {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;

    void cancel() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        cv.notify_all();
    }
    // Sleeps for `delay` unless cancelled first; true when cancelled.
    bool wait_for(milliseconds delay) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, delay, [this] { return cancelled.load(); });
    }
};

std::mutex g_active_mutex;
std::map<std::string, std::shared_ptr<CancelToken>>& active_downloads() {
    static std::map<std::string, std::shared_ptr<CancelToken>> ids;
    return ids;
}

class ActiveDownload {
public:
    ActiveDownload(std::string id, std::shared_ptr<CancelToken> token) : id_(std::move(id)), token_(std::move(token)) {}
    ~ActiveDownload() {
        std::lock_guard lock(g_active_mutex);
        active_downloads().erase(id_);
    }
    ActiveDownload(const ActiveDownload&) = delete;
    ActiveDownload& operator=(const ActiveDownload&) = delete;
    CancelToken& token() const { return *token_; }

private:
    std::string id_;
    std::shared_ptr<CancelToken> token_;
};

// What the download holds now (bytes on their way to the part file included),
// for the stall notices that the watch thread sends while the transfer waits.
struct LiveFigures {
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<bool> total_known{false};
    std::atomic<std::uint64_t> total{0};

    void set(std::uint64_t bytes, std::optional<std::uint64_t> of) {
        downloaded = bytes;
        total = of.value_or(0);
        total_known = of.has_value();
    }
};

// Watches one attempt from its request to its end. It stops a body whose
// bytes have stopped coming for longer than the read limit (the HTTP client
// bounds the body only as a whole), stops the transfer when the user cancels,
// and once nothing has arrived for a while (head or body alike) says so in
// the progress, again every few seconds, so a silent server never looks like
// a download stuck at its last figure.
class TransferWatch {
public:
    TransferWatch(milliseconds read_limit, milliseconds notice_after, milliseconds notice_every, CancelToken& token,
                  std::function<void(std::chrono::seconds)> on_stall)
        : read_limit_(read_limit),
          notice_after_(notice_after),
          notice_every_(std::max(notice_every, milliseconds(1))),
          token_(token),
          on_stall_(std::move(on_stall)),
          thread_([this] { run(); }) {}
    ~TransferWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // The head is in: from now on silence counts against the read limit.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        last_ = Clock::now();
        next_notice_ = notice_after_;
    }
    void touch() {
        std::lock_guard lock(mutex_);
        last_ = Clock::now();
        next_notice_ = notice_after_;
    }
    const std::atomic<bool>* flag() const { return &stop_; }
    bool cancelled() const { return token_.cancelled.load(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        const auto shortest = std::min({read_limit_, notice_after_, notice_every_});
        const auto tick = std::max(milliseconds(5), std::min(milliseconds(100), shortest / 4));
        while (!done_) {
            cv_.wait_for(lock, tick);
            if (done_) return;
            if (token_.cancelled) {
                stop_ = true;
                return;
            }
            const auto silent = std::chrono::duration_cast<milliseconds>(Clock::now() - last_);
            if (armed_ && silent > read_limit_) {
                stop_ = true;
                return;
            }
            if (silent >= next_notice_) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next_notice_);
                next_notice_ += notice_every_;
                lock.unlock();
                on_stall_(seconds);
                lock.lock();
            }
        }
    }

    milliseconds read_limit_;
    milliseconds notice_after_;
    milliseconds notice_every_;
    CancelToken& token_;
    std::function<void(std::chrono::seconds)> on_stall_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool armed_ = false;
    Clock::time_point last_ = Clock::now();
    milliseconds next_notice_ = notice_after_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The part file being appended to. The body is gathered in 64 KiB before each
// write; with an expected digest the hasher is told of every write and hashes
// the bytes from the file on its own thread, so the receiving thread never
// waits on hashing.
class PartWriter {
public:
    static constexpr std::size_t kBuffer = 64 * 1024;
    PartWriter() { buffer_.reserve(kBuffer); }
    ~PartWriter() { close(); }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    int fd = -1;
    std::uint64_t end = 0;  // the file's length as written so far
    // Null when nothing is verified.
    std::unique_ptr<PartHasher> hasher;

    bool append(std::string_view piece) {
        if (buffer_.size() + piece.size() > kBuffer && !flush()) return false;
        if (piece.size() >= kBuffer) return put(piece);
        buffer_.append(piece);
        return true;
    }
    // Writes what is gathered; false with errno set when that fails.
    bool flush() {
        const bool ok = buffer_.empty() || put(buffer_);
        buffer_.clear();
        return ok;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        buffer_.clear();
    }

private:
    bool put(std::string_view bytes) {
        if (!write_all(fd, bytes)) return false;
        end += bytes.size();
        if (hasher) hasher->written(end);
        behind_.wrote(fd, bytes.size());
        return true;
    }
    std::string buffer_;
    WriteBehind behind_;
};

// Starts hashing the part file open as `writer.fd`, whose first `kept` bytes
// are there already, from `from` (a saved state) or from its start.
Status start_part_hasher(PartWriter& writer, std::optional<Sha256Midstate> from, std::uint64_t kept) {
    UniqueFd reader(::fcntl(writer.fd, F_DUPFD_CLOEXEC, 0));
    if (!reader.valid()) return fail(last_os_error_text());
    writer.end = kept;
    writer.hasher = std::make_unique<PartHasher>(std::move(reader), from, kept);
    return {};
}

// Keeps the digest state of the part file when an attempt ends with the part
// file kept for a resume; a finished or failed digest, or a part file that is
// no longer at its path, leaves nothing.
void keep_digest_state(const DownloadJob& job, PartWriter& writer) {
    if (!writer.hasher) return;
    const auto state = writer.hasher->stop();
    writer.hasher.reset();
    if (writer.fd < 0) return;
    struct stat open_st {};
    struct stat path_st {};
    if (!state || ::fstat(writer.fd, &open_st) != 0 || ::stat(job.part_path.c_str(), &path_st) != 0 ||
        open_st.st_ino != path_st.st_ino || open_st.st_dev != path_st.st_dev) {
        return;
    }
    // Best effort: without it the next resume reads the kept part again.
    (void)save_part_digest_state(job.digest_state_path, writer.fd, *state);
}

struct Validator {
    std::string value;
    bool use_etag = false;
};

Validator response_validator(const HttpResponse& response) {
    if (const auto etag = response.header("etag")) {
        const std::string_view v = trim_ascii(*etag);
        if (is_visible_ascii(v, true) && !(v.size() > 1 && v.starts_with("W/"))) return {std::string(v), true};
    }
    if (const auto modified = response.header("last-modified")) {
        const std::string_view v = trim_ascii(*modified);
        if (is_visible_ascii(v, true)) return {std::string(v), false};
    }
    return {};
}

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!is_visible_ascii(text) || !text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange r;
    if (!parse_decimal(text.substr(0, dash), r.first) || !parse_decimal(text.substr(dash + 1, slash - dash - 1), r.last) ||
        !parse_decimal(text.substr(slash + 1), r.total)) {
        return std::nullopt;
    }
    if (r.first > r.last || r.last >= r.total) return std::nullopt;
    return r;
}

std::optional<std::uint64_t> content_length(const HttpResponse& response) {
    const auto value = response.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    if (!parse_decimal(trim_ascii(*value), n)) return std::nullopt;
    return n;
}

struct AttemptContext {
    const DownloadJob& job;
    const DownloadOptions& options;
    const HttpRequest& base;
    std::uint64_t attempt;
    CancelToken& token;
};

std::string stall_text(std::chrono::seconds silent) {
    return "下载停滞：已 " + std::to_string(silent.count()) + " 秒没有收到数据，正在等待服务器…";
}

// One attempt, step by step: decide whether to resume, send the request, take
// the head (the whole file, a range, an unsatisfiable range or a refusal),
// write the body's pieces to the part file, then judge how the transfer
// ended.
class Attempt {
public:
    explicit Attempt(const AttemptContext& ctx) : ctx_(ctx), job_(ctx.job) {}
    // Runs first on every way out of the attempt, while the part file is open.
    ~Attempt() { keep_digest_state(job_, file_); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    AttemptResult<fs::path> run();

private:
    AttemptResult<void> decide_resume();
    void progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
    void notice_stall(std::chrono::seconds silent);
    bool accept_head(const HttpResponse& head);
    bool accept_whole_file(const HttpResponse& head);
    bool accept_range(const HttpResponse& head);
    bool answer_unsatisfiable_range(const HttpResponse& head);
    bool refuse(const HttpResponse& head);
    bool save_resume_state();
    bool take_piece(std::string_view piece);
    AttemptError start_over(std::string message);
    AttemptResult<fs::path> finish(const std::expected<HttpResponse, HttpError>& response);

    const AttemptContext& ctx_;
    const DownloadJob& job_;
    std::optional<ResumeState> state_;
    bool resume_ = false;
    std::uint64_t offset_ = 0;
    LiveFigures figures_;
    // Started with the request, after the resume decision.
    std::optional<TransferWatch> watch_;
    PartWriter file_;
    std::optional<AttemptError> head_error_;  // set when the head is refused
    bool verify_416_ = false;
    std::optional<std::uint64_t> expected_body_;
    std::optional<std::uint64_t> response_total_;
    std::uint64_t received_ = 0;
    std::optional<AttemptError> body_error_;  // set by the sink
    Clock::time_point last_event_ = Clock::now();
};

AttemptResult<fs::path> Attempt::run() {
    if (auto decided = decide_resume(); !decided) return std::unexpected(std::move(decided.error()));
    progress(offset_, resume_ ? state_->total_bytes : std::nullopt);

    HttpRequest request = ctx_.base;
    if (resume_) {
        request.range_start = offset_;
        request.headers.push_back({"If-Range", state_->validator});
        if (!is_visible_ascii(state_->validator, true)) return std::unexpected(final_error("连接服务器失败"));
    }
    watch_.emplace(ctx_.options.read_timeout, ctx_.options.stall_notice_after, ctx_.options.stall_notice_every,
                   ctx_.token, [this](std::chrono::seconds silent) { notice_stall(silent); });
    request.cancel = watch_->flag();
    request.accept_head = [this](const HttpResponse& head) { return accept_head(head); };
    request.body_sink = [this](std::string_view piece) { return take_piece(piece); };
    const auto response = http_send(request);
    return finish(response);
}

// Resumes when a saved resume state and a non-empty part file agree; else
// starts over with the stale files gone. Fails when they cannot be removed.
AttemptResult<void> Attempt::decide_resume() {
    if (auto text = read_file(job_.resume_path)) state_ = parse_resume_state(*text);
    const auto part_size = regular_file_size(job_.part_path);
    resume_ = state_ && part_size && *part_size > 0 && !state_->validator.empty() &&
              !(state_->total_bytes && *part_size > *state_->total_bytes);
    if (resume_) {
        offset_ = *part_size;
        return {};
    }
    if (auto discard = discard_stale_download(job_)) return std::unexpected(std::move(*discard));
    state_.reset();
    return {};
}

void Attempt::progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    figures_.set(downloaded, total);
    emit_download_progress(job_, ctx_.attempt, "downloading", downloaded, total, std::nullopt);
}

void Attempt::notice_stall(std::chrono::seconds silent) {
    const std::uint64_t downloaded = figures_.downloaded;
    const auto total = figures_.total_known ? std::optional(figures_.total.load()) : std::nullopt;
    emit_download_progress(job_, ctx_.attempt, "downloading", downloaded, total, stall_text(silent));
}

bool Attempt::accept_head(const HttpResponse& head) {
    const int status = head.status;
    const bool taken = status == 200   ? accept_whole_file(head)
                       : status == 206 ? accept_range(head)
                       : status == 416 ? answer_unsatisfiable_range(head)
                                       : refuse(head);
    if (!taken || !save_resume_state()) return false;
    progress(offset_, response_total_);
    last_event_ = Clock::now();
    watch_->arm();
    return true;
}

// 200: the whole file again, into an emptied part file.
bool Attempt::accept_whole_file(const HttpResponse& head) {
    const Validator v = response_validator(head);
    expected_body_ = content_length(head);
    response_total_ = expected_body_;
    offset_ = 0;
    file_.fd = ::open(job_.part_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file_.fd < 0) {
        head_error_ = final_error("写入下载缓存失败，请检查磁盘空间和权限：" + last_os_error_text());
        return false;
    }
    ::unlink(job_.digest_state_path.c_str());
    state_ = ResumeState{v.value, v.use_etag, expected_body_};
    if (job_.expected_sha256) {
        if (auto started = start_part_hasher(file_, std::nullopt, 0); !started) {
            head_error_ = final_error("校验下载文件失败：" + started.error());
            return false;
        }
    }
    return true;
}

// 206: the rest of the file, taken only when the range starts where the part
// file ends and the server's file is still the one the part came from.
bool Attempt::accept_range(const HttpResponse& head) {
    const auto header = head.header("content-range");
    const auto range = header ? parse_content_range(*header) : std::nullopt;
    if (!range) {
        head_error_ = start_over("服务器续传区间无效，将重新下载");
        return false;
    }
    bool accepted = resume_ && range->first == offset_;
    if (accepted) {
        std::optional<std::string> got;
        if (const auto v = head.header(state_->use_etag ? "etag" : "last-modified")) {
            const std::string_view t = trim_ascii(*v);
            if (is_visible_ascii(t, true)) got = std::string(t);
        }
        accepted = got ? *got == state_->validator : job_.expected_sha256.has_value();
    }
    if (accepted && state_->total_bytes) accepted = *state_->total_bytes == range->total;
    const auto length = content_length(head);
    if (accepted && length) accepted = *length == range->last - range->first + 1;
    if (!accepted) {
        head_error_ = start_over("服务器文件或续传区间已变化，将重新下载");
        return false;
    }
    expected_body_ = range->last - range->first + 1;
    response_total_ = range->total;
    file_.fd = ::open(job_.part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (file_.fd < 0 || ::lseek(file_.fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
        head_error_ = final_error("写入下载缓存失败，请检查磁盘空间和权限：" + last_os_error_text());
        return false;
    }
    // The saved state holds only for the part file as it is before this body
    // changes it; once read it is spent.
    const auto saved =
        job_.expected_sha256 ? load_part_digest_state(job_.digest_state_path, file_.fd) : std::nullopt;
    ::unlink(job_.digest_state_path.c_str());
    state_->total_bytes = range->total;
    if (job_.expected_sha256) {
        // Whatever the saved state does not cover is read back beside the
        // transfer, never before it.
        if (auto started = start_part_hasher(file_, saved, offset_); !started) {
            head_error_ = final_error("校验下载文件失败：" + started.error());
            return false;
        }
    }
    return true;
}

// 416: a part file that already holds the whole file is checked as it is;
// any other refusal of the range starts over.
bool Attempt::answer_unsatisfiable_range(const HttpResponse& head) {
    const auto header = head.header("content-range");
    std::uint64_t total = 0;
    if (job_.expected_sha256 && offset_ > 0 && header && is_visible_ascii(*header) &&
        header->starts_with("bytes */") && parse_decimal(header->substr(8), total) && total == offset_) {
        verify_416_ = true;
        return false;
    }
    head_error_ = start_over("服务器无法续传此文件，将重新下载");
    return false;
}

// Any other status: a 2xx without a file ends the download; 408, 429 and 5xx
// may be tried again, after the server's Retry-After when it gives one.
bool Attempt::refuse(const HttpResponse& head) {
    const int status = head.status;
    if (status >= 200 && status <= 299) {
        head_error_ = final_error("服务器未返回可下载文件：HTTP " + http_status_text(status));
        return false;
    }
    AttemptError e{"服务器返回 HTTP " + http_status_text(status), std::nullopt,
                   status == 408 || status == 429 || (status >= 500 && status <= 599)};
    if (const auto after = head.header("retry-after")) {
        const auto now = ctx_.options.clock ? ctx_.options.clock() : std::chrono::system_clock::now();
        e.retry_delay = parse_retry_after(*after, now);
    }
    head_error_ = std::move(e);
    return false;
}

// The resume state goes to disk before any byte of the body.
bool Attempt::save_resume_state() {
    const std::string resume_text = write_resume_state(*state_);
    const int rfd = ::open(job_.resume_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool saved = rfd >= 0 && write_all(rfd, resume_text);
    const std::string cause = saved ? std::string() : last_os_error_text();
    if (rfd >= 0) ::close(rfd);
    if (!saved) {
        head_error_ = final_error("保存断点信息失败：" + cause);
        return false;
    }
    return true;
}

bool Attempt::take_piece(std::string_view piece) {
    watch_->touch();
    if (!file_.append(piece)) {
        body_error_ = final_error("写入下载文件失败，请检查磁盘空间和权限：" + last_os_error_text());
        return false;
    }
    received_ += piece.size();
    figures_.downloaded = offset_ + received_;
    if (expected_body_ && received_ > *expected_body_) {
        file_.close();
        body_error_ = start_over("服务器响应长度异常，将重新下载");
        return false;
    }
    if (Clock::now() - last_event_ >= milliseconds(200)) {
        progress(offset_ + received_, response_total_);
        last_event_ = Clock::now();
    }
    return true;
}

// The part file and its state go, so the next attempt starts from nothing:
// a retryable `message`, or why they could not be removed.
AttemptError Attempt::start_over(std::string message) {
    if (auto discard = discard_stale_download(job_)) return *discard;
    return retryable(std::move(message));
}

AttemptResult<fs::path> Attempt::finish(const std::expected<HttpResponse, HttpError>& response) {
    // What arrived is kept for the next attempt, whatever ended the body.
    if (!body_error_ && file_.fd >= 0 && !file_.flush()) {
        body_error_ = final_error("写入下载文件失败，请检查磁盘空间和权限：" + last_os_error_text());
    }
    if (watch_->cancelled()) {
        return std::unexpected(AttemptError{std::string(kDownloadCancelled), std::nullopt, false, true});
    }
    if (body_error_ || head_error_) return std::unexpected(body_error_ ? *body_error_ : *head_error_);
    if (verify_416_) {
        return verify_and_commit_download(
            job_, ctx_.attempt, offset_, [&] { return part_file_sha256(job_.part_path, job_.digest_state_path); });
    }
    if (!response) {
        if (file_.fd >= 0) {
            // The head was taken: the body broke off or stalled.
            return std::unexpected(retryable("接收文件中断，保留进度后重试"));
        }
        const HttpErrorKind kind = response.error().kind;
        const bool timed_out = kind == HttpErrorKind::request && response.error().timed_out;
        return std::unexpected(AttemptError{timed_out ? "连接服务器超时" : "连接服务器失败", std::nullopt,
                                            kind != HttpErrorKind::builder && kind != HttpErrorKind::redirect});
    }
    if (file_.fd < 0) return std::unexpected(final_error("连接服务器失败"));
    if (::fsync(file_.fd) != 0) {
        return std::unexpected(final_error("保存下载文件失败：" + last_os_error_text()));
    }
    progress(offset_ + received_, response_total_);
    if (expected_body_ && received_ != *expected_body_) {
        return std::unexpected(retryable("下载响应不完整，保留进度后重试"));
    }
    // The hasher has been reading behind the writer all along (and during the
    // sync); here it only hashes what it has not reached yet.
    const auto digest_of_part = [&]() -> Result<std::string> {
        const auto hasher = std::move(file_.hasher);
        return hasher->finish(file_.end);
    };
    return verify_and_commit_download(job_, ctx_.attempt, response_total_, digest_of_part);
}

AttemptResult<fs::path> run_attempt(const AttemptContext& ctx) { return Attempt(ctx).run(); }

std::string format_seconds(milliseconds delay) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(delay.count()) / 1000.0);
    return buf;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string write_resume_state(const ResumeState& state) {
    json::Object o;
    o["validator"] = state.validator;
    o["use_etag"] = state.use_etag;
    o["total_bytes"] = state.total_bytes ? json::Value(*state.total_bytes) : json::Value(nullptr);
    return json::write_compact_ordered(json::Value(std::move(o)));
}

std::optional<ResumeState> parse_resume_state(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto keys = top_level_keys(text);
    const std::set<std::string> unique(keys.begin(), keys.end());
    if (unique.size() != keys.size()) return std::nullopt;
    const auto& o = parsed->as_object();
    const auto* validator = o.if_contains("validator");
    const auto* use_etag = o.if_contains("use_etag");
    if (validator == nullptr || !validator->is_string() || use_etag == nullptr || !use_etag->is_bool()) {
        return std::nullopt;
    }
    ResumeState state{std::string(validator->as_string()), use_etag->as_bool(), std::nullopt};
    if (const auto* total = o.if_contains("total_bytes"); total != nullptr && !total->is_null()) {
        if (total->is_uint64()) {
            state.total_bytes = total->as_uint64();
        } else if (total->is_int64() && total->as_int64() >= 0) {
            state.total_bytes = static_cast<std::uint64_t>(total->as_int64());
        } else {
            return std::nullopt;
        }
    }
    return state;
}

std::optional<milliseconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    if (!is_visible_ascii(value, true)) return std::nullopt;
    std::string_view v = trim_ascii(value);
    std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
    std::uint64_t seconds = 0;
    if (parse_decimal(digits, seconds)) {
        if (seconds > 1'000'000'000ULL) seconds = 1'000'000'000ULL;
        return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds));
    }
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
        if (i > start) tokens.push_back(v.substr(start, i - start));
    }
    if (tokens.size() != 6 || tokens[5] != "GMT") return std::nullopt;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (tokens[2] == kMonths[m]) month = m + 1;
    }
    unsigned day = 0;
    int year = 0;
    if (month == 0 || !parse_decimal(tokens[1], day) || !parse_decimal(tokens[3], year)) return std::nullopt;
    if (year < 1970 || year > 9999) return std::nullopt;
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned month_length = kLengths[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day < 1 || day > month_length) return std::nullopt;
    const std::string_view clock = tokens[4];
    if (clock.size() < 5) return std::nullopt;
    const auto c1 = clock.find(':');
    const auto c2 = clock.find(':', c1 == std::string_view::npos ? c1 : c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!parse_decimal(clock.substr(0, c1), hour) || !parse_decimal(clock.substr(c1 + 1, c2 - c1 - 1), minute) ||
        !parse_decimal(clock.substr(c2 + 1), second)) {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t epoch_seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(epoch_seconds));
    if (at <= now) return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>(at - now);
}

std::string download_id(std::string_view url) { return sha256_hex(url); }

ListedDownload::~ListedDownload() {
    if (key_ == 0) return;
    std::lock_guard lock(g_listing_mutex);
    auto& lines = listed_downloads();
    std::erase_if(lines, [this](const auto& line) { return line.first == key_; });
}

json::Array running_resource_downloads() {
    std::lock_guard lock(g_listing_mutex);
    json::Array out;
    for (const auto& [key, payload] : listed_downloads()) out.emplace_back(payload);
    return out;
}

bool cancel_resource_download(std::optional<std::string_view> id) {
    std::lock_guard lock(g_active_mutex);
    bool any = false;
    for (auto& [running, token] : active_downloads()) {
        if (id && running != *id) continue;
        token->cancel();
        any = true;
    }
    return any;
}

Result<DownloadedFile> download_resource_resumable(std::string_view url, std::string_view label,
                                             std::optional<std::string_view> expected_sha256,
                                             const fs::path& cache_dir, host::App* app,
                                             const DownloadOptions& options) {
    const std::string name(label);
    DownloadJob job;
    job.label = name;
    job.app = app;
    if (expected_sha256) {
        const std::string trimmed = trim_unicode_copy(*expected_sha256);
        if (!trimmed.empty()) {
            const bool hex = trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                             });
            if (!hex) return fail(name + "失败：SHA256 配置格式错误");
            job.expected_sha256 = trimmed;
        }
    }
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return fail(name + "失败：创建下载缓存目录失败：" + os_error_text(ec));
    job.id = download_id(url);
    job.part_path = cache_dir / (job.id + ".part");
    job.resume_path = cache_dir / (job.id + ".resume.json");
    job.zip_path = cache_dir / (job.id + ".zip");
    job.digest_state_path = cache_dir / (job.id + ".part.sha256-state");

    auto token = std::make_shared<CancelToken>();
    {
        std::lock_guard lock(g_active_mutex);
        if (!active_downloads().emplace(job.id, token).second) return fail(name + "正在进行，请等待当前下载完成。");
    }
    ActiveDownload running(job.id, token);
    // Listed before its first event: a page that asks at once sees it starting.
    ListedDownload listed = list_download(progress_payload(job, 1, "downloading", 0, std::nullopt, std::nullopt));
    job.listing_key = listed.key();
    // Another client downloading or installing the same file: its part file
    // and its finished file are its own until it is done.
    auto target = DownloadTargetLock::acquire(cache_dir, job.id, [&] { return !running.token().cancelled.load(); });
    if (!target) return fail(name + "失败：" + target.error());
    if (!*target) {
        emit_download_progress(job, 1, "failed", 0, std::nullopt, std::string(kDownloadCancelled));
        return fail(std::string(kDownloadCancelled));
    }
    const auto finished = [&](fs::path path) {
        return DownloadedFile{std::move(path), std::move(**target), std::move(listed)};
    };

    if (job.expected_sha256) {
        struct stat st {};
        if (::stat(job.zip_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto digest = file_sha256_hex(job.zip_path); digest && ascii_iequals(*digest, *job.expected_sha256)) {
                const auto size = static_cast<std::uint64_t>(st.st_size);
                emit_download_progress(job, 1, "completed", size, size, "复用已校验的下载文件");
                return finished(job.zip_path);
            }
        }
    }

    HttpRequest base;
    base.url = std::string(url);
    base.headers.push_back({"Accept-Encoding", "identity"});
    base.head_timeout = options.head_timeout;
    base.connect_timeout = options.connect_timeout;
    // The read time-out is kept per read by the stall watch instead.
    base.body_timeout = std::chrono::hours(24 * 365);
    base.ca_file = options.ca_file;

    const auto cancelled = [&](std::uint64_t attempt) {
        // The part file and its resume state stay, so the next install resumes.
        const std::uint64_t part = regular_file_size(job.part_path).value_or(0);
        emit_download_progress(job, attempt, "failed", part, std::nullopt, std::string(kDownloadCancelled));
        return fail(std::string(kDownloadCancelled));
    };
    for (std::uint64_t attempt = 1;; ++attempt) {
        if (running.token().cancelled) return cancelled(attempt);
        auto done = run_attempt(AttemptContext{job, options, base, attempt, running.token()});
        if (done) return finished(std::move(*done));
        const AttemptError& error = done.error();
        if (error.cancelled) return cancelled(attempt);
        const std::string last_error = name + "失败：" + error.message;
        const std::uint64_t part = regular_file_size(job.part_path).value_or(0);
        if (attempt >= 3 || !error.retryable) {
            emit_download_progress(job, attempt, "failed", part, std::nullopt, last_error);
            return fail(last_error);
        }
        milliseconds delay = error.retry_delay.value_or(attempt == 1 ? milliseconds(500) : milliseconds(1500));
        delay = std::min(delay, milliseconds(60'000));
        emit_download_progress(job, attempt, "retrying", part, std::nullopt,
                               error.message + "；" + format_seconds(delay) + " 秒后重试（第 " +
                                   std::to_string(attempt + 1) + "/3 次）");
        if (options.sleeper) {
            options.sleeper(delay);
        } else if (running.token().wait_for(delay)) {
            return cancelled(attempt);
        }
    }
}

Result<std::string> package_sha256(const fs::path& path) {
    auto digest = file_sha256_hex(path);
    if (!digest) return fail("读取资源包 SHA256 失败：" + digest.error());
    return digest;
}

}  // namespace tarvo::runtime
