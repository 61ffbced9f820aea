#include "presets/import.h"

#include <fcntl.h>

#include "app/clock.h"
#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_extract.h"
#include "presets/install.h"
#include "presets/preset_paths.h"
#include "presets/virtual_store.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoPresetFound = "未找到可安装的预设目录，需包含 preset_draft。";

PathActionResult failed(std::string source, std::string message) {
    return PathActionResult{std::move(source), false, std::move(message), std::nullopt};
}

PathActionResult install_line(const fs::path& preset, std::string source, std::optional<std::string_view> custom_dir) {
    auto outcome = install_preset_into_jianying(preset, custom_dir, std::nullopt,
                                                InstallCategory{kImportedCategoryId, kImportedCategoryName});
    if (!outcome) return failed(std::move(source), std::move(outcome).error());
    return PathActionResult{std::move(source), true, outcome->message(), path_text(outcome->target)};
}

// zip_<micros>, moved on by a microsecond while the name is taken, so an
// earlier import's folder is never unpacked over.
fs::path fresh_unpack_dir() {
    const fs::path root = preset_imports_dir();
    std::uint64_t micros = unix_time_now().micros;
    std::error_code ec;
    for (;; ++micros) {
        fs::path candidate = root / ("zip_" + std::to_string(micros));
        if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
    }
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
// is outside input, and the unpacked copy is installed as it is.
Status check_preset_package_entries(const fs::path& archive) {
    auto opened = open_regular_file(archive);
    if (!opened) return {};  // the unpacking reports why it cannot be opened
    auto entries = read_zip_directory(opened->fd.get());
    if (!entries) return {};  // likewise for a damaged archive
    for (const auto& entry : *entries) {
        const auto mode = entry.unix_mode();
        const std::uint32_t type = mode ? (*mode & 0170000) : 0;
        if (entry.is_symlink() || (type != 0 && type != 0040000 && type != 0100000)) {
            return fail("ZIP 包含符号链接或特殊文件。");
        }
    }
    return {};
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
            const fs::path unpacked = fresh_unpack_dir();
            if (auto extracted = extract_zip_file(input, unpacked); !extracted) {
                lines.push_back(failed(std::move(source), extracted.error()));
                continue;
            }
            auto preset = find_installable_preset_dir(unpacked);
            if (!preset) {
                lines.push_back(failed(std::move(source), preset.error()));
                continue;
            }
            lines.push_back(install_line(*preset, std::move(source), custom_dir));
        } else if (has_preset_draft(input)) {
            lines.push_back(install_line(input, std::move(source), custom_dir));
        } else if (fs::is_directory(input, ec)) {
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
