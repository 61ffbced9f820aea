/*
 * Removes the chosen kinds of local data and rebuilds the folders the application expects
 * afterwards. A table ties each option to a label, a folder and the need for a lock; one loop
 * walks it and collects the labels of what was really there. Layout templates have their own
 * removal and come last. The first error ends the reset, with earlier folders already gone.
 */
#include "maintenance/local_reset.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "maintenance/cache_cleanup.h"
#include "app/download_lock.h"
#include "app/paths.h"
#include "app/text.h"
#include "layout_cover/library_paths.h"
#include "presets/preset_paths.h"
#include "runtime/runtime_dirs.h"
#include "templates/library_paths.h"

namespace tarvo {

namespace {

struct Entry {
    // Points at a flag inside the options, read as options.*entry.chosen, so one loop can serve
    // all rows.
    bool LocalDataResetOptions::* chosen;
    const char* label;
    std::filesystem::path folder;
    // Folders that locked installations write (downloads, runtimes) are
    // removed under the same lock, so a reset cannot pull a folder away from
    // an installer half-way through.
    bool locked;
};

}  // namespace

Result<std::string> reset_local_data(const LocalDataResetOptions& options) {
    const auto root = app_data_dir();
    // Row order decides the order of removal and of labels, so it must follow the field order in
    // the header.
    const Entry entries[] = {
        {&LocalDataResetOptions::hot_templates, "已下载爆款模板", templates::hot_template_cache_dir(), true},
        {&LocalDataResetOptions::local_hot_templates, "本地爆款模板", templates::local_hot_template_dir(), false},
        {&LocalDataResetOptions::video_templates, "已下载 AI 剪辑模板", templates::video_template_cache_dir(), true},
        {&LocalDataResetOptions::local_video_templates, "本地 AI 剪辑模板", templates::local_video_template_dir(), false},
        {&LocalDataResetOptions::subtitle_presets, "AI 重点字幕预设", presets::ai_preset_dir(), true},
        {&LocalDataResetOptions::presets, "普通预设下载数据", presets::online_preset_cache_dir(), true},
        {&LocalDataResetOptions::python_runtime, "Python 运行环境", runtime::runtime_python_dir(), true},
        {&LocalDataResetOptions::ffmpeg_runtime, "FFmpeg 运行环境", runtime::ffmpeg_runtime_dir(), true},
    };

    std::vector<std::string> reset;
    for (const auto& entry : entries) {
        if (!(options.*entry.chosen)) continue;
        if (entry.locked) {
            // Held until this block ends, so it covers the removal and is released before the next
            // row takes it again.
            auto lock = TRY(acquire_download_lock());
            TRY(remove_cache_entry(entry.label, entry.folder, reset));
        } else {
            TRY(remove_cache_entry(entry.label, entry.folder, reset));
        }
    }
    // Nothing is touched unless chosen, and the label is added only if the removal answers true.
    if (options.layout_templates && TRY(layout_cover::remove_layout_template_dirs())) reset.push_back("画面版式模板");

    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail("重建应用数据目录失败：" + os_error_text(ec));
    // The loop removed the whole preset cache, not just its contents, so an empty folder is put
    // back.
    if (options.presets) {
        std::filesystem::create_directories(presets::online_preset_cache_dir(), ec);
        if (ec) return fail("重建预设目录失败：" + os_error_text(ec));
    }

    if (reset.empty()) return std::string("没有发现需要重置的本地数据。");
    return "已重置：" + join_texts(reset, "、") + "。";
}

}  // namespace tarvo
