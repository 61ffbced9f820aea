#pragma once
// The settings screen's clean-up of caches and temporary files in the data
// root. Templates, presets, the material library, installed runtimes,
// databases and drafts are never touched here.

#include <filesystem>
#include <string>
#include <vector>

#include "app/result.h"

namespace tarvo {

struct CacheCleanupOptions {
    bool update_packages = true;
    bool preset_temp_files = true;
    bool runtime_downloads = true;
    bool template_tests = true;
    bool ai_editing_requests = true;
    bool agent_context = true;
    bool workbench_records = false;
    bool backups = false;
};

// Creates the data root when missing and answers its path.
Result<std::string> get_cache_dir();

// Puts back or removes what operations of client processes that no longer run
// left in the data root's stores: temporary files beside store documents,
// staging folders, an index moved aside and not yet replaced. What a live
// client is writing is left alone. Run by clear_cache, and safe to run at
// any time.
void recover_leftovers_of_dead_processes();

// Removes the chosen entries and answers "已清理：<labels>。" or
// "没有发现需要清理的缓存或临时文件。".
Result<std::string> clear_cache(const CacheCleanupOptions& options);

// Removes one folder when something is there and appends its label to
// `cleared`; nothing there is no error.
Status remove_cache_entry(const std::string& label, const std::filesystem::path& folder,
                          std::vector<std::string>& cleared);

}  // namespace tarvo
