/*
 * Turns a preset folder into a small ZIP and posts it, or a ZIP that is already there, as a
 * multipart form to one permitted origin. The build copies the folder without its resources into a
 * work folder, puts a reduced JPEG there for each image or video found and a plain copy for other
 * files found, and then points the copied JSON and text files at the JPEGs. Rewriting comes after
 * the JPEGs because their names are made up on the way, and it touches only the copy, so the
 * preset stays as it was. The upload checks path, token and origin before it builds or sends.
 */
#include "template_test/share.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/digest.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/process.h"
#include "presets/preset_paths.h"
#include "runtime/ffmpeg_runtime.h"
#include "template_test/packing.h"
#include "template_test/test_inputs.h"
#include "template_test/test_bench.h"

#ifndef TARVO_WEB_SERVICE_ORIGIN
// Holds only when the build defines no origin of its own; the environment variable of the same
// name still goes before either, see allowed_share_origin.
#define TARVO_WEB_SERVICE_ORIGIN ""
#endif

namespace tarvo::template_test {

namespace {

// The service's own sentence ("message", else "error" of its JSON answer, or
// a short plain text), never its raw JSON; the status in brackets.
std::string upload_refusal_text(int status, std::string_view body) {
    std::string sentence;
    // Three cases: an object gives its first usable field, a body that does not parse may serve as
    // plain text, and JSON of another kind, such as an array, gives nothing and ends in the
    // general sentence.
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
        for (const char* key : {"message", "error"}) {
            const auto* value = parsed->as_object().if_contains(key);
            // A field that is blank or not a string counts as absent, so {"message":"
            // ","error":"full"} yields "full".
            if (value != nullptr && value->is_string() && !trim_unicode(value->as_string()).empty()) {
                sentence = std::string(trim_unicode(value->as_string()));
                break;
            }
        }
    } else if (!parsed) {
        // The limit is 300 bytes, not characters, and a leading "<" rules out an HTML error page,
        // which would otherwise land whole in the user's message.
        const auto text = trim_unicode(body);
        if (!text.empty() && text.size() <= 300 && is_valid_utf8(text) && !text.starts_with("<")) sentence = text;
    }
    if (sentence.empty()) sentence = "服务器拒绝了这次上传";
    return "上传预设失败：" + sentence + "（HTTP " + http_status_text(status) + "）";
}

}  // namespace

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kImageExtensions = {"jpg", "png", "bmp", "gif", "tif", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 6> kVideoExtensions = {"mp4", "mov", "m4v", "avi", "mkv", "webm"};
// Only files with these extensions are opened for rewriting; the rest of the copy keeps its bytes.
constexpr std::array<std::string_view, 4> kRewrittenExtensions = {"json", "txt", "xml", "plist"};

// Compares without the dot and without regard to ASCII case, so "photo.PNG" matches "png". List
// entries must therefore carry no dot.
template <std::size_t N>
bool extension_in(const fs::path& path, const std::array<std::string_view, N>& list) {
    const std::string ext = path.extension().string();
    // Catches both no extension and a lone dot ("name."), so the substr(1) below leaves at least
    // one character.
    if (ext.size() < 2) return false;
    const std::string_view bare = std::string_view(ext).substr(1);
    return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return ascii_iequals(bare, e); });
}

// Goes by the extension alone, in either case, and never looks at the content. A folder named
// "x.zip" is not a ZIP here and goes on to the folder branch of the callers.
bool is_zip_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ascii_iequals(path.extension().string(), ".zip");
}

// "/a/Travel/" has an empty filename(), which would lose the preset's name; without the slash it
// is "Travel". The size check keeps a bare "/" from becoming empty.
fs::path without_trailing_separator(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not replaced again.
        pos += to.size();
    }
    return text;
}

std::string with_backslashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Gives the last non-empty line, where FFmpeg usually names the reason it stopped. "first\nlast
// words\n" splits into "first", "last words" and "", and the trailing empty entry is dropped.
// Empty output gives an empty string, for which the caller has its own words.
std::string last_stderr_line(std::string_view err) {
    const std::string text = to_valid_utf8(err);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.empty() ? std::string() : lines.back();
}

