/*
 * Turns a configuration sent by the page and a preset folder into a template folder in the video
 * template cache. Argument checks and the choice of configuration come first, then the folder
 * lock, the reading of the carried files, the staged copy, the two JSON files and finally the swap
 * into place. The short .template.json is built from the finished assembly value and refers to its
 * file by name, so the assembly must be complete before either is written. Failures travel back as
 * Result errors with a message for the user.
 */
#include "templates/video_template_save.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/text_segments.h"
#include "templates/library_paths.h"
#include "templates/template_copy.h"
#include "templates/template_folders.h"
#include "templates/video_template_analysis.h"
#include "templates/video_template_config.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

namespace {

constexpr std::string_view kDraftTemplateAnalysisFile = "draft_template_analysis.json";

// json::write_pretty may throw, while the save reports by Result, so the exception text becomes
// the error here and the caller can add its own prefix.
Result<std::string> pretty_text(const Value& value) {
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// The bytes are held in memory because the source file may be replaced by the same save. The
// source path is kept for the error message.
struct CarriedFile {
    std::string name;
    fs::path source;
    std::string bytes;
};

// A non-empty occupancy array is left as it is, even if it disagrees with the slots. A missing,
// empty or non-array value is rebuilt from title_slots, so this must run once the final
// configuration has been chosen.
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

// Presence is enough here: the manifest is not parsed, so one that names another slug counts too.
bool has_draft_template_manifest(const fs::path& folder) {
    return is_regular_file_at(folder / std::string(kDraftTemplateManifestFile));
}

std::optional<fs::path> find_manifest_folder_for_slug(std::span<const fs::path> candidates, std::string_view slug) {
    for (const fs::path& folder : candidates) {
        const auto manifest = read_json_file(folder / std::string(kDraftTemplateManifestFile));
        // A missing or broken manifest passes the search on to the next candidate instead of
        // ending it.
        if (!manifest) continue;
        const Value* named = draft::member(*manifest, "template_slug");
        // The comparison is exact, so "Demo" does not match "demo".
        if (named != nullptr && named->is_string() && named->get_string() == slug) return folder;
    }
    return std::nullopt;
}

Result<TemplateConfigSaveResult> save_video_template_config(const VideoTemplateSaveRequest& request,
                                                            const KitFolders& kit) {
    // The slug becomes a folder name and the stem of two file names, so it is validated before it
    // enters a path.
    const std::string slug = TRY(validate_folder_name(request.slug, "视频模板"));
    const std::string preset_text = trim_unicode_copy(request.template_dir);
    if (preset_text.empty()) return fail("视频模板目录不能为空。");
    const fs::path preset_dir(preset_text);
    // A missing or blank name falls back to the slug; a given name is stored untrimmed.
    const bool named = request.template_name && !is_blank(*request.template_name);
    const std::string name = named ? *request.template_name : slug;

    auto parsed = json::parse(request.template_config_json);
    if (!parsed) return fail("解析视频模板参数失败：" + parsed.error());
    const Value* reviewed = draft::member(*parsed, "analysis_reviewed");
    const bool is_reviewed = reviewed != nullptr && reviewed->is_bool() && reviewed->get_bool();
    if (!is_reviewed && is_dir_at(preset_dir) && is_dir_at(preset_dir / "preset_draft")) {
        // When the analysis fails, the parsed configuration stays in use. The object check comes
        // after this step, so a value such as [1] is refused only if no analysis has replaced it.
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

    const fs::path template_dir = video_template_cache_dir() / slug;
    // The result stays in this local until the function returns, so the lock spans reading,
    // staging and placing.
    auto lock = lock_template_folder(template_dir);
    if (!lock) return fail("创建视频模板参数目录失败：" + lock.error());

    // The draft-template files to carry are read before anything changes: the
    // source may be this template's own copy, whose parent is this folder.
    std::vector<fs::path> candidates{preset_dir};
    // A root path is its own parent and would otherwise be listed twice. The preset itself stands
    // first and wins when both folders name the slug.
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

    // The whole new folder is built beside the current one, starting as its
    // copy, and put in its place in one step: a failure or a kill at any
    // point leaves the previous template as it was.
    auto begun = TemplateFolderWrite::begin(template_dir, TemplateFolderWrite::Start::with_current);
    if (!begun) return fail("创建视频模板参数目录失败：" + begun.error());
    TemplateFolderWrite& staging = *begun;
    const fs::path built = staging.staging();

    // The preset may be the copy inside the template folder, so its path goes through as_staged
    // before it is read. An empty result means that no preset copy was made, and backup_preset_dir
    // is then not set below.
    const auto copied = TRY(copy_template_with_resources(staging.as_staged(preset_dir), built, slug));

    for (const std::string_view file : {kDraftTemplateManifestFile, kDraftTemplateAnalysisFile}) {
        const fs::path path = built / std::string(file);
        // Staging starts as a copy of the current folder, so old files would outlive a source that
        // no longer has them. A file that was never there is fine; another failure, such as a
        // directory of that name, ends the save.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail("清理旧视频模板分析文件失败（" + (template_dir / std::string(file)).string() + "）：" +
                        last_os_error_text());
        }
    }
    for (const CarriedFile& file : carried) {
        if (auto written = write_file_atomic(built / file.name, file.bytes); !written) {
            return fail("复制视频模板分析文件失败（" + file.source.string() + "）：" + written.error());
        }
    }

    const bool replica = has_draft_template_manifest(built) || (copied && has_draft_template_manifest(*copied));
    config["schema_version"] = 2;
    config["template_kind"] = replica ? "replica" : "standard";
    if (replica) {
        config["draft_template_manifest_file"] = kDraftTemplateManifestFile;
    } else {
        // The configuration may still hold this key from an earlier save as a replica.
        config.erase("draft_template_manifest_file");
    }
    config["source_preset_dir"] = display_path(preset_dir);
    // Records where the copy will lie after placing, as the staging path is only temporary.
    if (copied) config["backup_preset_dir"] = display_path(staging.as_placed(*copied));

    const std::string assembly_name = slug + ".assembly.json";
    const fs::path config_path = template_dir / (slug + ".template.json");
    const Value assembly(std::move(config));
    auto assembly_text = pretty_text(assembly);
    if (!assembly_text) return fail("生成视频模板组装参数失败：" + assembly_text.error());
    if (auto written = write_file_atomic(built / assembly_name, *assembly_text); !written) {
        return fail("写入视频模板组装参数失败：" + written.error());
    }
    auto brief_text = pretty_text(build_video_template_config(assembly, assembly_name));
    if (!brief_text) return fail("生成视频模板参数失败：" + brief_text.error());
    if (auto written = write_file_atomic(staging.as_staged(config_path), *brief_text); !written) {
        return fail("写入视频模板参数失败：" + written.error());
    }
    if (auto placed = staging.place(); !placed) return fail("写入视频模板参数失败：" + placed.error());
    staging.commit();
    return TemplateConfigSaveResult{display_path(config_path), kit.tool_dir, kit.skill_dir};
}

}  // namespace tarvo::templates
