/*
 * Turns request paths and queries into answers that carry an open file, a redirect, bytes in
 * memory or a small JSON error. The media route takes a path from the query and may answer with a
 * piece of the file, while the page routes map a URL onto a relative name inside one kit folder.
 * Both end in open_for_reading, whose refusal kinds each route translates into its own statuses.
 * An answer holds the open descriptor rather than the path, so the body is sent from the file that
 * was checked.
 */
#include "agent_api/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <variant>

#include "app/fs.h"
#include "app/query_string.h"
#include "app/result.h"
#include "app/text.h"
#include "workbench/handwrite_preview.h"

namespace tarvo::agent_api {

namespace fs = std::filesystem;

namespace {

// Guards open_fault, which a test sets on its own thread while a server thread may be opening
// files.
std::mutex fault_mutex;
std::optional<fs::path> open_fault;

// Either file is set or refusal is, never both. Callers test file first and may then read refusal
// without a further check.
struct Opened {
    std::shared_ptr<UniqueFd> file;
    std::uint64_t size = 0;
    std::optional<OpenRefusal> refusal;
};

// Every file the API serves is opened here, regular files only. A file of
// one folder (kit pages, task scene images) must really lie inside it, and a
// link as its last component is never followed. A file named by its own path
// (the media route, which serves any file of the user) follows links: the
// path may name the link's target directly, so refusing the link protects
// nothing and only leaves a linked recording unplayable.
Opened open_for_reading(const fs::path& path, std::optional<fs::path> within = std::nullopt) {
    {
        // Paths are compared as spelled, so the fault hits only the spelling it was set with. The
        // lock ends with this block and is not held during the real open.
        std::lock_guard lock(fault_mutex);
        if (open_fault && *open_fault == path) return {nullptr, 0, OpenRefusal{OpenRefusalKind::system, os_error_text(EIO)}};
    }
    // Worked out before within is moved from. Without a folder to stay in, a link as the last
    // component is followed; with one, it is refused.
    const bool any_file = !within.has_value();
    auto opened = open_regular_file(path, {.follow_last_link = any_file, .within = std::move(within)});
    if (!opened) return {nullptr, 0, std::move(opened.error())};
    // The size comes from the stat data delivered with the descriptor, not from a second lookup by
    // path that could meet another file. Shared ownership keeps the descriptor open as long as
    // some answer still holds it.
    return {std::make_shared<UniqueFd>(std::move(opened->fd)), static_cast<std::uint64_t>(opened->st.st_size), std::nullopt};
}

// The text after the last '.' of the file name; none for "name" or ".name".
std::optional<std::string> lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    // "clip." yields an empty extension rather than none; it matches no table entry, so the result
    // is the same default type.
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Reads plain decimal digits with at most one leading '+'. The test before each step refuses a
// value that would not fit: after 1844674407370955161 a digit 5 is still accepted, giving the
// largest 64-bit value, and a digit 6 is not.
std::optional<std::uint64_t> range_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Accept-Ranges tells the client that it may ask for pieces of this file later, even though this
// answer is complete.
FileAnswer whole_file(std::shared_ptr<UniqueFd> file, std::uint64_t size, std::string content_type) {
    FileAnswer a;
    a.file = std::move(file);
    a.length = size;
    a.headers = {{"Accept-Ranges", "bytes"}};
    a.content_type = std::move(content_type);
    a.status = 200;
    return a;
}

}  // namespace

namespace detail {
// Holds one path at a time; a second call replaces the first.
void set_file_open_fault(fs::path path) {
    std::lock_guard lock(fault_mutex);
    open_fault = std::move(path);
}
void clear_file_open_fault() {
    std::lock_guard lock(fault_mutex);
    open_fault.reset();
}
}  // namespace detail

// The result does more than label the body: serve_local_media_file cuts an answer without a usable
// range to one piece when the type begins with "video/" or "audio/". Adding such a type here
// changes the status from 200 to 206 for that extension.
std::string media_content_type(const fs::path& path) {
    const auto ext = lower_extension(path);
    if (!ext) return "application/octet-stream";
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},      {"png", "image/png"},   {"webp", "image/webp"},
        {"gif", "image/gif"},    {"mp4", "video/mp4"},        {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},   {"wav", "audio/wav"},        {"m4a", "audio/mp4"},   {"aac", "audio/aac"},
        {"json", "application/json; charset=utf-8"},
    };
    for (const auto& [e, type] : kTypes) {
        if (*ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

// Knows page types such as html, js, css and svg that the media table lacks. "htm" is not among
// them and gets the default type.
std::string asset_content_type(const fs::path& path) {
    const auto ext = lower_extension(path);
    if (!ext) return "application/octet-stream";
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"}, {"js", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},             {"png", "image/png"},
        {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                 {"webp", "image/webp"},
    };
    for (const auto& [e, type] : kTypes) {
        if (*ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

// Parses one "bytes=" range and fits it to the file. For a size of 20971520, "bytes=10000000-"
// starts as 10000000 to 20971519 and is capped to end at 18388607, which is 8388608 bytes. The
// unit is matched in lower case only, with no blank before the '='.
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(std::optional<std::string_view> header,
                                                                       std::uint64_t size) {
    if (!header) return std::nullopt;
    std::string_view value = trim_unicode(*header);
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    // A list of ranges is ignored as a whole; its first part is not served alone.
    if (value.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first_text = trim_unicode(value.substr(0, dash));
    const std::string_view last_text = trim_unicode(value.substr(dash + 1));
    if (first_text.empty() && last_text.empty()) return std::nullopt;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    // The assignment inside the condition is meant: a text that is present but is no number voids
    // the whole header, while an empty side stays unset.
    if (!first_text.empty() && !(first = range_number(first_text))) return std::nullopt;
    if (!last_text.empty() && !(last = range_number(last_text))) return std::nullopt;
    // Must come before size - 1, which would wrap for an empty file.
    if (size == 0) return std::nullopt;
    std::uint64_t start = 0;
    std::uint64_t end = size - 1;
    if (first) {
        start = *first;
        if (last) end = std::min(*last, size - 1);
    } else {
        // With no first number, the last one counts bytes from the end: "bytes=-100" of 20971520
        // starts at 20971420. The min makes a count larger than the file mean all of it instead of
        // wrapping below zero. "bytes=-0" gives start == size and is refused below.
        start = size - std::min(*last, size);
    }
    // Catches a start past the end of the file and reversed bounds such as "9-5".
    if (start >= size || start > end) return std::nullopt;
    end = std::min(end, start + (kMaxRangeAnswerBytes - 1));
    return std::pair{start, end};
}

// Both bounds are inclusive, hence the + 1: 5 to 9 is 5 bytes, announced as "bytes 5-9/SIZE". The
// check up front keeps last - first from wrapping and rules out an empty file, since last must be
// below size.
std::optional<LocalApiResponse> build_range_response(std::shared_ptr<UniqueFd> file, std::string content_type,
                                                     std::uint64_t size, std::uint64_t first, std::uint64_t last) {
    if (!file || !file->valid() || first > last || last >= size) return std::nullopt;
    FileAnswer a;
    a.file = std::move(file);
    a.offset = first;
    a.length = last - first + 1;
    a.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)}};
    a.content_type = std::move(content_type);
    a.status = 206;
    return a;
}

LocalApiResponse serve_local_media_file(std::string_view query, const http::Request& request) {
    const auto value = query_value(query, "path");
    if (!value) return error_answer(400, "missing_path");
    // Checked before anything else: the system would open the path cut at
    // the NUL, and a redirect would carry it into a header.
    if (path_has_nul(*value)) return error_answer(400, kPathHasNulText);
    if (value->starts_with("http://") || value->starts_with("https://")) return RedirectAnswer{*value};
    const fs::path path(*value);
    Opened opened = open_for_reading(path);
    if (!opened.file) {
        // A folder, a pipe and a missing file look the same to the client. Other failures carry
        // the system's own text.
        switch (opened.refusal->kind) {
            case OpenRefusalKind::missing:
            case OpenRefusalKind::not_regular: return error_answer(404, "file_not_found");
            default: return error_answer(400, "读取文件失败：" + opened.refusal->text);
        }
    }
    const std::string type = media_content_type(path);
    const auto size = opened.size;
    // An empty file has no byte to name in a range, and size - 1 below would wrap, so it goes out
    // as a plain 200.
    if (size > 0) {
        if (auto range = requested_range(request.header("range"), size)) {
            // The descriptor is passed as a copy, because the ways out further down still need it
            // if no range answer comes back.
            if (auto answer = build_range_response(opened.file, type, size, range->first, range->second)) return std::move(*answer);
        }
        // Sound and video never go out whole here, even when they are small: without a usable
        // range the client gets the first piece as a 206 and learns the full size from
        // Content-Range. Other types fall through to a complete 200.
        if (type.starts_with("video/") || type.starts_with("audio/")) {
            if (auto answer = build_range_response(opened.file, type, size, 0, std::min(size - 1, kMaxRangeAnswerBytes - 1))) {
                return std::move(*answer);
            }
        }
    }
    return whole_file(std::move(opened.file), size, type);
}

fs::path workbench_public_dir(const fs::path& agent_kit) { return agent_kit / "tools" / "editing-workbench" / "public"; }
fs::path cover_skill_assets_dir(const fs::path& agent_kit) { return agent_kit / "skills" / "tarvo-cover-skill" / "assets"; }
fs::path handwrite_skill_assets_dir(const fs::path& agent_kit) {
    return agent_kit / "skills" / "tarvo-handwrite-motion-skill" / "assets";
}

namespace {

constexpr std::string_view kAssetJsonType = "application/json; charset=utf-8";

// These bodies are literal text with "ok" first, unlike those of error_answer, and the tests
// compare them byte for byte.
LocalApiResponse fixed_asset_body(std::uint16_t status, std::string_view body) {
    return BytesAnswer{std::string(body), std::string(kAssetJsonType), status};
}

// Runs before the checks in serve_asset_file, so "\etc" is judged as "/etc" and refused there.
std::string slashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// The whole file of `dir` under its asset type, or why it was not opened.
std::variant<FileAnswer, OpenRefusal> whole_asset_file(const fs::path& dir, const fs::path& path) {
    // Naming dir as the folder to stay in makes the open refuse a path that leads out of it
    // through links, which no check of the text can see.
    Opened opened = open_for_reading(path, dir);
    if (!opened.file) return std::move(*opened.refusal);
    FileAnswer a;
    a.file = std::move(opened.file);
    a.length = opened.size;
    a.content_type = asset_content_type(path);
    return a;
}

// Takes a relative name with forward slashes, not percent-decoded, so "a%20b.png" means a file
// with that literal name.
LocalApiResponse serve_asset_file(const fs::path& dir, const std::string& rel) {
    // The ".." test covers the whole text and so also refuses a harmless "a..b.png". A leading '/'
    // has to go because joining dir with an absolute path drops dir altogether; ':' rules out
    // drive names such as "C:/".
    if (rel.find("..") != std::string::npos || rel.starts_with('/') || rel.find(':') != std::string::npos ||
        path_has_nul(rel)) {
        return fixed_asset_body(400, R"({"ok":false,"error":"invalid_asset_path"})");
    }
    auto answer = whole_asset_file(dir, dir / rel);
    if (auto* refused = std::get_if<OpenRefusal>(&answer)) {
        switch (refused->kind) {
            case OpenRefusalKind::missing:
            case OpenRefusalKind::not_regular: return fixed_asset_body(404, R"({"ok":false,"error":"asset_not_found"})");
            case OpenRefusalKind::link:
            case OpenRefusalKind::outside: return fixed_asset_body(403, R"({"ok":false,"error":"invalid_asset_path"})");
            // Found but unreadable: an error, never an empty page under 200.
            default: return fixed_asset_body(500, R"({"ok":false,"error":"asset_read_failed"})");
        }
    }
    return std::get<FileAnswer>(std::move(answer));
}

}  // namespace

// Claims every path under "/tarvo/" for the index page, whatever follows. The cover and handwrite
// functions own prefixes below it, so a caller that offers a path to all three must ask those two
// first.
std::optional<LocalApiResponse> serve_workbench_asset(const fs::path& dir, std::string_view path) {
    constexpr std::string_view kAssets = "/ai-editing/workbench/assets/";
    std::string rel;
    if (path == "/ai-editing/workbench" || path == "/ai-editing/workbench/" || path.starts_with("/tarvo/")) {
        rel = "index.html";
    } else if (path.starts_with(kAssets)) {
        rel = slashes(path.substr(kAssets.size()));
    } else {
        return std::nullopt;
    }
    // Answered from the built-in bytes before the disk is looked at, whether or not dir holds a
    // file of that name.
    if (rel == "app-icon.png") return BytesAnswer{std::string(app_icon_png()), "image/png", 200};
    return serve_asset_file(dir, rel);
}

// Maps two URL prefixes onto three folders below dir. "p1.png" and "assets/cover-templates/p1.png"
// under the first prefix both end at cover-templates/p1.png.
std::optional<LocalApiResponse> serve_cover_template_asset(const fs::path& dir, std::string_view path) {
    constexpr std::string_view kCovers = "/tarvo/cover-templates/";
    constexpr std::string_view kCustom = "/tarvo/custom-cover-templates/";
    std::string rel;
    if (path.starts_with(kCovers)) {
        const std::string_view rest = path.substr(kCovers.size());
        if (trim_unicode(rest).empty() || rest == "all-covers.html") {
            rel = "theme-previews/all-covers.html";
        } else if (rest.starts_with("assets/cover-templates/")) {
            rel = "cover-templates/" + slashes(rest.substr(std::string_view("assets/cover-templates/").size()));
        } else if (rest.starts_with("assets/custom-cover-templates/")) {
            rel = "custom-cover-templates/" + slashes(rest.substr(std::string_view("assets/custom-cover-templates/").size()));
        } else {
            rel = "cover-templates/" + slashes(rest);
        }
    } else if (path.starts_with(kCustom)) {
        // With nothing after the prefix, rel names the folder itself, which is no regular file and
        // becomes a 404.
        rel = "custom-cover-templates/" + slashes(path.substr(kCustom.size()));
    } else {
        return std::nullopt;
    }
    return serve_asset_file(dir, rel);
}

std::optional<LocalApiResponse> serve_handwrite_preview_asset(const fs::path& dir, std::string_view path) {
    constexpr std::string_view kPrefix = "/tarvo/handwrite-preview/";
    if (!path.starts_with(kPrefix)) return std::nullopt;
    // Unlike the cover routes, no folder name is put in front, so a second '/' in the URL leaves
    // rel starting with '/' and is answered with 400.
    const std::string rel = path == kPrefix ? std::string("preview.html") : slashes(path.substr(kPrefix.size()));
    return serve_asset_file(dir, rel);
}

LocalApiResponse serve_handwrite_preview_file(std::string_view query, const fs::path& index_path) {
    auto located = workbench::locate_handwrite_preview_file(query, index_path);
    // The lookup chooses status and body for its own refusals; the ones below arise only when the
    // file it found is opened.
    if (auto* refused = std::get_if<workbench::PreviewFileRefusal>(&located)) {
        return fixed_asset_body(refused->status, refused->body);
    }
    // The name is a bare file name, so its folder is the task folder.
    const auto& found = std::get<fs::path>(located);
    auto answer = whole_asset_file(found.parent_path(), found);
    if (auto* refused = std::get_if<OpenRefusal>(&answer)) {
        switch (refused->kind) {
            case OpenRefusalKind::missing:
            case OpenRefusalKind::not_regular: return fixed_asset_body(404, R"({"ok":false,"error":"file_not_found"})");
            case OpenRefusalKind::link:
            case OpenRefusalKind::outside: return fixed_asset_body(403, R"({"ok":false,"error":"invalid_file_name"})");
            default: return fixed_asset_body(500, R"({"ok":false,"error":"file_read_failed"})");
        }
    }
    return std::get<FileAnswer>(std::move(answer));
}

}  // namespace tarvo::agent_api

extern const unsigned char tarvo_app_icon_png[];
extern const std::size_t tarvo_app_icon_png_size;

// The length is given explicitly because PNG data contains zero bytes. The view points at static
// data and stays valid for the life of the program.
std::string_view tarvo::agent_api::app_icon_png() {
    return {reinterpret_cast<const char*>(tarvo_app_icon_png), tarvo_app_icon_png_size};
}