// Walks the staging folder recursively and rewrites resource references in place. The listing is
// complete before the first write, so files that change do not disturb the iteration, and sorting
// makes the order, and so the first error, the same on each run.
Status rewrite_walk(const fs::path& folder, const std::vector<ShareRewrite>& rewrites) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取预设目录失败：" + os_error_text(ec));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done; only this check tells an error from the end.
    if (ec) return fail("读取预设文件失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        // symlink_status does not follow links, so a link is neither a folder nor a regular file
        // here. The walk thus cannot leave the staging folder or write through a link.
        const auto own = entry.symlink_status(ec);
        if (ec) return fail("读取预设文件失败：" + os_error_text(ec));
        if (fs::is_directory(own)) {
            // The light resources themselves are not searched for references.
            if (ascii_iequals(entry.path().filename().string(), "resources")) continue;
            TRY(rewrite_walk(entry.path(), rewrites));
            continue;
        }
        if (!fs::is_regular_file(own) || !extension_in(entry.path(), kRewrittenExtensions)) continue;
        const auto text = read_file(entry.path());
        // A file that cannot be read or is not UTF-8 stays as it was copied and does not fail the
        // build.
        if (!text || !is_valid_utf8(*text)) continue;
        const auto write_back = [&](const std::string& content) -> Status {
            if (auto w = write_file_atomic(entry.path(), content); !w)
                return fail("改写预设资源引用失败：" + display_path(entry.path()) + "，" + w.error());
            return {};
        };
        if (ascii_iequals(entry.path().extension().string(), ".json")) {
            if (auto parsed = json::parse(*text)) {
                // Written back only when a string changed, because pretty printing would give even
                // an unrelated file new bytes. JSON that does not parse drops to the plain text
                // replacement below.
                if (rewrite_json_references(*parsed, rewrites)) TRY(write_back(json::write_pretty(*parsed) + "\n"));
                continue;
            }
        }
        std::string changed = *text;
        for (const auto& r : rewrites) {
            // In plain text only the part from "Resources" on is replaced and the words around it
            // stay. Both separator forms are tried: "Resources\img\wide.png" becomes "Resources\"
            // plus the light name. The light name has no folder part, so it needs no conversion.
            changed = replace_all(std::move(changed), "Resources/" + r.reference, "Resources/" + r.light_name);
            changed = replace_all(std::move(changed), "Resources\\" + with_backslashes(r.reference),
                                  "Resources\\" + r.light_name);
        }
        if (changed != *text) TRY(write_back(changed));
    }
    return {};
}

// Sixteen bytes give 32 hex digits (0xa7 becomes "a7"), 48 characters with the prefix, which is
// within the 70 that MIME allows. The boundary must not occur inside the parts, hence the random
// digits.
std::string random_boundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "----tarvo-share-";
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// A name inside a quoted form-data parameter, escaped as browsers do.
std::string form_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A raw quote would end the parameter and a raw line break the header line; a"b.zip goes
        // out as a%22b.zip.
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

std::string create_resources_dir_error(std::string_view cause) { return "创建资源目录失败：" + std::string(cause); }

bool is_video_extension(const fs::path& path) { return extension_in(path, kVideoExtensions); }

fs::path share_uploads_dir() { return presets::online_preset_cache_dir() / "share_uploads"; }

