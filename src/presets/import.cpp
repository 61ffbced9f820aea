#include "presets/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/clock.h"
#include "app/fs.h"
#include "app/path_text.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_extract.h"
#include "presets/install.h"
#include "presets/package_limits.h"
#include "presets/preset_paths.h"
#include "presets/virtual_store.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoPresetFound = "未找到可安装的预设目录，需包含 preset_draft。";

PathActionResult failed(std::string source, std::string message) {
    return PathActionResult{std::move(source), false, std::move(message), std::nullopt};
}

PathActionResult install_line(const fs::path& preset, std::string source, std::optional<std::string_view> custom_dir,
                              std::optional<std::string> folder_name = std::nullopt) {
    const NameClash clash = folder_name ? NameClash::next_free_name : NameClash::same_preset;
    auto outcome = install_preset_into_jianying(preset, custom_dir, folder_name,
                                                InstallCategory{kImportedCategoryId, kImportedCategoryName}, clash);
    if (!outcome) return failed(std::move(source), std::move(outcome).error());
    return PathActionResult{std::move(source), true, outcome->message(), path_text(outcome->target)};
}

// zip_<micros>, moved on by a microsecond while the name is taken, created
// here so that no other import (of this process or another) unpacks into it.
Result<fs::path> fresh_unpack_dir() {
    const fs::path root = preset_imports_dir();
    if (auto made = create_private_directories(root); !made) return fail("创建解压目录失败：" + made.error());
    for (std::uint64_t micros = unix_time_now().micros;; ++micros) {
        fs::path candidate = root / ("zip_" + std::to_string(micros));
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) return fail("创建解压目录失败：" + last_os_error_text());
    }
}

// Unpacks into the folder fresh_unpack_dir() made, which must stay the same
// folder: it is filled as it is, never removed and made again.
Status unpack_into(const fs::path& archive, const fs::path& folder) {
    auto opened = open_regular_file(archive);
    if (!opened) return fail("打开 zip 失败：" + opened.error().text);
    // The directory was checked before; the extraction holds every entry to
    // the size it declared, so a directory that lies fills nothing.
    const ZipPackageLimits limits{kMaxZipEntries, kMaxWalkBytes, kTooManyZipEntries, kImportTooLarge};
    return extract_zip_archive(opened->fd.release(), folder, false, ZipExtractOptions{.limits = limits});
}

// A package whose preset_draft lies at its root has no folder name of its
// own: it takes the package's, as the user knows it, never the unpack
// folder's (zip_<micros>, which says nothing and differs on every import).
std::string name_from_package(const fs::path& archive, const fs::path& unpacked) {
    const std::string stem = archive.stem().native();
    if (is_valid_utf8(stem)) {
        if (auto checked = validate_folder_name(stem, "预设")) return *checked;
    }
    return unpacked.filename().native();
}

bool is_zip_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    return ascii_iequals(path.extension().native(), ".zip");
}

}  // namespace

json::Value PathActionResult::to_json() const {
    json::Object o;
    o["source_path"] = source_path;
    o["ok"] = ok;
    o["message"] = message;
    o["target_path"] = target_path ? json::Value(*target_path) : json::Value(nullptr);
    return o;
}

// Links and special files are refused before anything is unpacked: a package
// is outside input, and the unpacked copy is installed as it is. The sizes
// its directory declares are held to the import limits, so a few megabytes
// of archive cannot claim gigabytes of the data root.
Status check_preset_package_entries(const fs::path& archive) {
    auto opened = open_regular_file(archive);
    if (!opened) return {};  // the unpacking reports why it cannot be opened
    auto entries = read_zip_directory(opened->fd.get());
    if (!entries) return {};  // likewise for a damaged archive
    if (entries->size() > kMaxZipEntries) return fail(kTooManyZipEntries);
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (entry.is_link_or_special()) return fail(kZipLinkOrSpecial);
        std::size_t components = 0;
        bool in_component = false;
        for (const char c : entry.name) {
            const bool separator = c == '/' || c == '\\';
            if (!separator && !in_component) ++components;
            in_component = !separator;
        }
        if (components > kMaxZipComponents) return fail(kZipTooDeep);
        if (total > UINT64_MAX - entry.uncompressed_size) return fail(kImportSizeOverflow);
        total += entry.uncompressed_size;
        if (total > kMaxWalkBytes) return fail(kImportTooLarge);
    }
    return check_zip_proportions(*entries, static_cast<std::uint64_t>(opened->st.st_size));
}

