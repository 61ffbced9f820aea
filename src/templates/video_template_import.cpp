#include "templates/video_template_import.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <system_error>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_walk.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/resource_packing.h"
#include "draft_template/editor_commands.h"
#include "draft_template/template_origin.h"
#include "templates/imported_template.h"
#include "templates/index_store.h"
#include "templates/library_paths.h"
#include "templates/template_copy.h"
#include "templates/template_folders.h"
#include "templates/video_template_analysis.h"
#include "templates/video_template_config.h"
#include "presets/preset_paths.h"
#include "templates/slot_orders.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

Result<std::string> pretty_text(const Value& value) {
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// The larger list of excluded slots is most of a large draft's assembly,
// and nothing the draft-template analysis reads: its paths are rewritten and
// its text written on threads of their own while that analysis runs.
constexpr std::size_t kWrittenBesideFrom = 1000;

struct WrittenBeside {
    std::string_view key;
    std::future<Result<std::string>> text;
    // A list made beside the assembly, which goes into it once written.
    std::unique_ptr<Array> made;
};

struct PathPrefix {
    std::string from;
    std::string to;
};

// The excluded media slots made beside: rewritten and written on the same
// thread, once made.
WrittenBeside write_media_beside(std::future<Array>& excluded_media, const std::optional<PathPrefix>& prefix) {
    auto made = std::make_unique<Array>();
    auto text = std::async(std::launch::async, [list = made.get(), media = std::move(excluded_media),
                                                prefix]() mutable -> Result<std::string> {
        try {
            *list = media.get();
            if (prefix) {
                for (Value& slot : *list) json::rewrite_path_prefix(slot, prefix->from, prefix->to);
            }
            return json::write_side_by_side(*list, json::WriteOptions{.pretty = true, .depth = 1}, 4);
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    });
    return WrittenBeside{"excluded_media_slots", std::move(text), std::move(made)};
}

std::optional<WrittenBeside> write_excluded_beside(Object& assembly, const std::optional<PathPrefix>& prefix) {
    Value* largest = nullptr;
    std::string_view key;
    for (const std::string_view name : {"excluded_media_slots", "excluded_title_slots"}) {
        Value* list = assembly.if_contains(name);
        if (list == nullptr || !list->is_array() || list->get_array().size() < kWrittenBesideFrom) continue;
        if (largest == nullptr || list->get_array().size() > largest->get_array().size()) {
            largest = list;
            key = name;
        }
    }
    if (largest == nullptr) return std::nullopt;
    // The list's value stays where it is until the thread is done: no member
    // is added to the assembly meanwhile.
    auto text = std::async(std::launch::async, [largest, prefix]() -> Result<std::string> {
        try {
            if (prefix) json::rewrite_path_prefix(*largest, prefix->from, prefix->to);
            return json::write_side_by_side(largest->get_array(), json::WriteOptions{.pretty = true, .depth = 1}, 4);
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    });
    return WrittenBeside{key, std::move(text)};
}

// The media still being made are written beside once made; else the larger
// list of excluded slots, when it is large.
std::optional<WrittenBeside> write_beside(Object* assembly, std::future<Array>& excluded_media,
                                          const std::optional<PathPrefix>& prefix) {
    if (assembly == nullptr) return std::nullopt;
    if (excluded_media.valid()) return write_media_beside(excluded_media, prefix);
    return write_excluded_beside(*assembly, prefix);
}

// Every member but the one written beside (which was rewritten there).
void rewrite_other_members(Object& assembly, const PathPrefix& prefix, std::string_view written) {
    for (auto& member : assembly) {
        if (member.key() != written) json::rewrite_path_prefix(member.value(), prefix.from, prefix.to);
    }
}

// The assembly's text as the pieces it is written in: with a list written
// beside, the text around it, then the list's own, so that the large text
// is not copied once more into one string.
Result<std::vector<std::string>> assembly_pieces(const Value& assembly, const std::optional<WrittenBeside>& beside,
                                                 const Result<std::string>& text) {
    std::vector<std::string> pieces;
    if (!beside) {
        pieces.push_back(TRY(pretty_text(assembly)));
        return pieces;
    }
    if (!text) return fail(text.error());
    try {
        auto [before, after] = json::write_around(
            assembly, json::WriteOptions{.pretty = true, .written_part = json::member(assembly, beside->key)});
        pieces.push_back(std::move(before));
        pieces.push_back(std::move(after) + "\n");
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
    return pieces;
}

Status write_both(const Value& assembly, const fs::path& template_dir, const std::string& slug,
                  const std::optional<WrittenBeside>& beside = std::nullopt,
                  const Result<std::string>& written = std::string()) {
    const std::string assembly_name = slug + ".assembly.json";
    auto pieces = assembly_pieces(assembly, beside, written);
    if (!pieces) return fail("生成本地视频模板组装参数失败：" + pieces.error());
    const auto put_assembly = [&](const PutPiece& put) -> Status {
        TRY(put(pieces->front()));
        if (pieces->size() == 1) return {};
        TRY(put(*written));
        return put(pieces->back());
    };
    if (auto stored = write_file_atomic(template_dir / assembly_name, put_assembly); !stored) {
        return fail("写入本地视频模板组装参数失败：" + stored.error());
    }
    auto config_text = pretty_text(build_video_template_config(assembly, assembly_name));
    if (!config_text) return fail("生成本地视频模板参数失败：" + config_text.error());
    if (auto written = write_file_atomic(template_dir / (slug + ".template.json"), *config_text); !written) {
        return fail("写入本地视频模板参数失败：" + written.error());
    }
    return {};
}

struct Prewritten {
    const std::optional<WrittenBeside>& beside;
    const Result<std::string>& text;
};

// The assembly marked with the kind the analysis decided, its paths naming
// the template's copy, and both configurations written.
Status write_with_kind(Value& assembly, std::string_view kind, const std::optional<PathPrefix>& prefix,
                       const Prewritten& prewritten, const fs::path& built, const std::string& slug) {
    if (Object* object = assembly.if_object()) {
        (*object)["template_kind"] = kind;
        (*object)["template_kind_source"] = "automatic_analysis";
        if (kind == "replica") {
            (*object)["draft_template_manifest_file"] = kDraftTemplateManifestFile;
        } else {
            object->erase("draft_template_manifest_file");
        }
        if (prefix && prewritten.beside) rewrite_other_members(*object, *prefix, prewritten.beside->key);
    }
    if (prefix && !prewritten.beside) json::rewrite_path_prefix(assembly, prefix->from, prefix->to);
    return write_both(assembly, built, slug, prewritten.beside, prewritten.text);
}

}  // namespace

bool detect_replica_template(const std::optional<Value>& manifest) {
    return manifest && is_replica_manifest(*manifest);
}

bool is_replica_manifest(const Value& manifest) {
    const Value* catalog = draft::member(manifest, "semantic_catalog");
    if (catalog == nullptr || !catalog->is_object() || catalog->get_object().empty()) return false;
    const Value* highlights = draft::member(catalog, "highlight_presets");
    if (highlights != nullptr && highlights->is_array() && !highlights->get_array().empty()) return true;
    for (const Value& preset : draft::elements(draft::member(catalog, "title_presets"))) {
        std::uint64_t sum = 0;
        for (const char* key : {"audio_count", "sticker_count", "effect_count"}) {
            sum = draft::saturating_add(sum, draft::json_u64(draft::member(preset, key)));
        }
        if (sum != 0) return true;
    }
    return false;
}

namespace {

struct VideoTemplateNaming {
    fs::path preset_dir;
    std::string folder_name;
    std::string slug;
    std::string name;
};

Result<VideoTemplateNaming> name_video_template(std::string_view preset_folder,
                                                const std::optional<std::string>& template_name) {
    const fs::path preset_dir = given_path(preset_folder);
    if (preset_dir.empty() || !is_dir_at(preset_dir) || !is_dir_at(preset_dir / "preset_draft")) {
        return fail("请选择有效的剪映预设目录，目录下需要包含 preset_draft。");
    }
    fs::path last = preset_dir.filename();
    if (last.empty() && preset_dir.has_relative_path()) last = preset_dir.parent_path().filename();
    const std::string folder_name = last.string();
    if (folder_name.empty() || !is_valid_utf8(folder_name)) return fail("无法识别预设目录名称。");
    const std::string slug = TRY(validate_folder_name(folder_name, "视频模板"));

    const Value manifest = presets::read_preset_manifest(preset_dir, folder_name);
    std::string name = slug;
    if (template_name && !is_blank(*template_name)) {
        name = *template_name;
    } else if (const Value* manifest_name = draft::member(manifest, "name");
               manifest_name != nullptr && manifest_name->is_string()) {
        name = std::string(manifest_name->get_string());
    }
    return VideoTemplateNaming{preset_dir, folder_name, slug, name};
}

}  // namespace

std::future<BegunVideoTemplateAnalysis> begin_video_template_analysis(
    std::string_view preset_folder, const std::optional<std::string>& template_name, const Value& draft) {
    auto naming = name_video_template(preset_folder, template_name);
    if (!naming) return {};
    return std::async(std::launch::deferred, [naming = std::move(*naming), &draft, folder = std::string(preset_folder)] {
        BegunVideoTemplateAnalysis begun{folder, naming.slug, naming.name, Value()};
        begun.assembly =
            analyze_video_template(naming.preset_dir, naming.slug, naming.name, draft, begun.excluded_media);
        return begun;
    });
}

Result<LocalHotTemplateRecord> import_preset_as_local_video_template(const KitFolders& kit,
                                                                     std::string_view preset_folder,
                                                                     const std::optional<std::string>& template_name,
                                                                     PresetFiles files,
                                                                     const FinishStagedTemplate& finish,
                                                                     bool from_outside,
                                                                     const StagedPreset& staged) {
    const VideoTemplateNaming naming = TRY(name_video_template(preset_folder, template_name));
    const fs::path& preset_dir = naming.preset_dir;
    const std::string& folder_name = naming.folder_name;
    const std::string& slug = naming.slug;
    const std::string& name = naming.name;

    std::optional<Value>* const draft = staged.draft;
    const Value* parsed = draft != nullptr && *draft ? &**draft : nullptr;
    BegunVideoTemplateAnalysis* const early = staged.analysed;
    const bool taken =
        early != nullptr && early->preset_dir == preset_folder && early->slug == slug && early->name == name;
    // Taken here, it is waited for before this returns: the tree outlives it.
    std::future<json::Array> excluded_media;
    if (taken) excluded_media = std::move(early->excluded_media);
    Value assembly = taken ? TRY(std::move(early->assembly)) : TRY(analyze_video_template(preset_dir, slug, name, parsed));
    Object* object = assembly.if_object();
    if (object != nullptr) {
        for (const char* key : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) {
            object->erase(key);
        }
    }

    const fs::path template_dir = local_video_template_dir() / slug;
    auto lock = lock_template_folder(template_dir);
    if (!lock) return fail("创建本地视频模板目录失败：" + lock.error());
    // The new folder starts as the current one: the user's edits of an earlier
    // manifest are carried over by the analysis below.
    auto begun = TemplateFolderWrite::begin(template_dir, TemplateFolderWrite::Start::with_current);
    if (!begun) return fail("创建本地视频模板目录失败：" + begun.error());
    TemplateFolderWrite& staging = *begun;
    const fs::path built = staging.staging();
    // Nothing reads the staging folder before it takes the template's place,
    // so its documents are made durable once, just before that.
    DeferredFlush deferred(built);
    // The analysis read the draft's resource references already; a source
    // the staging moved is read again.
    const fs::path source = staging.as_staged(preset_dir);
    std::vector<std::string> refs;
    for (const Value& ref : draft::elements(draft::member(assembly, "resources"))) {
        if (ref.is_string()) refs.emplace_back(ref.get_string());
    }
    const auto copied =
        TRY(copy_template_with_resources(source, built, slug, files, source == preset_dir ? &refs : nullptr));

    if (object != nullptr) {
        (*object)["schema_version"] = 2;
        (*object)["template_kind"] = "standard";
        object->erase("draft_template_manifest_file");
        (*object)["source_preset_dir"] = display_path(preset_dir);
        if (copied) (*object)["backup_preset_dir"] = display_path(staging.as_placed(*copied));
    }
    // Before the analysis: it decides what of the user's it may pack.
    TRY(draft_template::mark_template_origin(built, from_outside));

    std::optional<Value> draft_manifest;
    // What the analysis would not pack (a path to the user's keys, a system
    // file) is named in the import's report.
    std::vector<std::string> not_packed;
    // The configurations are written once, after the analysis, with the kind
    // it decides; it takes what it needs of them from here.
    const Value pending_config = build_video_template_config(assembly, slug + ".assembly.json");
    // A standard template keeps no documents: they are not written only to go.
    // The draft-template analysis reads the tree too, in place of the copy of
    // the file it came from; it lets it go as soon as it is done with it.
    // The tree is freed beside the steps after the analysis.
    std::optional<Value> spent_draft;
    const draft_template::PendingTemplateConfigs pending{
        pending_config, assembly, is_replica_manifest,
        draft_template::ParsedDraftFile{built / slug / "preset_draft" / "draft_content.json", draft,
                                        std::launch::async, &spent_draft}};
    std::optional<PathPrefix> prefix;
    if (staged.becomes_template_copy) prefix = PathPrefix{display_path(preset_dir), display_path(template_dir / slug)};
    std::optional<WrittenBeside> beside = write_beside(object, excluded_media, prefix);
    auto analysed = draft_template::analyze_local_video_template({slug, built}, pending);
    if (draft != nullptr) draft->reset();
    // Joined before a member is added to the assembly: its value may move then.
    Result<std::string> written = std::string();
    if (beside) written = beside->text.get();
    // The media made beside take their place, already written.
    if (beside && beside->made) (*object)[beside->key] = std::move(*beside->made);
    if (excluded_media.valid()) excluded_media.wait();
    // Nothing reads the tree now. Joined before the import answers, as a
    // return on an error does.
    auto draft_gone = std::async(std::launch::async, [held = std::move(spent_draft)]() mutable { held.reset(); });
    if (analysed) {
        draft_manifest = std::move(analysed->manifest);
        not_packed = draft::not_packed_messages(analysed->analysis);
    } else {
        // The template still works as a standard one; the report says why
        // it was not analysed, rather than an import that looks complete.
        not_packed.push_back(std::string(kNotAnalysedPrefix) + analysed.error());
    }
    // The analysis decides which documents the template keeps; the kind is
    // then read from the folder by the rule every listing applies, so the
    // record, both files and the next listing agree.
    if (!detect_replica_template(draft_manifest)) {
        for (const char* file : {"draft_template_manifest.json", "draft_template_analysis.json"}) {
            const fs::path path = built / file;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return fail("清理通用模板分析文件失败（" + path.string() + "）：" + last_os_error_text());
            }
        }
    }
    const std::string kind(manifest_template_kind(built, built / (slug + ".template.json")));
    TRY(write_with_kind(assembly, kind, prefix, Prewritten{beside, written}, built, slug));

    const auto cover = presets::find_media_file_by_extensions(preset_dir, folder_name, {"jpeg", "jpg", "png"});
    const auto preview = presets::find_media_file_by_extensions(preset_dir, folder_name, {"mp4", "mov"});

    const std::uint64_t now = unix_time_now().seconds;
    LocalHotTemplateRecord record;
    record.slug = slug;
    record.name = name;
    record.template_dir = display_path(template_dir);
    record.template_config_file = display_path(template_dir / (slug + ".template.json"));
    record.tool_dir = kit.tool_dir;
    record.skill_dir = kit.skill_dir;
    if (cover) record.cover_url = display_path(*cover);
    if (preview) record.preview_url = display_path(*preview);
    describe_record_from_assembly(LocalLibrary::video, assembly, record);
    record.template_config = build_video_template_config(assembly, slug + ".assembly.json");
    record.template_kind = kind;
    record.created_at = now;
    record.updated_at = now;
    record.import_warnings = std::move(not_packed);

    // The analyses' trees go beside the import's last steps, which mostly
    // wait for the disk (on a thread of their own, joined before the import
    // answers): nothing after this reads them.
    auto let_go = std::async(std::launch::async, [held = std::make_tuple(std::move(assembly), std::move(analysed),
                                                                          std::move(draft_manifest))]() mutable {
        [[maybe_unused]] const auto gone = std::move(held);
    });
    if (finish) TRY(finish(built, record));
    if (auto flushed = deferred.flush(); !flushed) return fail("写入本地视频模板失败：" + flushed.error());
    auto stored = store_imported_template(LocalLibrary::video, staging, std::move(record), "写入本地视频模板失败：");
    let_go.get();
    draft_gone.get();
    return stored;
}

}  // namespace tarvo::templates
