#pragma once
// The one downloader of installable packages: resumes an interrupted transfer
// with a range request guarded by the server's validator, checks the result
// against a SHA-256, retries up to three attempts, and reports every step to
// the page as "resource-download-progress".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/download_lock.h"
#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

inline constexpr std::string_view kDownloadProgressEvent = "resource-download-progress";

struct ResumeState {
    std::string validator;  // ETag as received (quotes included) or Last-Modified
    bool use_etag = false;
    std::optional<std::uint64_t> total_bytes;
};

// Compact JSON, keys validator, use_etag, total_bytes.
std::string write_resume_state(const ResumeState& state);
// Nothing for any text that breaks the rules (a key given twice included).
std::optional<ResumeState> parse_resume_state(std::string_view text);

// The delay a Retry-After value asks for: seconds, or an HTTP date measured
// from `now` (zero when past). Nothing for anything else.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

// Lower-case hex SHA-256 of the address exactly as given: the name of the
// download's cache files.
std::string download_id(std::string_view url);

// The whole answer of a download the user cancelled (no label before it).
inline constexpr std::string_view kDownloadCancelled = "已取消下载。";

// Knobs that tests turn; the defaults are the production values.
struct DownloadOptions {
    // Connecting; until the response head; and separately each wait on body
    // bytes. A server that stays silent for a minute is not coming back soon:
    // the attempt ends and the next one resumes, so three attempts give up
    // after about three minutes instead of half an hour.
    std::chrono::milliseconds connect_timeout{20'000};
    std::chrono::milliseconds head_timeout{60'000};
    std::chrono::milliseconds read_timeout{60'000};
    // After this long without a byte the progress says the download stalls
    // ("下载停滞：已 15 秒没有收到数据，正在等待服务器…"), then again every
    // `stall_notice_every` with the seconds counted on.
    std::chrono::milliseconds stall_notice_after{15'000};
    std::chrono::milliseconds stall_notice_every{5'000};
    std::optional<std::filesystem::path> ca_file;
    std::function<void(std::chrono::milliseconds)> sleeper;  // null: real sleep
    std::function<std::chrono::system_clock::time_point()> clock;  // null: system clock
};

// A download's line in running_resource_downloads(): from its start until the
// install that uses the finished file is done with it, so a page loaded in
// the meantime still learns that the work runs.
class ListedDownload {
public:
    explicit ListedDownload(std::uint64_t key) : key_(key) {}
    ListedDownload(ListedDownload&& other) noexcept : key_(other.key_) { other.key_ = 0; }
    ListedDownload& operator=(ListedDownload&&) = delete;
    ListedDownload(const ListedDownload&) = delete;
    ListedDownload& operator=(const ListedDownload&) = delete;
    ~ListedDownload();
    std::uint64_t key() const { return key_; }

private:
    std::uint64_t key_;  // 0 once moved from
};

// The finished file and the lock on its target: while the caller keeps it, no
// other download of the same address (in another client on the same data
// root too) and no clean-up touches the file, and the download stays listed.
struct DownloadedFile {
    std::filesystem::path path;
    DownloadTargetLock lock;
    ListedDownload listed;
};

// The last progress payload (as sent with kDownloadProgressEvent) of every
// download running in this process and of every finished one whose install
// still holds its file, in the order they started.
json::Array running_resource_downloads();

// Fetches `url` into "<cache_dir>/<id>.zip" and gives that path, or the text
// for the user ("<label>失败：..."). Blocking; events go through `app` when
// given. While another client downloads or uses the same target it waits
// (cancellable), then reuses the file when it is verified.
Result<DownloadedFile> download_resource_resumable(std::string_view url, std::string_view label,
                                                          std::optional<std::string_view> expected_sha256,
                                                          const std::filesystem::path& cache_dir, host::App* app,
                                                          const DownloadOptions& options = {});

// Stops the running download of that id (every running download when none is
// given) at once: its transfer ends, the pause between attempts is cut short,
// and the call answers kDownloadCancelled after a "failed" event with that
// message. The part file stays for a later resume. False when none ran.
bool cancel_resource_download(std::optional<std::string_view> download_id);

// The digest of a downloaded package for its install record.
// Failure: "读取资源包 SHA256 失败：<system error>".
Result<std::string> package_sha256(const std::filesystem::path& path);

}  // namespace tarvo::runtime