fs::path preset_imports_dir() { return online_preset_cache_dir() / "imports"; }

Result<fs::path> find_installable_preset_dir(const fs::path& folder) {
    if (has_preset_draft(folder)) return folder;
    std::error_code ec;
    fs::directory_iterator probe(folder, ec);
    if (ec) return fail("读取解压目录失败：" + os_error_text(ec));
    for (const auto& entry : list_dir_sorted(folder)) {
        if (has_preset_draft(entry.path())) return entry.path();
    }
    return fail(kNoPresetFound);
}

std::vector<PathActionResult> install_imported_presets(const std::vector<std::string>& paths,
                                                       std::optional<std::string_view> custom_dir) {
    std::vector<PathActionResult> lines;
    for (const auto& raw : paths) {
        const std::string_view trimmed = trim_unicode(raw);
        if (trimmed.empty()) continue;
        const fs::path input{std::string(trimmed)};
        std::string source = path_text(input);
        std::error_code ec;
        if (path_has_nul(input)) {
            // Every check below would look at the path cut at the NUL.
            lines.push_back(failed(std::move(source), kPathHasNulText));
        } else if (is_zip_file(input)) {
            if (auto checked = check_preset_package_entries(input); !checked) {
                lines.push_back(failed(std::move(source), checked.error()));
                continue;
            }
            // A package takes its unpacked copy with it: nothing else reads
            // it, and imports retried a few times must not fill the data root.
            auto made = fresh_unpack_dir();
            if (!made) {
                lines.push_back(failed(std::move(source), made.error()));
                continue;
            }
            const fs::path unpacked = *made;
            const auto drop_unpacked = [&] {
                std::error_code ignored;
                fs::remove_all(unpacked, ignored);
            };
            if (auto extracted = unpack_into(input, unpacked); !extracted) {
                drop_unpacked();
                lines.push_back(failed(std::move(source), extracted.error()));
                continue;
            }
            auto preset = find_installable_preset_dir(unpacked);
            if (!preset) {
                drop_unpacked();
                lines.push_back(failed(std::move(source), preset.error()));
                continue;
            }
            // The installation copied what it needs: the unpacked copy goes
            // either way, or every import would leave a second copy behind.
            std::optional<std::string> folder_name;
            if (*preset == unpacked) folder_name = name_from_package(input, unpacked);
            lines.push_back(install_line(*preset, std::move(source), custom_dir, std::move(folder_name)));
            drop_unpacked();
        } else if (has_preset_draft(input)) {
            lines.push_back(install_line(input, std::move(source), custom_dir));
        } else if (is_dir_at(input)) {
            fs::directory_iterator probe(input, ec);
            if (ec) {
                lines.push_back(failed(std::move(source), "读取导入目录失败：" + os_error_text(ec)));
                continue;
            }
            bool found = false;
            for (const auto& entry : list_dir_sorted(input)) {
                if (!has_preset_draft(entry.path())) continue;
                found = true;
                lines.push_back(install_line(entry.path(), path_text(entry.path()), custom_dir));
            }
            if (!found) lines.push_back(failed(std::move(source), kNoPresetFound));
        } else {
            lines.push_back(failed(std::move(source), "只支持预设文件夹或 zip 预设包。"));
        }
    }
    if (lines.empty()) lines.push_back(failed("", "未选择可导入的预设文件或文件夹。"));
    return lines;
}

}  // namespace tarvo::presets
