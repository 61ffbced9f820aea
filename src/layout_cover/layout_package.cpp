#include "layout_cover/layout_package.h"

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/download_lock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/zip_extract.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/layout_record.h"
#include "layout_cover/library_paths.h"
#include "runtime/install_protocol.h"
#include "runtime/runtime_dirs.h"

namespace tarvo::layout_cover {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDraftRelative = "preset_draft/draft_content.json";

bool url_is_allowed(std::string_view url) { return url.starts_with("https://") || runtime::is_local_debug_address(url); }

bool names_zip(std::string_view url) {
    std::string path(url.substr(0, url.find('?')));
    for (char& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path.ends_with(".zip");
}

// The extractor's texts, told in the package's own words.
std::string package_extract_error(const std::string& error) {
    struct Mapping {
        std::string_view from;
        std::string_view to;
    };
    static constexpr Mapping kMappings[] = {
        {"打开 zip 失败：", "读取画面版式下载包失败："},   {"读取 zip 失败：", "打开画面版式资源包失败："},
        {"读取 zip 文件失败：", "读取画面版式资源包失败："}, {"创建解压目录失败：", "创建画面版式目录失败："},
        {"写入解压文件失败：", "写入画面版式文件失败："},   {"解压文件失败：", "解压画面版式文件失败："},
    };
    if (error.starts_with("zip 中包含不安全路径")) return "画面版式资源包包含不安全路径。";
    for (const auto& m : kMappings) {
        if (error.starts_with(m.from)) return std::string(m.to) + error.substr(m.from.size());
    }
    return error;
}

Status extract_layout_package_zip(const fs::path& archive, const fs::path& staging) {
    auto opened = open_regular_file(archive);
    if (!opened) return fail("读取画面版式下载包失败：" + opened.error().text);
    if (auto extracted = extract_zip_archive(opened->fd.release(), staging, false); !extracted) {
        return fail(package_extract_error(extracted.error()));
    }
    return {};
}

Status copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing,
             ec);
    if (ec) {
        return fail("保留用户画面版式失败：" + to_backslash_path_string(from) + "，" + os_error_text(ec));
    }
    return {};
}

}  // namespace

bool is_layout_template_dir(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) return false;
    return is_regular_file_at(folder / kDraftRelative);
}

bool has_layout_templates(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (is_layout_template_dir(it->path())) return true;
    }
    return false;
}

std::optional<fs::path> find_layout_package_root(const fs::path& staging) {
    if (has_layout_templates(staging)) return staging;
    std::vector<fs::path> folders;
    for (const auto& entry : list_dir_sorted(staging)) {
        std::error_code ec;
        if (fs::is_directory(entry.status(ec)) && !ec) folders.push_back(entry.path());
    }
    if (folders.size() == 1 && has_layout_templates(folders.front())) return folders.front();
    return std::nullopt;
}

Status validate_layout_package(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail("读取画面版式暂存目录失败：" + os_error_text(ec));
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("读取画面版式目录项失败：" + os_error_text(ec));
        entries.push_back(it->path());
    }
    if (ec) return fail("读取画面版式目录项失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end());
    std::size_t valid = 0;
    for (const auto& folder : entries) {
        std::error_code kind_ec;
        if (!fs::is_directory(fs::status(folder, kind_ec))) continue;
        const fs::path draft = folder / kDraftRelative;
        if (!is_regular_file_at(draft)) {
            const std::string name = folder.filename().native();
            if (is_valid_utf8(name) && name.starts_with("layout")) {
                return fail("画面版式缺少草稿内容文件：" + to_backslash_path_string(folder));
            }
            continue;
        }
        auto text = read_file(draft);
        if (!text) return fail("读取版式模板失败：" + text.error());
        std::string_view rest = *text;
        while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
        auto document = json::parse(rest);
        if (!document) return fail("版式模板 JSON 无效：" + to_backslash_path_string(draft) + "，" + document.error());
        const auto* object = document->if_object();
        const json::Value* materials = object != nullptr ? object->if_contains("materials") : nullptr;
        const json::Value* tracks = object != nullptr ? object->if_contains("tracks") : nullptr;
        if (materials == nullptr || !materials->is_object() || tracks == nullptr || !tracks->is_array()) {
            return fail("版式模板缺少有效的素材和轨道结构：" + to_backslash_path_string(draft));
        }
        ++valid;
    }
    if (valid == 0) return fail("资源包没有可用的画面版式模板。");
    return {};
}

