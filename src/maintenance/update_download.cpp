/*
 * Takes an update from its address to a started installer in a fixed order: check the input, fetch
 * into memory, compare the digest, save, start. Each step returns its own message on failure, and
 * nothing on disk changes before the digest has matched. The file extension decides both the mode
 * of the saved file and how it is started.
 */
#include "maintenance/update_download.h"

#include <system_error>

#include "app/digest.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// The extension is compared with case, so Setup.EXE is refused. The explicit length 4 keeps the
// NUL byte in the set of barred characters; without it the set would end at the colon. The test
// for ".." also refuses a name such as a..exe.
bool valid_installer_name(std::string_view name) {
    if (!name.ends_with(".exe") && !name.ends_with(".msi")) return false;
    // One plain name in the updates folder and nothing else.
    return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// Hex digits may come in either case, while sha256_hex gives one fixed spelling.
bool digest_matches(std::string_view actual, std::string_view expected) { return ascii_iequals(actual, expected); }

}  // namespace

Result<std::string> download_and_open_update(std::string_view url_text, std::string_view file_name_text,
                                             const std::optional<std::string>& sha256, const UpdateSource& source) {
    // Trimmed before the checks, so blanks around the address do not fail the prefix and blanks
    // after the name do not hide its extension.
    const std::string url = trim_unicode_copy(url_text);
    const std::string file_name = trim_unicode_copy(file_name_text);
    if (!url.starts_with(source.prefix)) return fail("更新包地址不在允许的官方下载目录中。");
    if (!valid_installer_name(file_name)) return fail("更新包文件名无效。");
    // A missing digest and one made only of blanks both end up empty and are refused before any
    // request is sent.
    const std::string expected = sha256 ? trim_unicode_copy(*sha256) : std::string();
    if (expected.empty()) return fail("更新包缺少校验值，无法安全安装。");

    HttpRequest request;
    request.url = url;
    request.ca_file = source.ca_file;
    request.head_timeout = source.head_timeout;
    request.body_timeout = source.body_timeout;
    // A failed status is reported from its head; its body is not waited for.
    request.accept_head = [](const HttpResponse& head) { return head.success(); };
    auto response = http_send(request);
    if (!response) {
        const auto& error = response.error();
        // These two kinds concern the content of the answer, so the user reads that reading failed
        // and not the download as a whole.
        if (error.kind == HttpErrorKind::decode || error.kind == HttpErrorKind::body) {
            return fail("读取更新包内容失败：" + error.description());
        }
        return fail("下载更新包失败：" + error.description());
    }
    if (!response->success()) return fail("下载更新包失败：HTTP " + http_status_text(response->status));
    if (!digest_matches(sha256_hex(response->body), expected)) return fail("更新包校验失败，请稍后重试。");

    const auto folder = updates_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("创建更新缓存目录失败：" + os_error_text(ec));
    const auto target = folder / file_name;
    const bool program = file_name.ends_with(".exe");
    // Written under a temporary name and renamed only when complete.
    auto written = write_file_atomic(target, response->body, AtomicWriteOptions{.mode = program ? 0755u : 0644u});
    if (!written) return fail("写入更新包失败：" + written.error());

    // A package is handed to the installer service; a program starts itself.
    auto started = program ? platform::spawn_detached(target, {})
                           : platform::spawn_detached("msiexec", {"/i", target.string()});
    // The saved file stays when the start fails, so the complete installer is still in the updates
    // folder.
    if (!started) return fail("打开更新安装包失败：" + started.error());
    return path_text(target);
}

}  // namespace tarvo
