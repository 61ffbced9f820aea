#include "layout_cover/layout_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/download_lock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/store_notices.h"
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

std::function<void()>& before_publish_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& after_publish_hook() {
    static std::function<void()> hook;
    return hook;
}

// What the install has to tell about the user's templates, kept in the new
// library until its answer is on its way: a kill in between leaves it for the
// next start to tell.
constexpr std::string_view kInstallNoticesFile = "layout-install-notices.json";

}  // namespace

void detail::set_before_layout_publish_hook(std::function<void()> hook) { before_publish_hook() = std::move(hook); }
void detail::set_after_layout_publish_hook(std::function<void()> hook) { after_publish_hook() = std::move(hook); }

void tell_unanswered_layout_install_notices() {
    const fs::path file = layout_templates_dir() / std::string(kInstallNoticesFile);
    if (!exists_no_follow(file)) return;
    if (auto text = read_file(file)) {
        if (auto notices = json::parse(*text); notices && notices->is_array()) {
            for (const auto& notice : notices->as_array()) {
                if (notice.is_string()) tell_store_notice(layout_template_index_path(), std::string(notice.as_string()));
            }
        }
    }
    ::unlink(file.c_str());
}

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

// The downloader's texts of a failed attempt promise the next one ("将重新下
// 载"); after the last attempt the installation stops, and its answer must
// not promise a download that no one will make.
std::string final_download_error(std::string error) {
    constexpr std::string_view kPromise = "，将重新下载";
    if (error.ends_with(kPromise)) error.resize(error.size() - kPromise.size());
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
        if (!document) return fail("版式模板 JSON 无效：" + to_backslash_path_string(draft) + "，" + json::parse_error_text(document.error()));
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

// Who brought the templates of the installed library, from its manifest.
struct InstalledPackage {
    bool installed = false;                            // a manifest is there
    std::optional<std::set<std::string>> templates;  // its list, when it kept one
};

InstalledPackage installed_package(const fs::path& layout_dir) {
    InstalledPackage package;
    // A manifest that cannot be read still says a package was installed.
    package.installed = is_regular_file_at(layout_dir / "layout-package.json");
    const auto manifest = read_json_file(layout_dir / "layout-package.json");
    if (!manifest) return package;
    const auto* list = manifest->is_object() ? manifest->as_object().if_contains("templates") : nullptr;
    if (list == nullptr || !list->is_array()) return package;
    std::set<std::string> names;
    for (const auto& name : list->as_array()) {
        if (name.is_string()) names.emplace(name.as_string());
    }
    package.templates = std::move(names);
    return package;
}

// A folder of the current library is the user's when no package was ever
// installed, or when the installed package's list does not name it. An
// earlier client kept no list, and its installation replaced the whole
// folder: there a folder the new package ships too came with the package.
bool is_users_folder(const InstalledPackage& package, const std::string& name, bool package_ships_it) {
    if (!package.installed) return true;
    if (package.templates) return !package.templates->contains(name);
    return !package_ships_it;
}

json::Object config_object(const fs::path& template_dir) {
    auto doc = read_json_file_bom_tolerant(template_dir / "layout.json");
    return doc && doc->is_object() ? std::move(doc->as_object()) : json::Object();
}

bool has_config_object(const fs::path& template_dir) {
    const auto doc = read_json_file_bom_tolerant(template_dir / "layout.json");
    return doc && doc->is_object();
}

// The package's layout.json of one template (in the staging root, to lie in
// `final_dir` once published) with the user's choices of the installed
// template, `installed_dir`, merged in. The marker then names exactly the
// keys the user set: whatever marker the package shipped is no choice of
// this user's.
Status settle_package_config(const fs::path& staged_dir, const fs::path& final_dir,
                             const std::optional<fs::path>& installed_dir) {
    std::vector<std::string> keys;
    json::Object old_config;
    if (installed_dir) {
        old_config = config_object(*installed_dir);
        keys = user_edited_layout_keys(old_config, *installed_dir);
    }
    const bool shipped = has_config_object(staged_dir);
    json::Object config = config_object(staged_dir);
    if (keys.empty()) {
        // Nothing of the user's: the package's file stays as it came, unless
        // it would read as the user's.
        if (!shipped || user_edited_layout_keys(config, final_dir).empty()) return {};
    }
    for (const auto& key : keys) {
        // A key the user cleared (an override set back to the detected
        // positions) stays cleared, whatever the package says.
        if (const auto* value = old_config.if_contains(key)) {
            config[key] = *value;
        } else {
            config.erase(key);
        }
    }
    config[kUserEditedKeysMember] = json::text_array(keys);
    if (auto written = write_layout_json_file(staged_dir / "layout.json", json::Value(std::move(config))); !written) {
        return fail("保留用户画面版式失败：" + to_backslash_path_string(installed_dir.value_or(staged_dir)) + "，" +
                    written.error());
    }
    return {};
}

// Puts the user's template folder into the new library without copying its
// bytes: every file is a second link to the same data, so a large template
// costs neither room nor time, and the folder itself stays where it is until
// the new library is published (a kill before that leaves it untouched).
// Where links cannot be made (another file system) the files are copied.
Status link_user_template(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links,
             ec);
    if (!ec) return {};
    std::error_code ignored;
    fs::remove_all(to, ignored);
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        return fail("保留用户画面版式失败：" + to_backslash_path_string(from) + "，" + os_error_text(ec));
    }
    return {};
}

