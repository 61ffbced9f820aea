/*
 * Builds the paths of the template libraries and removes the layout library together with its
 * downloads. The path functions only join names and touch no files. The removal takes the download
 * lock, then hands each existing folder to remove_tree, and the first failure ends it.
 */
#include "layout_cover/library_paths.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "app/download_lock.h"
#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::layout_cover {

namespace {

Status remove_tree(const std::filesystem::path& folder) {
    auto failed = [&](const std::string& cause) {
        return fail("清理目录失败：" + to_backslash_path_string(folder) + "，" + cause);
    };
    std::error_code ec;
    // symlink_status does not follow links, so a link is recognised as one even when its target is
    // a file.
    const auto link = std::filesystem::symlink_status(folder, ec);
    // A file in a folder's place is refused like the removal of a folder would
    // be; a link goes, not what it points to.
    if (!std::filesystem::is_symlink(link) && !std::filesystem::is_directory(link)) {
        return failed(os_error_text(ENOTDIR));
    }
    std::filesystem::remove_all(folder, ec);
    if (ec) return failed(os_error_text(ec));
    return {};
}

}  // namespace

std::filesystem::path layout_templates_dir() { return app_data_dir() / data_root::kLayoutTemplates; }

std::filesystem::path layout_download_dir() {
    return app_data_dir() / data_root::kDownloads / "layout-templates";
}

std::filesystem::path layout_template_index_path() { return layout_templates_dir() / "layout-template-index.json"; }

std::filesystem::path layout_template_agent_index_path() {
    return layout_templates_dir() / "layout-template-index.agent.json";
}

std::filesystem::path cover_template_index_path() {
    return app_data_dir() / data_root::kCoverTemplates / "cover-template-index.json";
}

Result<bool> remove_layout_template_dirs() {
    auto lock = TRY(acquire_download_lock());
    const auto templates = layout_templates_dir();
    const auto downloads = layout_download_dir();
    // Read before the loop, because afterwards both folders are gone.
    const bool existed = exists_at(templates) || exists_at(downloads);
    for (const auto& folder : {templates, downloads}) {
        // Returns on failure, so the downloads stay when the templates could not be removed.
        if (exists_at(folder)) TRY(remove_tree(folder));
    }
    return existed;
}

}  // namespace tarvo::layout_cover
