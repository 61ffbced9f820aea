#include "templates/video_template_save.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/text_segments.h"
#include "templates/library_paths.h"
#include "templates/template_copy.h"
#include "templates/video_template_analysis.h"
#include "templates/video_template_config.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

namespace {

constexpr std::string_view kDraftTemplateAnalysisFile = "draft_template_analysis.json";

std::shared_ptr<std::mutex> video_slug_lock(const std::string& slug) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard guard(mutex);
    std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
    auto& slot = locks[slug];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

Result<std::string> pretty_text(const Value& value) {
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// What one of the template folder's own files held before the save: a
// second name for it (a hard link beside it), else its bytes.
struct FileBefore {
    fs::path path;
    bool present = false;
    fs::path kept;
    std::optional<std::string> bytes;
};

// Everything the save changes in the template folder, so a failure can put
// it back: the folder itself when it was new, its small files, and the old
// preset copy, moved aside until the new files are all in place.
class FolderRollback {
public:
    explicit FolderRollback(fs::path template_dir) : template_dir_(std::move(template_dir)) {}

    void folder_created() { created_ = true; }

    Status remember(const fs::path& path) {
        FileBefore before{path, entry_exists(path), {}, std::nullopt};
        if (before.present && is_regular_file_at(path)) {
            const fs::path kept = unique_sibling_path(path, "previous");
            if (::link(path.c_str(), kept.c_str()) == 0) {
                before.kept = kept;
            } else {
                auto bytes = read_file(path);
                if (!bytes) return fail(bytes.error());
                before.bytes = std::move(*bytes);
            }
        }
        files_.push_back(std::move(before));
        return {};
    }

    // Moves an old copy out of the way, unless the copy will not touch it
    // (the source is that copy, lies in it or holds it) or it is a link.
    Status set_copy_aside(const fs::path& source, const fs::path& target) {
        std::error_code ec;
        if (fs::symlink_status(target, ec).type() != fs::file_type::directory) {
            new_copy_ = !entry_exists(target);
            target_ = target;
            return {};
        }
        std::error_code source_ec, target_ec, parent_ec;
        const fs::path canonical_source = fs::canonical(source, source_ec);
        const fs::path canonical_target = fs::canonical(target, target_ec);
        const fs::path canonical_parent = fs::canonical(template_dir_, parent_ec);
        if (source_ec || target_ec || parent_ec || canonical_source == canonical_target ||
            path_strictly_inside(canonical_source, canonical_target) ||
            path_strictly_inside(canonical_target, canonical_source) ||
            !path_strictly_inside(canonical_target, canonical_parent)) {
            return {};
        }
        const fs::path aside = unique_sibling_path(target, "previous");
        if (::rename(target.c_str(), aside.c_str()) != 0) return fail("清理旧模板副本失败：" + last_os_error_text());
        aside_ = aside;
        target_ = target;
        return {};
    }

    void commit() {
        std::error_code ec;
        for (const FileBefore& before : files_) {
            if (!before.kept.empty()) fs::remove(before.kept, ec);
        }
        if (!aside_.empty()) fs::remove_all(aside_, ec);
        done_ = true;
    }

    ~FolderRollback() {
        if (done_) return;
        std::error_code ec;
        if (created_) {
            fs::remove_all(template_dir_, ec);
            return;
        }
        for (const FileBefore& before : files_) {
            if (!before.kept.empty()) {
                // A rename needs no new data: it works where a write just failed.
                // Over a name of the same file it does nothing, so the second
                // name goes on its own then.
                ::rename(before.kept.c_str(), before.path.c_str());
                ::unlink(before.kept.c_str());
            } else if (before.bytes) {
                (void)write_file_atomic(before.path, *before.bytes);
            } else if (!before.present && is_regular_file_at(before.path)) {
                fs::remove(before.path, ec);
            }
        }
        if (!aside_.empty()) {
            fs::remove_all(target_, ec);
            ::rename(aside_.c_str(), target_.c_str());
        } else if (new_copy_ && !target_.empty()) {
            fs::remove_all(target_, ec);
        }
    }

private:
    fs::path template_dir_;
    bool created_ = false;
    bool done_ = false;
    bool new_copy_ = false;
    std::vector<FileBefore> files_;
    fs::path target_;
    fs::path aside_;
};

struct CarriedFile {
    std::string name;
    fs::path source;
    std::string bytes;
};

void set_title_occupancies(Object& config) {
    const Value* occupancies = config.if_contains("title_occupancies");
    if (occupancies != nullptr && occupancies->is_array() && !occupancies->get_array().empty()) return;
    json::Array built;
    for (Value& occupancy : draft::build_title_slots(draft::elements(config.if_contains("title_slots")))) {
        built.push_back(std::move(occupancy));
    }
    config["title_occupancies"] = std::move(built);
}

}  // namespace

bool has_draft_template_manifest(const fs::path& folder) {
    return is_regular_file_at(folder / std::string(kDraftTemplateManifestFile));
}

std::optional<fs::path> find_manifest_folder_for_slug(std::span<const fs::path> candidates, std::string_view slug) {
    for (const fs::path& folder : candidates) {
        const auto manifest = read_json_file(folder / std::string(kDraftTemplateManifestFile));
        if (!manifest) continue;
        const Value* named = draft::member(*manifest, "template_slug");
        if (named != nullptr && named->is_string() && named->get_string() == slug) return folder;
    }
    return std::nullopt;
}

Result<TemplateConfigSaveResult> save_video_template_config(const VideoTemplateSaveRequest& request,
                                                            const KitFolders& kit) {
    const std::string slug = TRY(validate_folder_name(request.slug, "视频模板"));
    const std::string preset_text = trim_unicode_copy(request.template_dir);
    if (preset_text.empty()) return fail("视频模板目录不能为空。");
    const fs::path preset_dir(preset_text);
    const bool named = request.template_name && !is_blank(*request.template_name);
    const std::string name = named ? *request.template_name : slug;

    auto parsed = json::parse(request.template_config_json);
    if (!parsed) return fail("解析视频模板参数失败：" + parsed.error());
    const Value* reviewed = draft::member(*parsed, "analysis_reviewed");
    const bool is_reviewed = reviewed != nullptr && reviewed->is_bool() && reviewed->get_bool();
    if (!is_reviewed && is_dir(preset_dir) && is_dir(preset_dir / "preset_draft")) {
        if (auto analysis = analyze_video_template(preset_dir, slug, name)) parsed = std::move(*analysis);
    }
    if (!parsed->is_object()) return fail("视频模板参数必须是 JSON 对象。");
    Object config = std::move(parsed->get_object());

    config["template_type"] = "video_template";
    config["template_slug"] = slug;
    config["template_name"] = name;
    for (const char* key : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) config.erase(key);
    config["title_template_duration_mode"] =
        normalize_title_template_duration_mode(config.if_contains("title_template_duration_mode"));
    set_title_occupancies(config);

    const auto lock = video_slug_lock(slug);
    std::lock_guard guard(*lock);

    const fs::path template_dir = video_template_cache_dir() / slug;
    FolderRollback rollback(template_dir);
    const bool existed = entry_exists(template_dir);
    std::error_code ec;
    fs::create_directories(template_dir, ec);
    if (ec) return fail("创建视频模板参数目录失败：" + os_error_text(ec));
    if (!existed) rollback.folder_created();

    // The draft-template files to carry are read before the old ones go: the
    // source may be this template's own copy, whose parent is this folder.
    std::vector<fs::path> candidates{preset_dir};
    if (preset_dir.has_parent_path() && preset_dir.parent_path() != preset_dir) {
        candidates.push_back(preset_dir.parent_path());
    }
    std::vector<CarriedFile> carried;
    if (const auto folder = find_manifest_folder_for_slug(candidates, slug)) {
        for (const std::string_view file : {kDraftTemplateManifestFile, kDraftTemplateAnalysisFile}) {
            const fs::path from = *folder / std::string(file);
            if (!is_regular_file_at(from)) continue;
            auto bytes = read_file(from);
            if (!bytes) return fail("复制视频模板分析文件失败（" + from.string() + "）：" + bytes.error());
            carried.push_back({std::string(file), from, std::move(*bytes)});
        }
    }

    const std::string assembly_name = slug + ".assembly.json";
    const fs::path assembly_path = template_dir / assembly_name;
    const fs::path config_path = template_dir / (slug + ".template.json");
    const fs::path old_files[] = {template_dir / std::string(kDraftTemplateManifestFile),
                                  template_dir / std::string(kDraftTemplateAnalysisFile)};
    for (const fs::path& path : {old_files[0], old_files[1], assembly_path, config_path}) {
        if (auto kept = rollback.remember(path); !kept) {
            return fail("清理旧视频模板分析文件失败（" + path.string() + "）：" + kept.error());
        }
    }

    TRY(rollback.set_copy_aside(preset_dir, template_dir / slug));
    const auto copied = TRY(copy_template_with_resources(preset_dir, template_dir, slug));

    for (const fs::path& path : old_files) {
        if (!entry_exists(path)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail("清理旧视频模板分析文件失败（" + path.string() + "）：" + last_os_error_text());
        }
    }
    for (const CarriedFile& file : carried) {
        if (auto written = write_file_atomic(template_dir / file.name, file.bytes); !written) {
            return fail("复制视频模板分析文件失败（" + file.source.string() + "）：" + written.error());
        }
    }

    const bool replica =
        has_draft_template_manifest(template_dir) || (copied && has_draft_template_manifest(*copied));
    config["schema_version"] = 2;
    config["template_kind"] = replica ? "replica" : "standard";
    if (replica) {
        config["draft_template_manifest_file"] = kDraftTemplateManifestFile;
    } else {
        config.erase("draft_template_manifest_file");
    }
    config["source_preset_dir"] = display_path(preset_dir);
    if (copied) config["backup_preset_dir"] = display_path(*copied);

    const Value assembly(std::move(config));
    auto assembly_text = pretty_text(assembly);
    if (!assembly_text) return fail("生成视频模板组装参数失败：" + assembly_text.error());
    if (auto written = write_file_atomic(assembly_path, *assembly_text); !written) {
        return fail("写入视频模板组装参数失败：" + written.error());
    }
    auto brief_text = pretty_text(build_video_template_config(assembly, assembly_name));
    if (!brief_text) return fail("生成视频模板参数失败：" + brief_text.error());
    if (auto written = write_file_atomic(config_path, *brief_text); !written) {
        return fail("写入视频模板参数失败：" + written.error());
    }
    rollback.commit();
    return TemplateConfigSaveResult{display_path(config_path), kit.tool_dir, kit.skill_dir};
}

}  // namespace tarvo::templates
