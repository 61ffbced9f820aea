#include "templates/hot_template_import.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "templates/hot_template_analysis.h"
#include "templates/hot_template_config.h"
#include "templates/index_store.h"
#include "templates/library_paths.h"
#include "presets/preset_paths.h"
#include "templates/template_copy.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidPresetDir = "请选择有效的剪映预设目录，目录下需要包含 preset_draft。";

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

Result<std::string> pretty_text(const json::Value& value) {
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "本地模板的临时目录未能清理：%s（%s）\n", path.string().c_str(), ec.message().c_str());
}

// The folder being built; removed unless it was put in place.
class StagingDir {
public:
    explicit StagingDir(fs::path path) : path_(std::move(path)) {}
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    ~StagingDir() {
        if (!placed_) remove_quietly(path_);
    }
    const fs::path& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    fs::path path_;
    bool placed_ = false;
};

// The folder's own name: its last component, trailing separators ignored.
std::optional<std::string> own_name(const fs::path& folder) {
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string choose_display_name(const std::optional<std::string>& given, const fs::path& folder,
                                std::string_view name, std::string_view slug) {
    if (given && !is_blank(*given)) return *given;
    const json::Value manifest = presets::read_preset_manifest(folder, name);
    if (const json::Value* value = draft::member(manifest, "name"); value != nullptr && value->is_string()) {
        return std::string(value->get_string());
    }
    return std::string(slug);
}

std::vector<std::string> record_tags(const json::Object& assembly) {
    std::vector<std::string> tags{"本地模板"};
    const auto count = [&](std::string_view key) -> std::size_t {
        const json::Value* list = assembly.if_contains(key);
        return list != nullptr && list->is_array() ? list->get_array().size() : 0;
    };
    if (const std::size_t n = count("text_slots"); n > 0) tags.push_back("文字" + std::to_string(n) + "段");
    if (const std::size_t m = count("media_slots"); m > 0) tags.push_back("素材" + std::to_string(m) + "段");
    return tags;
}

std::optional<std::string> media_path(const fs::path& folder, std::string_view stem,
                                      std::initializer_list<std::string_view> extensions) {
    auto found = presets::find_media_file_by_extensions(folder, stem, extensions);
    if (!found) return std::nullopt;
    return display_path(*found);
}

// Puts the built folder at `target`; an existing template folder is moved
// aside first and given back by `restore`.
class FolderSwap {
public:
    static Result<FolderSwap> place(const fs::path& staging, const fs::path& target) {
        FolderSwap swap;
        swap.target_ = target;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            swap.aside_ = unique_sibling_path(target, "replaced");
            fs::rename(target, *swap.aside_, ec);
            if (ec) return fail("写入本地模板失败：" + os_error_text(ec));
        }
        fs::rename(staging, target, ec);
        if (ec) {
            const std::string message = os_error_text(ec);
            swap.restore();
            return fail("写入本地模板失败：" + message);
        }
        return swap;
    }
    void restore() {
        if (!aside_) return;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target_, ec))) {
            const fs::path failed = unique_sibling_path(target_, "failed");
            fs::rename(target_, failed, ec);
            if (!ec) remove_quietly(failed);
        }
        fs::rename(*aside_, target_, ec);
        if (ec) std::fprintf(stderr, "本地模板未能恢复：%s（%s）\n", target_.string().c_str(), ec.message().c_str());
        aside_.reset();
    }
    void commit() {
        if (aside_) remove_quietly(*aside_);
        aside_.reset();
    }
    bool had_previous() const { return aside_.has_value(); }

private:
    fs::path target_;
    std::optional<fs::path> aside_;
};

