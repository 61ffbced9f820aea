#include "presets/install.h"

#include <fcntl.h>
#include <stdio.h>

#include "app/fs.h"
#include "app/store_lock.h"
#include "app/json.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "presets/preset_paths.h"
#include "presets/resources.h"
#include "presets/virtual_store.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

// What one installation put into JianyingPro's folders, taken away again
// when a later step fails.
struct Undo {
    fs::path target;
    fs::path staging;  // the new folder while it is being filled
    bool created_target = false;
    std::optional<fs::path> manifest_copy;
    ResourceJournal resources;
    bool armed = true;
    ~Undo() {
        if (!armed) return;
        std::error_code ec;
        if (!staging.empty()) fs::remove_all(staging, ec);
        if (created_target) fs::remove_all(target, ec);
        else if (manifest_copy) fs::remove(*manifest_copy, ec);
        resources.undo();
    }
};

}  // namespace

Result<InstallOutcome> install_preset_into_jianying(const fs::path& preset_dir, std::optional<std::string_view> custom_dir,
                                                    std::optional<std::string_view> folder_name,
                                                    const InstallCategory& category, NameClash clash) {
    if (!has_preset_draft(preset_dir)) return fail("预设目录结构不完整，缺少 preset_draft。");
    std::string raw_name;
    if (folder_name) {
        raw_name = std::string(*folder_name);
    } else {
        fs::path p = preset_dir;
        if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
        raw_name = p.filename().native();
        if (raw_name.empty() || raw_name == "." || raw_name == ".." || !is_valid_utf8(raw_name)) {
            return fail("预设目录名称无效。");
        }
    }
    auto checked = validate_folder_name(raw_name, "预设");
    if (!checked) return fail("预设名称无效。");
    std::string name = std::move(*checked);
    TRY(check_preset_tree(preset_dir));

    const fs::path manifest_path = TRY(find_preset_manifest_path(preset_dir, name));
    auto manifest_text = read_file(manifest_path);
    if (!manifest_text) return fail("读取预设 manifest 失败：" + manifest_text.error());
    auto manifest = json::parse(*manifest_text);
    if (!manifest) return fail("解析预设 manifest 失败：" + manifest.error());
    const auto given_id = json::string_member(*manifest, "id");
    if (!given_id || is_blank(*given_id)) return fail("预设 manifest 缺少 id。");
    const std::string id(*given_id);
    const std::string preset_name(json::string_member(*manifest, "name").value_or(name));
    const std::string user_id = json::string_member_or_empty(*manifest, "user_id");

    const fs::path store = jianying_combination_preset_dir(custom_dir).path;
    std::error_code ec;
    if (store.empty() || !is_dir_at(store)) {
        return fail("未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。");
    }
    // The category index's lock is held over the whole installation: the
    // check for an existing folder, the resource names taken and the
    // registration are one step for every other installer (another thread, a
    // second client, a client of another data root sharing this folder).
    auto index_lock = StoreLock::acquire(store / kVirtualStoreFileName);
    if (!index_lock) return fail("读取官方 JSON 失败：" + index_lock.error());

    if (clash == NameClash::next_free_name) {
        // Under the lock, so no other installer takes the name meanwhile. The
        // same preset found under a name keeps it: a package imported again
        // is not copied again.
        const std::string base = name;
        for (int n = 2; exists_no_follow(store / name) && json::string_member_or_empty(read_preset_manifest(store / name, name), "id") != id;
             ++n) {
            name = base + " (" + std::to_string(n) + ")";
        }
    }
    Undo undo;
    undo.target = store / name;
    // What an installation killed half-way left beside the folder: its
    // unfinished copy was never renamed into place, so it only goes.
    remove_leftover_siblings(undo.target);
    const fs::path named_manifest = undo.target / (name + ".json");
    if (!exists_no_follow(undo.target)) {
        if (path_within(undo.target, preset_dir)) {
            return fail("复制预设目录失败：剪映预设目录位于要安装的预设目录之内。");
        }
        // The copy is filled under a hidden name and renamed into place when
        // complete, so JianyingPro (and a later installation, which would
        // take an existing folder as installed) never meets half a preset.
        undo.staging = unique_sibling_path(undo.target, "installing");
        if (auto copied = copy_preset_dir(preset_dir, undo.staging); !copied) {
            return fail("复制预设目录失败：" + copied.error());
        }
        const ResourceRenameMap map = TRY(install_preset_resources(preset_dir, store, undo.resources));
        if (!map.empty()) TRY(rewrite_preset_resource_refs(undo.staging, map));
        const fs::path staged_manifest = undo.staging / (name + ".json");
        if (!exists_no_follow(staged_manifest)) {
            fs::copy_file(manifest_path, staged_manifest, fs::copy_options::none, ec);
            if (ec) return fail("补写同名 manifest 失败：" + os_error_text(ec));
        }
        if (::renameat2(AT_FDCWD, undo.staging.c_str(), AT_FDCWD, undo.target.c_str(), RENAME_NOREPLACE) != 0) {
            return fail("复制预设目录失败：" + last_os_error_text());
        }
        undo.staging.clear();
        undo.created_target = true;
    } else if (!exists_no_follow(named_manifest)) {
        fs::copy_file(manifest_path, named_manifest, fs::copy_options::none, ec);
        if (ec) return fail("补写同名 manifest 失败：" + os_error_text(ec));
        undo.manifest_copy = named_manifest;
    }

    const auto backup = TRY(register_preset_while_locked(
        *index_lock, PresetRegistration{category.id, category.name, id, preset_name, user_id}));
    undo.armed = false;
    return InstallOutcome{undo.created_target, undo.target, backup};
}

}  // namespace tarvo::presets
