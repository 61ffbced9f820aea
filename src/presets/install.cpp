#include "presets/install.h"

#include <mutex>

#include "app/fs.h"
#include "app/json.h"
#include "app/text.h"
#include "presets/preset_paths.h"
#include "presets/resources.h"
#include "presets/virtual_store.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::string text_member(const json::Value& manifest, std::string_view key, bool* present = nullptr) {
    const auto* object = manifest.if_object();
    if (object != nullptr) {
        const auto it = object->find(key);
        if (it != object->end() && it->value().is_string()) {
            if (present) *present = true;
            return std::string(it->value().get_string());
        }
    }
    if (present) *present = false;
    return {};
}

// `candidate` is `root` or lies below it.
bool lies_within(const fs::path& candidate, const fs::path& root) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(candidate, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(root, ec);
    if (ec) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// What one installation put into JianyingPro's folders, taken away again
// when a later step fails.
struct Undo {
    fs::path target;
    bool created_target = false;
    std::optional<fs::path> manifest_copy;
    ResourceJournal resources;
    bool armed = true;
    ~Undo() {
        if (!armed) return;
        std::error_code ec;
        if (created_target) fs::remove_all(target, ec);
        else if (manifest_copy) fs::remove(*manifest_copy, ec);
        resources.undo();
    }
};

}  // namespace

Result<InstallOutcome> install_preset_into_jianying(const fs::path& preset_dir, std::optional<std::string_view> custom_dir,
                                                    std::optional<std::string_view> folder_name,
                                                    const InstallCategory& category) {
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
    const std::string name = std::move(*checked);
    TRY(check_preset_tree(preset_dir));

    const fs::path manifest_path = TRY(find_preset_manifest_path(preset_dir, name));
    auto manifest_text = read_file(manifest_path);
    if (!manifest_text) return fail("读取预设 manifest 失败：" + manifest_text.error());
    auto manifest = json::parse(*manifest_text);
    if (!manifest) return fail("解析预设 manifest 失败：" + manifest.error());
    bool has_id = false;
    const std::string id = text_member(*manifest, "id", &has_id);
    if (!has_id || is_blank(id)) return fail("预设 manifest 缺少 id。");
    bool has_name = false;
    std::string preset_name = text_member(*manifest, "name", &has_name);
    if (!has_name) preset_name = name;
    const std::string user_id = text_member(*manifest, "user_id");

    std::lock_guard guard(install_mutex());
    const fs::path store = jianying_combination_preset_dir(custom_dir).path;
    std::error_code ec;
    if (store.empty() || !fs::is_directory(store, ec)) {
        return fail("未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。");
    }

    Undo undo;
    undo.target = store / name;
    if (!exists_no_follow(undo.target)) {
        if (lies_within(undo.target, preset_dir)) {
            return fail("复制预设目录失败：剪映预设目录位于要安装的预设目录之内。");
        }
        undo.created_target = true;
        if (auto copied = copy_preset_dir(preset_dir, undo.target); !copied) {
            return fail("复制预设目录失败：" + copied.error());
        }
        const ResourceRenameMap map = TRY(install_preset_resources(preset_dir, store, undo.resources));
        if (!map.empty()) TRY(rewrite_preset_resource_refs(undo.target, map));
    }

    const fs::path named_manifest = undo.target / (name + ".json");
    if (!exists_no_follow(named_manifest)) {
        fs::copy_file(manifest_path, named_manifest, fs::copy_options::none, ec);
        if (ec) return fail("补写同名 manifest 失败：" + os_error_text(ec));
        undo.manifest_copy = named_manifest;
    }

    const auto backup = TRY(register_preset_in_virtual_store(
        store / kVirtualStoreFileName,
        PresetRegistration{category.id, category.name, id, preset_name, user_id}));
    undo.armed = false;
    return InstallOutcome{undo.created_target, undo.target, backup};
}

}  // namespace tarvo::presets
