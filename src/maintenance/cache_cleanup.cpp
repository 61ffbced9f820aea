/*
 * Empties the chosen cache folders below the data root, then tidies what dead client processes
 * left in the stores. clear_cache takes its options in a fixed order and passes one list,
 * `cleared`, through the removals; labels gathered there become the answer. Folder removals end in
 * remove_entry_with, which differs per caller only in the function that deletes. The first error
 * ends the run, so later entries and the recovery steps are then not reached, while folders
 * already removed stay removed.
 */
#include "maintenance/cache_cleanup.h"

#include <unistd.h>

#include <system_error>

#include "agent_context_file/context_file.h"
#include "app/download_lock.h"
#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "bgm_packaging/bgm_library.h"
#include "bgm_packaging/packaging_library.h"
#include "draft_template/analyzer.h"
#include "generation/requests.h"
#include "layout_cover/cover_library.h"
#include "layout_cover/layout_library.h"
#include "presets_collection/online_install.h"
#include "presets/preset_paths.h"
#include "runtime/install_protocol.h"
#include "runtime/python_runtime.h"
#include "runtime/runtime_dirs.h"
#include "runtime/skill_extension_staging.h"
#include "sucai/storage.h"
#include "template_test/test_bench.h"
#include "template_import/template_import.h"
#include "templates/template_folders.h"
#include "workbench/registry.h"

namespace tarvo {

Result<std::string> get_cache_dir() {
    const auto root = app_data_dir();
    std::error_code ec;
    // An existing folder is no error here, so this can be called again at any time.
    std::filesystem::create_directories(root, ec);
    if (ec) return fail("创建数据目录失败：" + os_error_text(ec));
    return path_text(root);
}

namespace {

// The deleting function is a parameter so that plain folders and download folders share the same
// check and labelling.
Status remove_entry_with(Status (*remove)(const std::filesystem::path&), const std::string& label,
                         const std::filesystem::path& folder, std::vector<std::string>& cleared) {
    std::error_code ec;
    // Nothing there, or nothing that can be examined: nothing to clear.
    [[maybe_unused]] const auto examined = std::filesystem::status(folder, ec);
    // A missing folder is reported through `ec` as well, so it ends here as success without a
    // label. The check follows links: a link whose target is gone also counts as nothing there.
    if (ec) return {};
    TRY(remove(folder));
    // Reached only after the removal succeeded, so a failed folder is never named as cleared. A
    // folder that existed but was empty is still named.
    cleared.push_back(label);
    return {};
}

// A folder of downloads: a download running now (in this client or another)
// keeps its files, instead of failing half-way on a file pulled away under it.
Status remove_downloads_entry(const std::string& label, const std::filesystem::path& folder,
                              std::vector<std::string>& cleared) {
    return remove_entry_with(remove_downloads_dir, label, folder, cleared);
}

}  // namespace

Status remove_cache_entry(const std::string& label, const std::filesystem::path& folder,
                          std::vector<std::string>& cleared) {
    return remove_entry_with(remove_dir_if_exists, label, folder, cleared);
}

// Each store knows its own leftovers; none of these calls reports back, so a caller learns nothing
// about what was put back or removed.
void recover_leftovers_of_dead_processes() {
    runtime::recover_install_leftovers(runtime_root_dir());
    runtime::recover_python_install_staging();
    templates::recover_interrupted_writes();
    template_import::recover_interrupted_installs();
    presets::recover_interrupted_preset_installs();
    workbench::recover_workbench_task_folders(workbench::workbench_task_index_path());
    bgm_packaging::recover_bgm_library_leftovers();
    bgm_packaging::recover_packaging_library_leftovers();
    layout_cover::recover_layout_library_leftovers();
    layout_cover::recover_cover_library_leftovers();
    sucai::recover_sucai_storage_leftovers();
    template_test::recover_template_test_leftovers();
    draft_template::recover_package_look_leftovers();
}

Result<std::string> clear_cache(const CacheCleanupOptions& options) {
    const auto root = app_data_dir();
    std::vector<std::string> cleared;
    // Taken once because two removals below and the rebuilding at the end must mean the same
    // folder.
    const auto preset_cache = presets::online_preset_cache_dir();
    if (options.update_packages) TRY(remove_cache_entry("更新安装包", updates_dir(), cleared));
    if (options.preset_temp_files) {
        // Two subfolders, two labels: downloads go through the removal that respects a running
        // download, imports through the plain one. If the first fails, the imports are left in
        // place.
        TRY(remove_downloads_entry("预设下载临时文件", preset_cache / "downloads", cleared));
        TRY(remove_cache_entry("预设导入临时文件", preset_cache / "imports", cleared));
    }
    if (options.runtime_downloads) TRY(remove_downloads_entry("AI 运行环境下载包", runtime::runtime_downloads_dir(), cleared));
    if (options.template_tests) TRY(remove_cache_entry("模板测试临时文件", template_test::template_tests_dir(), cleared));
    if (options.ai_editing_requests) {
        TRY(remove_cache_entry("Agent 临时请求记录", generation::ai_editing_requests_dir(), cleared));
    }
    if (options.agent_context) {
        // Only a file counts; a folder of that name is left alone.
        auto removed = agent_context::remove_agent_context_file(agent_context::agent_context_file_path());
        // Three outcomes: an error ends the run, true adds the label, and false means no file was
        // removed and adds nothing.
        if (!removed) return fail("清理缓存文件失败：" + removed.error());
        if (*removed) cleared.push_back("Agent 上下文索引");
    }
    if (options.workbench_records) {
        TRY(remove_cache_entry("最近工作台记录", workbench::workbench_records_dir(), cleared));
    }
    if (options.backups) TRY(remove_cache_entry("备份文件", root / data_root::kBackups, cleared));
    // This and the recovery run whatever options were chosen, even with all of them off. They add
    // no label, so their work does not show in the answer.
    runtime::remove_stale_extension_staging(root);
    recover_leftovers_of_dead_processes();

    std::error_code ec;
    // Done on every run, not only when preset files were chosen; a cache folder that is already
    // there stays as it is.
    std::filesystem::create_directories(preset_cache, ec);
    if (ec) return fail("重建缓存目录失败：" + os_error_text(ec));

    if (cleared.empty()) return std::string("没有发现需要清理的缓存或临时文件。");
    return "已清理：" + join_texts(cleared, "、") + "。";
}

}  // namespace tarvo