// Writes one JPEG whose longer side is 480 pixels into light_dir and returns its bare file name,
// which the caller pairs with the reference for rewriting. For a video it is the first frame.
Result<std::string> make_light_image(const std::optional<fs::path>& ffmpeg, const fs::path& source,
                                     std::string_view reference, const fs::path& light_dir) {
    if (!ffmpeg) return fail("请先在素材库页面安装视频组件 FFmpeg，再上传预设。");
    // The hash keeps folders and odd characters of the reference out of the name, while time and
    // attempt number keep repeated builds apart. If all 32 candidates exist, the name stays empty
    // and the call fails.
    const std::string prefix = sha256_hex(reference).substr(0, 32);
    std::string name;
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string candidate = prefix + unix_micros_text() + std::to_string(attempt) + ".jpg";
        if (!exists_no_follow(light_dir / candidate)) {
            name = std::move(candidate);
            break;
        }
    }
    if (name.empty()) return fail("生成轻量资源文件名失败。");
    const fs::path output = light_dir / name;
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail("创建轻量图片目录失败：" + os_error_text(ec));
    platform::ProcessRequest request;
    request.program = *ffmpeg;
    request.args = {"-y"};
    // -ss applies to the input named after it, so it has to come before -i.
    if (is_video_extension(source)) request.args.insert(request.args.end(), {"-ss", "0"});
    // Landscape input gets width 480, other input height 480, and -2 derives the other side as an
    // even number in proportion: 1920x1080 becomes 480x270, 1080x1920 becomes 270x480. Smaller
    // input is scaled up. The commas are escaped since a bare one separates filters.
    request.args.insert(request.args.end(), {"-i", tool_path_argument(source), "-frames:v", "1", "-vf",
                                             "scale=if(gt(iw\\,ih)\\,480\\,-2):if(gt(iw\\,ih)\\,-2\\,480)", "-q:v",
                                             "5", tool_path_argument(output)});
    auto run = platform::run_process(request);
    if (!run) return fail("执行 FFmpeg 生成轻量图片失败：" + run.error());
    if (!run->success()) {
        const std::string detail = last_stderr_line(run->stderr_text);
        return fail("生成轻量图片失败：" + (detail.empty() ? std::string("FFmpeg 执行失败") : detail));
    }
    return name;
}

// Replaces the whole string, not just the matching part: "C:/x/Resources/img/wide.png" becomes
// "Resources/" plus the light name. Object keys are not touched. The return value tells the caller
// whether the file needs writing at all.
bool rewrite_json_references(json::Value& root, const std::vector<ShareRewrite>& rewrites) {
    bool changed = false;
    // An explicit stack in place of recursion, so deep nesting does not use up the call stack. The
    // stored pointers stay valid because only string values are assigned and no array or object
    // changes its size.
    std::vector<json::Value*> stack{&root};
    while (!stack.empty()) {
        json::Value* value = stack.back();
        stack.pop_back();
        if (auto* object = value->if_object()) {
            for (auto& m : *object) stack.push_back(&m.value());
        } else if (auto* array = value->if_array()) {
            for (auto& v : *array) stack.push_back(&v);
        } else if (value->is_string()) {
            std::string text(value->get_string());
            // Slashes are unified in a copy for comparing only; a string without a match keeps its
            // backslashes.
            std::replace(text.begin(), text.end(), '\\', '/');
            for (const auto& r : rewrites) {
                if (text.find("Resources/" + r.reference) != std::string::npos) {
                    *value = json::Value("Resources/" + r.light_name);
                    changed = true;
                    break;
                }
            }
        }
    }
    return changed;
}

Status rewrite_share_references(const fs::path& staging, const std::vector<ShareRewrite>& rewrites) {
    return rewrite_walk(staging, rewrites);
}