std::mutex& import_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Result<LocalHotTemplateRecord> import_preset_as_local_hot_template(const KitFolders& kit, std::string_view preset_dir,
                                                                   const std::optional<std::string>& display_name) {
    const std::string trimmed = trim_unicode_copy(preset_dir);
    const fs::path folder(trimmed);
    if (trimmed.empty() || !is_dir(folder) || !is_dir(folder / "preset_draft")) return fail(kInvalidPresetDir);
    const auto name = own_name(folder);
    if (!name) return fail("无法识别预设目录名称。");
    const std::string slug = TRY(validate_folder_name(*name, "模板"));
    const std::string template_name = choose_display_name(display_name, folder, *name, slug);

    json::Object assembly = TRY(analyze_hot_template_draft(folder, slug, template_name));
    assembly["template_type"] = "hot_template";
    for (const char* key : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) {
        assembly.erase(key);
    }

    std::lock_guard guard(import_mutex());
    const fs::path library = local_hot_template_dir();
    const fs::path template_dir = library / slug;
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return fail("创建本地爆款模板目录失败：" + os_error_text(ec));
    remove_leftover_siblings(template_dir);
    StagingDir staging(unique_sibling_path(template_dir, "import"));
    fs::create_directory(staging.path(), ec);
    if (ec) return fail("创建本地爆款模板目录失败：" + os_error_text(ec));

    const auto copied = TRY(copy_template_with_resources(folder, staging.path(), slug));
    assembly["source_preset_dir"] = display_path(folder);
    if (copied) {
        // Where the copy will be once the folder is in place.
        const fs::path relative = copied->lexically_relative(staging.path());
        const bool inside = !relative.empty() && *relative.begin() != "..";
        assembly["backup_preset_dir"] = display_path(inside ? template_dir / relative : *copied);
    }

    const std::string assembly_name = slug + ".assembly.json";
    const json::Value assembly_value(std::move(assembly));
    auto assembly_text = pretty_text(assembly_value);
    if (!assembly_text) return fail("生成本地模板组装参数失败：" + assembly_text.error());
    if (auto written = write_file_atomic(staging.path() / assembly_name, *assembly_text); !written) {
        return fail("写入本地模板组装参数失败：" + written.error());
    }
    json::Object config = build_hot_template_config(assembly_value, assembly_name);
    auto config_text = pretty_text(config);
    if (!config_text) return fail("生成本地模板参数失败：" + config_text.error());
    const std::string config_name = slug + ".template.json";
    if (auto written = write_file_atomic(staging.path() / config_name, *config_text); !written) {
        return fail("写入本地模板参数失败：" + written.error());
    }

    const json::Object& analysed = assembly_value.get_object();
    LocalHotTemplateRecord record;
    record.slug = slug;
    record.name = template_name;
    record.template_dir = display_path(template_dir);
    record.template_config_file = display_path(template_dir / config_name);
    record.tool_dir = kit.tool_dir;
    record.skill_dir = kit.skill_dir;
    record.cover_url = media_path(folder, *name, {"jpeg", "jpg", "png"});
    record.preview_url = media_path(folder, *name, {"mp4", "mov"});
    record.tags = record_tags(analysed);
    if (const json::Value* orientation = analysed.if_contains("orientation");
        orientation != nullptr && orientation->is_string()) {
        record.orientation = std::string(orientation->get_string());
    }
    record.duration_ms = draft::json_u64(analysed.if_contains("duration_ms"));
    record.template_config = json::Value(std::move(config));
    record.template_kind = "standard";
    record.updated_at = unix_time_now().seconds;
    record.created_at = record.updated_at;

    auto swap = TRY(FolderSwap::place(staging.path(), template_dir));
    staging.placed();
    const Status stored = update_local_template_index(LocalLibrary::hot, [&](LocalHotTemplateIndex& index) -> Result<bool> {
        if (const auto* earlier = find_local_template_by_slug(index.templates, slug)) {
            record.created_at = earlier->created_at;
        }
        std::erase_if(index.templates, [&](const LocalHotTemplateRecord& r) { return r.slug == slug; });
        index.templates.push_back(record);
        sort_by_updated_at(index.templates);
        return true;
    });
    if (!stored) {
        // The record never reached the index: the folder goes with it.
        if (swap.had_previous()) {
            swap.restore();
        } else {
            remove_quietly(template_dir);
        }
        return fail(stored.error());
    }
    swap.commit();
    return record;
}

}  // namespace tarvo::templates