namespace {

// The template folders the installed package brought, from its manifest;
// nothing when no package was installed or its manifest predates the list.
std::optional<std::set<std::string>> packaged_template_names(const fs::path& layout_dir) {
    const auto manifest = read_json_file(layout_dir / "layout-package.json");
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const auto* list = manifest->as_object().if_contains("templates");
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::set<std::string> names;
    for (const auto& name : list->as_array()) {
        if (name.is_string()) names.emplace(name.as_string());
    }
    return names;
}

// Merges the keys of `from`'s layout.json that the user set into `to`'s.
Status carry_user_choices(const fs::path& from, const fs::path& to) {
    const auto old_doc = read_json_file_bom_tolerant(from / "layout.json");
    if (!old_doc || !old_doc->is_object()) return {};
    const json::Object& old_config = old_doc->as_object();
    const std::vector<std::string> keys = user_edited_layout_keys(old_config);
    if (keys.empty()) return {};
    auto new_doc = read_json_file_bom_tolerant(to / "layout.json");
    json::Object config = new_doc && new_doc->is_object() ? std::move(new_doc->as_object()) : json::Object();
    json::Array marker;
    for (const auto& key : keys) {
        // A key the user cleared (an override set back to the detected
        // positions) stays cleared, whatever the package says.
        if (const auto* value = old_config.if_contains(key)) {
            config[key] = *value;
        } else {
            config.erase(key);
        }
        marker.emplace_back(key);
    }
    config[kUserEditedKeysMember] = std::move(marker);
    if (auto written = write_layout_json_file(to / "layout.json", json::Value(std::move(config))); !written) {
        return fail("保留用户画面版式失败：" + to_backslash_path_string(from) + "，" + written.error());
    }
    return {};
}

std::vector<std::string> package_template_names(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(root)) {
        if (is_layout_template_dir(entry.path())) names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace

Status carry_over_user_templates(const fs::path& current, const fs::path& root) {
    // Without the list (no package yet, or one installed before the list was
    // kept) no folder can be told to be the package's: all stay.
    const auto packaged_before = packaged_template_names(current);
    for (const auto& entry : list_dir_sorted(current)) {
        if (!is_layout_template_dir(entry.path())) continue;
        const fs::path name = entry.path().filename();
        const fs::path in_package = root / name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(in_package, ec))) {
            if (is_layout_template_dir(in_package)) TRY(carry_user_choices(entry.path(), in_package));
            continue;
        }
        // The old package's template that the new one dropped goes with it.
        if (packaged_before && packaged_before->contains(name.string())) continue;
        TRY(copy_tree(entry.path(), in_package));
    }
    return {};
}

json::Value get_layout_template_package_status() {
    const fs::path folder = layout_templates_dir();
    const fs::path manifest = folder / "layout-package.json";
    json::Object status;
    status["development"] = false;
    status["installed"] = has_layout_templates(folder);
    auto parsed = read_json_file(manifest);
    status["manifest"] = parsed ? std::move(*parsed) : json::Value(nullptr);
    status["manifest_path"] = to_backslash_path_string(manifest);
    status["runtime_dir"] = to_backslash_path_string(folder);
    return status;
}

Result<json::Value> run_layout_package_install(ipc::App* app, std::string_view url,
                                               const std::optional<std::string>& sha256,
                                               const std::optional<std::string>& version,
                                               const runtime::DownloadOptions& options) {
    auto lock = TRY(acquire_download_lock());
    const std::string trimmed = trim_unicode_copy(url);
    if (!url_is_allowed(trimmed)) return fail("画面版式下载地址必须是 HTTPS，或本机调试地址。");
    if (!names_zip(trimmed)) return fail("画面版式资源包必须是 ZIP 文件。");
    // The package is data, not code: it is checked against the digest when
    // the service gives one, and installed unchecked (and the user told so)
    // when it gives none.
    std::optional<std::string_view> expected;
    if (sha256 && !is_blank(*sha256)) expected = *sha256;
    const fs::path downloads = fs::absolute(layout_download_dir());
    const runtime::DownloadedFile download =
        TRY(runtime::download_resource_resumable(trimmed, kLayoutDownloadLabel, expected, downloads, app, options));
    const fs::path& archive = download.path;
    const std::string digest = TRY(runtime::package_sha256(archive));
    {
        std::error_code ec;
        fs::create_directories(downloads, ec);
        if (ec) return fail("创建画面版式下载目录失败：" + os_error_text(ec));
    }
    // A staging folder of this client's own: two clients never share one.
    auto staging = runtime::create_install_staging_dir(downloads, "layout");
    if (!staging) return fail("创建画面版式临时目录失败：" + staging.error());
    TRY(extract_layout_package_zip(archive, staging->path()));
    const auto root = find_layout_package_root(staging->path());
    if (!root) return fail("资源包中没有找到有效模板；每套模板必须包含 preset_draft/draft_content.json。");
    TRY(validate_layout_package(*root));

    json::Object manifest;
    manifest["installed_at"] = unix_time_now().seconds;
    manifest["package"] = "layout_templates";
    manifest["package_version"] = version.value_or("");
    manifest["sha256"] = digest;
    manifest["source_url"] = trimmed;
    // What this package brought: the next update removes those of them it no
    // longer ships, and keeps every other template (the user's own).
    json::Array names;
    for (const auto& name : package_template_names(*root)) names.emplace_back(name);
    manifest["templates"] = std::move(names);
    TRY(write_layout_json_file(*root / "layout-package.json", json::Value(std::move(manifest))));

    const fs::path target = fs::absolute(layout_templates_dir());
    std::vector<std::string> warnings;
    if (!expected) warnings.emplace_back(kLayoutUnverifiedNotice);
    {
        // No metadata save may slip in between the copy of the user's files
        // and the publication.
        const auto library = TRY(lock_layout_library());
        TRY(carry_over_user_templates(target, *root));
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("创建画面版式下载目录失败：" + os_error_text(ec));
        auto published = TRY(runtime::publish_runtime_dir(*root, target));
        for (auto& warning : published) warnings.push_back(std::move(warning));
    }
    if (auto scanned = scan_layout_templates(false); !scanned) {
        warnings.push_back("画面版式已安装，但索引刷新失败：" + scanned.error());
    }
    if (auto warning = runtime::remove_download_cache_file(archive)) warnings.push_back(*warning);
    json::Value status = get_layout_template_package_status();
    json::Array list;
    for (auto& w : warnings) list.emplace_back(w);
    status.as_object()["warnings"] = std::move(list);
    status.as_object()["verified"] = expected.has_value();
    return status;
}

}  // namespace tarvo::layout_cover