// Returns the package path, or the first error with the work folder removed. The preset is only
// read. Its Resources folders are left out of the copy and filled again with just what the draft
// refers to.
Result<fs::path> build_share_package(const fs::path& raw_path) {
    if (is_zip_file(raw_path)) return raw_path;
    const fs::path folder = without_trailing_separator(raw_path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail("只支持上传预设文件夹或 zip 文件。");
    const fs::path draft_file = folder / "preset_draft" / "draft_content.json";
    if (!is_regular_file_at(draft_file)) return fail("预设文件夹中缺少 preset_draft/draft_content.json。");

    const std::string micros = unix_micros_text();
    const fs::path uploads = share_uploads_dir();
    // Named with this process, so the clean-up at start-up knows a killed
    // build's folder from a running one's; removed when the build ends.
    const fs::path work = unique_sibling_path(uploads / "share_light", "work");
    // Set up before the first copy, so each early return below also clears the folder. The ZIP
    // lies beside it in the uploads folder and outlives the guard.
    const RunFolderGuard work_guard(work);
    // The folder name becomes the top folder inside the ZIP, so "Travel" unpacks to
    // "Travel/preset_draft/...".
    std::string name = folder.filename().string();
    if (!is_valid_utf8(name) || is_blank(name)) name = "preset_share";
    const fs::path staging = work / name;
    const fs::path zip_path = uploads / ("share_" + micros + ".zip");

    TRY(copy_template_tree(folder, staging,
                           {.skip_resources = true,
                            .clean_text = "清理临时上传目录失败：",
                            .create_text = "创建临时上传目录失败："}));
    const auto text = read_file(draft_file);
    if (!text) return fail("读取 draft_content.json 失败：" + text.error());
    if (!is_valid_utf8(*text)) return fail("读取 draft_content.json 失败：stream did not contain valid UTF-8");
    const auto draft = json::parse(*text);
    if (!draft) return fail("解析 draft_content.json 失败：" + draft.error());

    const auto refs = collect_resource_refs(*draft, "Resources/");
    if (!refs.empty()) {
        // Looked up only when there are references, and a missing FFmpeg matters only once an
        // image or video is found; fonts and the like are copied without it.
        const auto ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
        // The order decides: the preset's own Resources folder comes before the shared one, so a
        // file of the same name there wins.
        const std::array<fs::path, 2> search = {folder / "Resources", locate_preset_resource_root(folder)};
        const fs::path light = staging / "Resources";
        fs::create_directories(light, ec);
        if (ec) return fail("创建轻量资源目录失败：" + os_error_text(ec));
        std::vector<ShareRewrite> rewrites;
        for (const auto& ref : refs) {
            std::optional<fs::path> source;
            for (const auto& base : search) {
                // Checked before the file is looked at, so a link that leads out of the resource
                // folder stops the build and its target does not end up in the package.
                TRY(refuse_link_out_of(base / ref, fs::canonical(base, ec)));
                if (is_regular_file_at(base / ref)) {
                    source = base / ref;
                    break;
                }
            }
            // A file missing from both places is no error; the draft keeps its reference
            // unchanged.
            if (!source) continue;
            if (extension_in(*source, kImageExtensions) || is_video_extension(*source)) {
                rewrites.push_back({ref, TRY(make_light_image(ffmpeg, *source, ref, light))});
                continue;
            }
            // Other files keep their relative path ("fonts/a.ttf"), so their references need no
            // rewrite entry.
            const fs::path target = light / ref;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(create_resources_dir_error(os_error_text(ec)));
            fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail("复制资源失败：" + os_error_text(ec));
        }
        if (!rewrites.empty()) TRY(rewrite_share_references(staging, rewrites));
    }
    TRY(write_folder_zip(staging, zip_path));
    return zip_path;
}

// A variable that is set but empty counts as not set.
std::string allowed_share_origin() {
    if (const char* env = std::getenv("TARVO_WEB_SERVICE_ORIGIN"); env != nullptr && *env != '\0') return env;
    return TARVO_WEB_SERVICE_ORIGIN;
}

Result<json::Value> upload_share_source(const ShareUploadRequest& request, std::string_view allowed_origin) {
    const std::string path = trim_unicode_copy(request.path);
    const std::string token = trim_unicode_copy(request.auth_token);
    std::string base = trim_unicode_copy(request.api_base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string allowed(allowed_origin);
    while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();

    if (path.empty()) return fail("请选择要上传的预设文件夹或 zip 文件。");
    if (token.empty()) return fail("请先登录会员中心。");
    // An exact comparison once trailing slashes are gone: a path after the origin or a scheme in
    // capitals is refused. An empty allowed origin refuses everything.
    if (allowed.empty() || base != allowed) return fail("上传服务地址不在允许范围内。");

    const fs::path source = path;
    fs::path package;
    std::error_code ec;
    if (is_zip_file(source)) {
        package = source;
    } else if (fs::is_directory(source, ec)) {
        package = TRY(build_share_package(source));
    } else {
        return fail("只支持上传预设文件夹或 zip 文件。");
    }
    // The name the user knows, sent beside the package's own file name: "Travel/" gives
    // "Travel.zip", while "Summer.ZIP" already ends right in either case and stays.
    std::string original = without_trailing_separator(source).filename().string();
    if (original.empty() || original == "." || original == ".." || !is_valid_utf8(original) || is_blank(original))
        original = "preset-share.zip";
    else if (!(original.size() >= 4 && ascii_iequals(std::string_view(original).substr(original.size() - 4), ".zip")))
        original += ".zip";

    auto opened = open_regular_file(package, {.follow_last_link = true});
    if (!opened) return fail("读取上传文件失败：" + opened.error().text);
    // The size comes from the opened file, not from a second look at the path, and fixes the
    // announced body length. Bytes added to the file later are not sent.
    const auto file_size = static_cast<std::uint64_t>(opened->st.st_size);

    // The form around the package; the package itself is read from its file
    // while it is sent, never held in memory.
    const std::string boundary = random_boundary();
    std::string head;
    const auto text_part = [&](std::string_view name, std::string_view value) {
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
        head += value;
        head += "\r\n";
    };
    text_part("note", request.note.value_or(""));
    text_part("original_name", original);
    text_part("is_original", request.is_original.value_or(false) ? "1" : "0");
    // The file has to be the last part: head holds everything before its bytes and tail closes the
    // form. head must not change from here on, since its size goes into the total below.
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            form_quoted(package.filename().string()) + "\"\r\nContent-Type: application/zip\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";

    struct Sent {
        std::uint64_t head = 0, file = 0, tail = 0;
        std::string error;
    };
    // Shared between the body source and this function, so a read error noted while sending can
    // still be told after http_send returns.
    auto sent = std::make_shared<Sent>();
    const int fd = opened->fd.get();
    HttpRequest http;
    http.method = "POST";
    http.url = base + "/api/share-uploads";
    http.headers = {{"Authorization", "Bearer " + token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    http.body_source = HttpRequest::BodySource{
        head.size() + file_size + tail.size(),
        [&head, &tail, fd, file_size, sent](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            // Copies as much as fits and advances the counter. Once tail is used up it copies
            // nothing and returns 0.
            const auto from_text = [&](const std::string& text, std::uint64_t& done) {
                const std::size_t n = std::min<std::size_t>(capacity, text.size() - done);
                std::memcpy(buffer, text.data() + done, n);
                done += n;
                return n;
            };
            if (sent->head < head.size()) return from_text(head, sent->head);
            if (sent->file < file_size) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, file_size - sent->file));
                while (true) {
                    // Reads at a given offset, so the position of the descriptor plays no part.
                    // Zero bytes before file_size means the file became shorter, and the promised
                    // length can no longer be kept.
                    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(sent->file));
                    if (n > 0) {
                        sent->file += static_cast<std::uint64_t>(n);
                        return static_cast<std::size_t>(n);
                    }
                    if (n < 0 && errno == EINTR) continue;
                    // The file shrank or could not be read while it was sent.
                    sent->error = n < 0 ? last_os_error_text() : "文件在上传过程中变短了";
                    return std::nullopt;
                }
            }
            return from_text(tail, sent->tail);
        }};
    // A redirect would carry the upload (and its token) elsewhere.
    http.max_redirects = 0;
    http.head_timeout = std::chrono::minutes(10);
    http.body_timeout = std::chrono::minutes(2);
    auto response = http_send(http);
    if (!response) {
        // The local read error comes first, because the failed request is then only its
        // consequence.
        if (!sent->error.empty()) return fail("读取上传文件失败：" + sent->error);
        if (response.error().kind == HttpErrorKind::decode)
            return fail("读取上传响应失败：" + response.error().description());
        return fail("上传预设失败：" + response.error().description());
    }
    // With redirects off, a 302 also ends here and is reported as a refusal.
    if (!response->success()) return fail(upload_refusal_text(response->status, response->body));
    auto parsed = json::parse(response->body);
    if (!parsed) return fail("解析上传响应失败：" + parsed.error());
    return std::move(*parsed);
}

}  // namespace tarvo::template_test
