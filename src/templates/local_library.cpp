#include "templates/local_library.h"

#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "app/text.h"
#include "presets/preset_paths.h"
#include "templates/library_paths.h"
#include "templates/template_folders.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

struct DeleteTexts {
    const char* label;
    const char* read_library;
    const char* read_target;
    const char* remove;
    const char* outside;
    const char* not_found;
};

const DeleteTexts& delete_texts(LocalLibrary library) {
    static const DeleteTexts hot{"模板", "读取本地模板目录失败：", "读取待删除模板目录失败：", "删除本地模板参数失败：",
                                 "待删除目录不在本地模板目录中，已取消。", "未找到要删除的本地模板："};
    static const DeleteTexts video{"视频模板", "读取本地视频模板目录失败：", "读取待删除视频模板目录失败：",
                                   "删除本地视频模板参数失败：", "待删除目录不在本地视频模板目录中，已取消。",
                                   "未找到要删除的本地视频模板："};
    return library == LocalLibrary::hot ? hot : video;
}

// A template whose folder another client, killed half-way through replacing
// it, left aside under its "replaced" name: put back now rather than dropped
// from the index for good.
bool put_back_by_recovery(LocalLibrary library, const LocalHotTemplateRecord& record) {
    if (auto valid = validate_folder_name(record.slug, "模板"); !valid || *valid != record.slug) return false;
    remove_leftover_siblings(local_library_dir(library) / record.slug);
    return local_template_files_exist(record);
}

void attach_template_configs(LocalHotTemplateIndex& index) {
    for (LocalHotTemplateRecord& record : index.templates) {
        record.template_config = read_json_value_or_null(fs::path(record.template_config_file));
    }
}

}  // namespace

bool local_template_files_exist(const LocalHotTemplateRecord& record) {
    if (is_dir_at(fs::path(record.template_dir))) return true;
    const fs::path parent = fs::path(record.template_config_file).parent_path();
    return !parent.empty() && !record.slug.empty() && is_dir_at(template_copy_dir(parent, record.slug));
}

json::Value read_json_value_or_null(const fs::path& path) {
    if (auto value = read_json_file(path)) return std::move(*value);
    return nullptr;
}

LocalHotTemplateIndex list_local_templates(LocalLibrary library, const KitFolders& kit) {
    // The records as they are to be shown; true when they differ from the stored ones.
    const auto mend = [&](LocalHotTemplateIndex& index, bool may_recover) {
        bool changed = false;
        std::vector<LocalHotTemplateRecord> kept;
        kept.reserve(index.templates.size());
        for (LocalHotTemplateRecord& record : index.templates) {
            if (!record.template_config.is_null()) changed = true;
            if (!local_template_files_exist(record) && !(may_recover && put_back_by_recovery(library, record))) {
                changed = true;
                continue;
            }
            if (record.tool_dir != kit.tool_dir) {
                record.tool_dir = kit.tool_dir;
                changed = true;
            }
            if (record.skill_dir != kit.skill_dir) {
                record.skill_dir = kit.skill_dir;
                changed = true;
            }
            if (library == LocalLibrary::video) {
                std::string kind(
                    local_video_template_kind(fs::path(record.template_dir), fs::path(record.template_config_file)));
                if (kind != record.template_kind) {
                    record.template_kind = std::move(kind);
                    changed = true;
                }
            }
            kept.push_back(std::move(record));
        }
        sort_by_updated_at(kept);
        index.templates = std::move(kept);
        return changed;
    };
    LocalHotTemplateIndex listed;
    bool mended = false;
    const Status stored = update_local_template_index(
        library,
        [&](LocalHotTemplateIndex& index) -> Result<bool> {
            const bool changed = mend(index, true);
            listed = index;
            mended = true;
            return changed;
        },
        true);
    // What this or an earlier writer (an import, a deletion) set aside or
    // rebuilt is told here, unless the notice dock showed it already.
    std::vector<std::string> notices = take_store_notices(local_library_index_path(library));
    if (!stored) {
        // A library that cannot be written (a read-only data root, a full
        // disk) is still listed from what is on disk, and the page is told.
        if (!mended) {
            listed = load_local_template_index(library);
            mend(listed, false);
        }
        notices.push_back("本地模板索引无法写入，列表按磁盘上的模板目录显示：" + stored.error());
    }
    attach_template_configs(listed);
    listed.warnings = std::move(notices);
    return listed;
}

namespace {

Result<LocalHotTemplateIndex> delete_held_template(LocalLibrary library, const std::string& name) {
    const DeleteTexts& t = delete_texts(library);
    const fs::path library_dir = local_library_dir(library);
    const fs::path target = library_dir / name;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(target, ec);
    // A slug that names neither a record nor a folder deleted nothing, and
    // the answer says so rather than show the list as if it had.
    std::size_t removed = 0;
    LocalHotTemplateIndex left;
    TRY(update_local_template_index(library, [&](LocalHotTemplateIndex& index) -> Result<bool> {
        removed = std::erase_if(index.templates, [&](const LocalHotTemplateRecord& record) { return record.slug == name; });
        left = index;
        return true;
    }));
    if (removed == 0 && !fs::exists(own)) return fail(t.not_found + name);

    if (fs::is_symlink(own)) {
        // The link is the library's entry; the folder it names may be another
        // template, or anything else of the user's.
        if (!fs::remove(target, ec) && ec) return fail(t.remove + os_error_text(ec));
    } else if (exists_at(target)) {
        const fs::path canonical_library = fs::canonical(library_dir, ec);
        if (ec) return fail(t.read_library + os_error_text(ec));
        const fs::path canonical_target = fs::canonical(target, ec);
        if (ec) return fail(t.read_target + os_error_text(ec));
        if (!path_strictly_within(canonical_target, canonical_library)) return fail(t.outside);
        fs::remove_all(canonical_target, ec);
        if (ec) return fail(t.remove + os_error_text(ec));
    }

    sort_by_updated_at(left.templates);
    attach_template_configs(left);
    return left;
}

}  // namespace

Result<LocalHotTemplateIndex> delete_local_template(LocalLibrary library, std::string_view slug) {
    const DeleteTexts& t = delete_texts(library);
    const std::string name = TRY(validate_folder_name(slug, t.label));
    const fs::path target = local_library_dir(library) / name;
    // An import of the same template waits, so it never puts its folder back
    // after the record is gone, nor loses its record to this deletion.
    auto lock = lock_template_folder(target);
    if (!lock) return fail(t.remove + lock.error());
    auto left = delete_held_template(library, name);
    // The lock of an installation into the folder goes too, unless one runs
    // (none made, none to take).
    const fs::path install_lock = presets::folder_fill_lock_document(target);
    if (exists_no_follow(store_lock_path(install_lock))) {
        if (auto install = StoreLock::try_acquire(install_lock); install && *install) {
            const FolderLock gone(std::move(**install), target);
        }
    }
    return left;
}

}  // namespace tarvo::templates