std::string layout_id_of_folder(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A name for the user's folder that neither library holds.
std::string free_user_name(const std::string& name, const fs::path& current, const fs::path& root) {
    for (int n = 1;; ++n) {
        const std::string candidate = name + "-user" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (!exists_no_follow(current / candidate) && !exists_no_follow(root / candidate))
            return candidate;
    }
}

// The user's template, linked in under `new_name`, keeps its cover, preview
// and companion file (found by the folder's name) and takes the id of its
// new name where it had the old one, so the two templates stay apart.
Status rename_user_template(const fs::path& folder, const std::string& old_name, const std::string& new_name) {
    for (const std::string_view ext : {"jpeg", "jpg", "png", "mp4", "mov", "json"}) {
        const fs::path from = folder / (old_name + "." + std::string(ext));
        std::error_code ec;
        if (!exists_no_follow(from)) continue;
        fs::rename(from, folder / (new_name + "." + std::string(ext)), ec);
        if (ec) return fail("保留用户画面版式失败：" + to_backslash_path_string(from) + "，" + os_error_text(ec));
    }
    if (!has_config_object(folder)) return {};
    json::Object config = config_object(folder);
    bool changed = false;
    if (const auto* id = config.if_contains("layout_id"); id != nullptr && id->is_string()) {
        const std::string_view trimmed = trim_unicode(id->as_string());
        if (trimmed == old_name || trimmed == layout_id_of_folder(old_name)) {
            config["layout_id"] = layout_id_of_folder(new_name);
            changed = true;
        }
    }
    if (const auto* dir = config.if_contains("template_dir"); dir != nullptr && dir->is_string()) {
        config["template_dir"] = to_backslash_path_string(folder);
        changed = true;
    }
    if (!changed) return {};
    if (auto written = write_layout_json_file(folder / "layout.json", json::Value(std::move(config))); !written) {
        return fail("保留用户画面版式失败：" + to_backslash_path_string(folder) + "，" + written.error());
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

Result<std::vector<std::string>> carry_over_user_templates(const fs::path& current, const fs::path& root) {
    const InstalledPackage installed = installed_package(current);
    std::vector<std::string> warnings;
    std::set<std::string> merged;
    for (const auto& entry : list_dir_sorted(current)) {
        if (!is_layout_template_dir(entry.path())) continue;
        const std::string name = entry.path().filename().string();
        const fs::path in_package = root / name;
        const bool clash = exists_no_follow(in_package);
        const bool packaged = clash && is_layout_template_dir(in_package);
        // A link to a folder elsewhere is the user's own doing (no package
        // ships links): kept as a link, and nothing is written through it.
        std::error_code link_ec;
        const bool linked = fs::is_symlink(fs::symlink_status(entry.path(), link_ec));
        if (linked) {
            const std::string kept = clash ? free_user_name(name, current, root) : name;
            TRY(link_user_template(entry.path(), root / kept));
            if (clash) {
                warnings.push_back("画面版式资源包带有与你的模板同名的「" + name + "」，你链接到其他位置的模板已改名为「" +
                                   kept + "」保留。");
            }
            continue;
        }
        if (!is_users_folder(installed, name, packaged)) {
            // The installed package's template: the new version replaces it
            // (keeping the user's choices), or it goes with the old version.
            if (packaged) {
                TRY(settle_package_config(in_package, current / name, entry.path()));
                merged.insert(name);
            }
            continue;
        }
        if (!clash) {
            TRY(link_user_template(entry.path(), in_package));
            continue;
        }
        // The package brings a folder of the same name as one of the user's:
        // both stay, the user's under a name of its own.
        const std::string kept = free_user_name(name, current, root);
        TRY(link_user_template(entry.path(), root / kept));
        TRY(rename_user_template(root / kept, name, kept));
        warnings.push_back("画面版式资源包带有与你的模板同名的「" + name + "」，你的模板已改名为「" + kept + "」保留。");
    }
    for (const auto& name : package_template_names(root)) {
        if (!merged.contains(name)) TRY(settle_package_config(root / name, current / name, std::nullopt));
    }
    return warnings;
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

Result<json::Value> run_layout_package_install(host::App* app, std::string_view url,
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
    auto downloaded = runtime::download_resource_resumable(trimmed, kLayoutDownloadLabel, expected, downloads, app, options);
    if (!downloaded) return fail(final_download_error(downloaded.error()));
    const runtime::DownloadedFile download = std::move(*downloaded);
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
        auto kept = TRY(carry_over_user_templates(target, *root));
        if (!kept.empty()) {
            TRY(write_layout_json_file(*root / std::string(kInstallNoticesFile), json::Value(json::text_array(kept))));
        }
        for (auto& warning : kept) warnings.push_back(std::move(warning));
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("创建画面版式下载目录失败：" + os_error_text(ec));
        if (before_publish_hook()) before_publish_hook()();
        auto published = TRY(runtime::publish_runtime_dir(*root, target));
        for (auto& warning : published) warnings.push_back(std::move(warning));
        if (after_publish_hook()) after_publish_hook()();
        // Told by this answer.
        ::unlink((target / std::string(kInstallNoticesFile)).c_str());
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
