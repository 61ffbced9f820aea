#include "draft_template/editor_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/allocator.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft_template/manifest_links.h"
#include "draft_template/template_origin.h"
#include "draft_template/validation.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kUserMembers = {
    "enabled", "display_name", "usage_note", "text_capacity", "recommended_min_chars", "recommended_max_chars"};
constexpr std::array<std::string_view, 6> kClassificationMembers = {
    "classification_source", "text_role", "duration_policy", "custom_duration_ms", "classification_confidence",
    "classification_reason"};

// What user_edits_of() reads of an earlier manifest: the rest of it is
// stepped over while it is read.
const json::Keep& earlier_edits_keep() {
    static const json::Keep asset = [] {
        json::Keep keep{.members = {{"asset_ref"}}};
        for (const auto key : kUserMembers) keep.members.push_back({key});
        for (const auto key : kClassificationMembers) keep.members.push_back({key});
        return keep;
    }();
    static const json::Keep groups{.others = &asset};
    static const json::Keep manifest{.members = {{"assets", &groups}, {"overrides"}}};
    return manifest;
}

constexpr const char* kSlugMismatch = "模板清单的 template_slug 与当前本地模板不一致。";

std::string_view asset_ref_of(const json::Value& asset) {
    const auto* object = asset.if_object();
    const auto* ref = object == nullptr ? nullptr : object->if_contains("asset_ref");
    if (ref == nullptr || !ref->is_string()) return {};
    return {ref->get_string().data(), ref->get_string().size()};
}

// Keyed by the reference text the list holds, so a group of thousands of
// assets is matched in one pass.
std::unordered_map<std::string_view, const json::Object*> assets_by_ref(const json::Array& list) {
    std::unordered_map<std::string_view, const json::Object*> by_ref;
    by_ref.reserve(list.size());
    for (const auto& candidate : list) {
        const auto* object = candidate.if_object();
        const auto* ref = object == nullptr ? nullptr : object->if_contains("asset_ref");
        if (ref == nullptr || !ref->is_string()) continue;
        by_ref.try_emplace(std::string_view(ref->get_string().data(), ref->get_string().size()), object);
    }
    return by_ref;
}

void copy_members(const json::Object& from, json::Object& to, std::span<const std::string_view> keys) {
    for (const auto key : keys) {
        if (const auto* value = from.if_contains(key)) to[key] = *value;
    }
}

bool classified_by_hand(const json::Object& asset) {
    const auto* source = asset.if_contains("classification_source");
    return source != nullptr && source->is_string() &&
           (source->get_string() == "agent" || source->get_string() == "user");
}

void carry_over_asset(const json::Object& earlier, json::Object& fresh) {
    copy_members(earlier, fresh, kUserMembers);
    if (classified_by_hand(earlier)) copy_members(earlier, fresh, kClassificationMembers);
}

// Whether carry_over_asset() would copy anything of it.
bool carries_edits(const json::Object& asset) {
    const auto has = [&](std::string_view key) { return asset.contains(key); };
    return std::any_of(kUserMembers.begin(), kUserMembers.end(), has) || classified_by_hand(asset);
}

Result<json::Value> parse_manifest_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail("解析完整草稿模板清单失败：" + parsed.error());
    return std::move(*parsed);
}

bool slug_matches(const json::Value& manifest, std::string_view slug) {
    const auto* object = manifest.if_object();
    const auto* value = object == nullptr ? nullptr : object->if_contains("template_slug");
    return value != nullptr && value->is_string() && value->get_string() == slug;
}

// Without a stored analysis the first save analyses again and copies the
// package (save_draft_template_manifest): until then its files are not there.
PackageFiles package_files_of(const LocalVideoTemplate& local) {
    return is_regular_file_at(local.dir / kAnalysisFileName) ? PackageFiles::on_disk
                                                              : PackageFiles::copied_on_first_save;
}

// The stored analysis, or an empty object when there is none yet.
Result<json::Value> stored_analysis_or_empty(const fs::path& template_dir) {
    const fs::path path = template_dir / kAnalysisFileName;
    if (!exists_at(path)) return json::Value(json::Object{});
    return read_template_json_file(path);
}

DraftTemplateEditorData editor_data(const fs::path& template_dir, json::Value manifest, json::Value analysis,
                                    ManifestValidation validation) {
    // The documents are moved in by construction: assigned, a document of
    // another memory than the heap would be copied into the heap.
    return DraftTemplateEditorData{.manifest = std::move(manifest),
                                   .analysis = std::move(analysis),
                                   .template_dir = display_path(template_dir),
                                   .manifest_path = display_path(template_dir / kManifestFileName),
                                   .analysis_path = display_path(template_dir / kAnalysisFileName),
                                   .validation = std::move(validation)};
}

// The package of the previous analysis, kept restorable while a new analysis
// swaps its own package in: when the documents naming the new package cannot
// be stored, the previous documents stay, and so must the files they name.
// The copy is made of hard links, so it costs no space and the live package
// stays in place meanwhile.
class PreviousPackage {
public:
    explicit PreviousPackage(fs::path live) : live_(std::move(live)) {}
    ~PreviousPackage() { discard(); }
    PreviousPackage(const PreviousPackage&) = delete;
    PreviousPackage& operator=(const PreviousPackage&) = delete;

    Status keep() {
        struct stat st{};
        if (::lstat(live_.c_str(), &st) != 0) {
            state_ = State::absent;
            return {};
        }
        // Anything but a folder is left to the analysis to refuse.
        if (!S_ISDIR(st.st_mode)) return {};
        // Under a "replaced" name: should this client be killed while the
        // package is out of its place, the leftover cleanup puts this copy
        // back; while a package stands there it only removes it.
        const fs::path kept = unique_sibling_path(live_, "replaced");
        if (auto mirrored = mirror(kept); !mirrored) {
            std::error_code ec;
            fs::remove_all(kept, ec);
            return mirrored;
        }
        kept_ = kept;
        state_ = State::kept;
        return {};
    }

    // The new package out, the previous one (or none, as before) back.
    void put_back() {
        if (state_ == State::untracked) return;
        std::error_code ec;
        const fs::path discarded = unique_sibling_path(live_, "discarded");
        struct stat st{};
        if (::lstat(live_.c_str(), &st) == 0 && ::rename(live_.c_str(), discarded.c_str()) != 0) {
            std::cerr << "恢复模板生成资源失败（" << display_path(live_) << "）：" << last_os_error_text() << "\n";
            return;
        }
        if (state_ == State::kept) {
            if (::rename(kept_->c_str(), live_.c_str()) != 0) {
                std::cerr << "恢复模板生成资源失败（" << display_path(live_) << "）：" << last_os_error_text() << "\n";
                ::rename(discarded.c_str(), live_.c_str());
                return;
            }
            kept_.reset();
        }
        fs::remove_all(discarded, ec);
        state_ = State::untracked;
    }

    void discard() {
        if (!kept_) return;
        std::error_code ec;
        fs::remove_all(*kept_, ec);  // links only: the live package keeps its files
        kept_.reset();
    }

private:
    enum class State { untracked, absent, kept };

    Status mirror(const fs::path& kept) {
        const auto failure = [&](const fs::path& path, const std::string& error) {
            return fail("备份模板生成资源失败（" + display_path(path) + "）：" + error);
        };
        std::error_code ec;
        fs::create_directory(kept, ec);
        if (ec) return failure(kept, os_error_text(ec));
        fs::recursive_directory_iterator it(live_, fs::directory_options::none, ec);
        if (ec) return failure(live_, os_error_text(ec));
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return failure(live_, os_error_text(ec));
            const fs::path& source = it->path();
            const fs::path target = kept / source.lexically_relative(live_);
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::create_directory(target, ec);
                if (ec) return failure(target, os_error_text(ec));
                continue;
            }
            // link(2) takes a link itself, not what it names.
            if (::link(source.c_str(), target.c_str()) == 0) continue;
            fs::copy(source, target, fs::copy_options::copy_symlinks, ec);
            if (ec) return failure(source, os_error_text(ec));
        }
        return {};
    }

    fs::path live_;
    std::optional<fs::path> kept_;
    State state_ = State::untracked;
};

// From this size on, the earlier manifest is read beside the analysis: read
// first, it would add a tenth to the time. A smaller one is read first,
// quicker than a thread is started.
constexpr std::uintmax_t kEarlierReadBesideFrom = 1 << 20;

// A fresh analysis with the notes and title marks of the configuration files
// and what the user wrote into the manifest on disk carried over.
Result<FreshDraftTemplate> fresh_with_earlier_edits(const LocalVideoTemplate& local, PackageUse package_use,
                                                    const PendingTemplateConfigs* configs = nullptr) {
    // Only the edits are built, so that a re-analysis holds little more than
    // a first one. An earlier manifest that no longer reads is simply
    // replaced.
    const fs::path earlier_path = local.dir / kManifestFileName;
    std::future<std::optional<UserEdits>> earlier_read;
    if (is_regular_file_at(earlier_path)) {
        std::error_code ec;
        const auto size = fs::file_size(earlier_path, ec);
        const auto policy = !ec && size >= kEarlierReadBesideFrom ? std::launch::async : std::launch::deferred;
        earlier_read = std::async(policy, [earlier_path] { return read_user_edits(earlier_path); });
        if (policy == std::launch::deferred) earlier_read.wait();
    }
    auto fresh = TRY(run_draft_template_analysis(local.dir, local.slug, package_use,
                                                 configs != nullptr ? configs->draft : ParsedDraftFile{}));
    if (configs != nullptr) {
        apply_template_ai_usage(configs->template_config, fresh.manifest);
        apply_assembly_title_slots(configs->assembly, fresh.manifest);
    } else {
        apply_template_ai_usage(local.dir, local.slug, fresh.manifest);
        apply_assembly_title_slots(local.dir, local.slug, fresh.manifest);
    }
    const std::optional<UserEdits> earlier = earlier_read.valid() ? earlier_read.get() : std::nullopt;
    if (earlier) carry_over_manifest_edits(earlier->edits, fresh.manifest);
    return fresh;
}

// The documents for the caller of pending configurations, which reads only
// them: the check of the manifest, which reads and hashes the draft again,
// is the editor's, made on every look at the template.
DraftTemplateEditorData unchecked_data(const fs::path& template_dir, FreshDraftTemplate& fresh) {
    return editor_data(template_dir, std::move(fresh.manifest), std::move(fresh.analysis), {});
}

Result<DraftTemplateEditorData> analyze_and_store(const LocalVideoTemplate& local,
                                                  const PendingTemplateConfigs* configs = nullptr) {
    // A configuration the documents cannot be linked to refuses the analysis
    // before the package or the documents change.
    if (configs == nullptr) TRY(check_template_configs_linkable(local.dir, local.slug));
    PreviousPackage previous(local.dir / local.slug / "Resources" / "_ai_package");
    TRY(previous.keep());
    auto fresh = TRY(fresh_with_earlier_edits(local, PackageUse::refill, configs));
    const bool store = configs == nullptr || !configs->keeps_documents || configs->keeps_documents(fresh.manifest);
    if (!store) {
        previous.discard();
        auto data = unchecked_data(local.dir, fresh);
        data.stored = false;
        return data;
    }
    if (auto saved = save_template_manifest_and_analysis(local.dir, fresh.manifest, fresh.analysis); !saved) {
        previous.put_back();
        return fail(saved.error());
    }
    previous.discard();
    // The caller writes the configurations it gave, with the kind it decides.
    if (configs != nullptr) return unchecked_data(local.dir, fresh);
    // The documents are stored: a configuration that cannot be marked
    // afterwards is told with what was stored, not as a failed analysis.
    const auto linked = link_template_configs_to_manifest(local.dir, local.slug);
    auto data = build_draft_template_editor_data(local.dir, std::move(fresh.manifest), std::move(fresh.analysis));
    if (!linked) {
        data.validation.warnings.push_back("模板结构和分析已保存（" + display_path(local.dir / kManifestFileName) + "、" +
                                           display_path(local.dir / kAnalysisFileName) +
                                           "），但模板配置没有更新为复刻模板：" + linked.error() +
                                           "。请检查模板文件夹能否写入后重新分析。");
    }
    // The reply is written beside the documents next: what the analysis and
    // the stored texts left in the heap goes back first.
    give_back_free_pages();
    return data;
}

}  // namespace

DraftTemplateEditorData build_draft_template_editor_data(const fs::path& template_dir, json::Value manifest,
                                                         json::Value analysis, PackageFiles package_files) {
    auto validation = validate_template_manifest(template_dir, manifest, package_files);
    return editor_data(template_dir, std::move(manifest), std::move(analysis), std::move(validation));
}

void carry_over_manifest_edits(const json::Value& earlier, json::Value& fresh) {
    const auto* earlier_object = earlier.if_object();
    auto* fresh_object = fresh.if_object();
    if (earlier_object == nullptr || fresh_object == nullptr) return;

    const auto* earlier_assets = earlier_object->if_contains("assets");
    auto* fresh_assets = fresh_object->if_contains("assets");
    if (earlier_assets != nullptr && earlier_assets->is_object() && fresh_assets != nullptr &&
        fresh_assets->is_object()) {
        for (auto& group : fresh_assets->get_object()) {
            auto* fresh_list = group.value().if_array();
            const auto* earlier_group = earlier_assets->get_object().if_contains(group.key());
            if (fresh_list == nullptr || earlier_group == nullptr || !earlier_group->is_array()) continue;
            // The first earlier asset of a reference passes its edits on.
            const auto by_ref = assets_by_ref(earlier_group->get_array());
            for (auto& asset : *fresh_list) {
                auto* fresh_asset = asset.if_object();
                if (fresh_asset == nullptr) continue;
                if (const auto found = by_ref.find(asset_ref_of(asset)); found != by_ref.end()) {
                    carry_over_asset(*found->second, *fresh_asset);
                }
            }
        }
    }
    if (const auto* overrides = earlier_object->if_contains("overrides")) (*fresh_object)["overrides"] = *overrides;
}

// A re-analysis holds this instead of the earlier manifest while the draft is
// analysed again: the rest of a large manifest is not kept.
json::Value user_edits_of(const json::Value& earlier, json::bj::storage_ptr storage) {
    json::Object edits(storage);
    const auto* object = earlier.if_object();
    if (object == nullptr) return json::Value(std::move(edits));
    if (const auto* assets = object->if_contains("assets"); assets != nullptr && assets->is_object()) {
        json::Object groups(storage);
        for (const auto& group : assets->get_object()) {
            const auto* list = group.value().if_array();
            if (list == nullptr) continue;
            json::Array kept(storage);
            std::unordered_set<std::string_view> refs;
            for (const auto& asset : *list) {
                const auto* asset_object = asset.if_object();
                const auto* ref = asset_object == nullptr ? nullptr : asset_object->if_contains("asset_ref");
                // Only the first asset of a reference passes its edits on, and
                // only one that has some: most assets of a large template
                // have none, and would be kept for nothing.
                if (ref == nullptr || !ref->is_string()) continue;
                if (!refs.emplace(ref->get_string().data(), ref->get_string().size()).second) continue;
                if (!carries_edits(*asset_object)) continue;
                json::Object slim(storage);
                slim["asset_ref"] = *ref;
                for (const auto key : kUserMembers) {
                    if (const auto* value = asset_object->if_contains(key)) slim[key] = *value;
                }
                for (const auto key : kClassificationMembers) {
                    if (const auto* value = asset_object->if_contains(key)) slim[key] = *value;
                }
                kept.emplace_back(std::move(slim));
            }
            groups[group.key()] = std::move(kept);
        }
        edits["assets"] = std::move(groups);
    }
    if (const auto* overrides = object->if_contains("overrides")) edits["overrides"] = *overrides;
    return json::Value(std::move(edits));
}

std::optional<UserEdits> read_user_edits(const fs::path& path) {
    // Read and cut down in memories of their own, given back to the system
    // when they go. Copied into the heap of the thread that reads beside the
    // analysis, the edits left the client about 5 MB larger after a session
    // of re-analyses.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    json::Arena read_memory(json::arena_sizing_for(ec ? 0 : size));
    auto read = read_template_json_filtered(path, earlier_edits_keep(), json::bj::storage_ptr(&read_memory));
    if (!read) return std::nullopt;
    auto memory = std::make_unique<json::Arena>(json::arena_sizing_for(ec ? 0 : size / 4));
    // Moved in by construction: assigned, the edits would be copied to the heap.
    json::Value edits = user_edits_of(*read, json::bj::storage_ptr(memory.get()));
    return UserEdits{std::move(memory), std::move(edits)};
}

Result<DraftTemplateEditorData> analyze_local_video_template(const LocalVideoTemplate& local) {
    return analyze_and_store(local);
}

Result<DraftTemplateEditorData> analyze_local_video_template(const LocalVideoTemplate& local,
                                                             const PendingTemplateConfigs& configs) {
    return analyze_and_store(local, &configs);
}

Result<DraftTemplateEditorData> analyze_draft_template(std::string_view slug) {
    const auto local = TRY(resolve_local_video_template(slug));
    return analyze_and_store(local);
}

Result<DraftTemplateEditorData> load_draft_template_editor(std::string_view slug) {
    const auto local = TRY(resolve_local_video_template(slug));
    const fs::path manifest_path = local.dir / kManifestFileName;
    const fs::path analysis_path = local.dir / kAnalysisFileName;
    // Opening the structure view is a look: it writes nothing. Stored
    // documents and marked configuration files are what makes a template a
    // replica, so only a save (or an analysis the user asks for) may write
    // them; a standard template opened and left stays standard.
    if (!is_regular_file_at(manifest_path) || !is_regular_file_at(analysis_path)) {
        // What the documents would be, with what the user wrote into a
        // manifest on disk (asset edits, overrides) carried over as a
        // re-analysis does: a lost analysis file must not hide the user's work.
        auto fresh = TRY(fresh_with_earlier_edits(local, PackageUse::discard));
        auto data = build_draft_template_editor_data(local.dir, std::move(fresh.manifest), std::move(fresh.analysis),
                                                     package_files_of(local));
        data.stored = false;
        return data;
    }
    json::Value manifest = TRY(read_template_json_file(manifest_path));
    apply_template_ai_usage(local.dir, local.slug, manifest);
    apply_assembly_title_slots(local.dir, local.slug, manifest);
    json::Value analysis = TRY(read_template_json_file(analysis_path));
    return build_draft_template_editor_data(local.dir, std::move(manifest), std::move(analysis));
}

Result<DraftTemplateEditorData> pack_draft_template_home_files(std::string_view slug) {
    const auto local = TRY(resolve_local_video_template(slug));
    TRY(allow_template_home_files(local.dir));
    if (is_regular_file_at(local.dir / kAnalysisFileName)) return analyze_and_store(local);
    // A standard template keeps its package only: refilled as its import did.
    TRY(run_draft_template_analysis(local.dir, local.slug, PackageUse::refill));
    return load_draft_template_editor(slug);
}

Result<DraftTemplateEditorData> validate_draft_template_manifest(std::string_view slug,
                                                                 std::string_view manifest_json) {
    const auto local = TRY(resolve_local_video_template(slug));
    json::Value manifest = TRY(parse_manifest_text(manifest_json));
    auto validation = validate_template_manifest(local.dir, manifest, package_files_of(local));
    if (!slug_matches(manifest, local.slug)) {
        validation.errors.emplace_back(kSlugMismatch);
        validation.valid = false;
    }
    json::Value analysis = TRY(stored_analysis_or_empty(local.dir));
    return editor_data(local.dir, std::move(manifest), std::move(analysis), std::move(validation));
}

Result<DraftTemplateEditorData> save_draft_template_manifest(std::string_view slug, std::string_view manifest_json) {
    const auto local = TRY(resolve_local_video_template(slug));
    json::Value manifest = TRY(parse_manifest_text(manifest_json));
    if (!slug_matches(manifest, local.slug)) return fail(kSlugMismatch);
    TRY(check_template_configs_linkable(local.dir, local.slug));
    // An edit keeps the kind the analysis gave: a standard template keeps
    // its configuration's kind (and is generated as one) with the edits stored.
    const bool replica = template_is_replica(local.dir, local.slug);
    // A template whose documents were never stored (a standard one, opened
    // and edited) gets its analysis and package with the first save, so the
    // saved manifest is checked against the files it names and the folder
    // holds the whole pair afterwards.
    std::optional<json::Value> fresh_analysis;
    if (!is_regular_file_at(local.dir / kAnalysisFileName)) {
        fresh_analysis = TRY(run_draft_template_analysis(local.dir, local.slug, PackageUse::refill)).analysis;
    }
    const auto validation = validate_template_manifest(local.dir, manifest);
    if (!validation.errors.empty()) return fail("模板清单校验失败：" + join_texts(validation.errors, "；"));
    if (fresh_analysis) {
        TRY(save_template_manifest_and_analysis(local.dir, manifest, *fresh_analysis));
    } else {
        TRY(save_template_manifest_file(local.dir, manifest));
    }
    TRY(save_template_ai_usage(local.dir, local.slug, manifest));
    if (replica) TRY(link_template_configs_to_manifest(local.dir, local.slug));
    json::Value analysis = TRY(stored_analysis_or_empty(local.dir));
    return build_draft_template_editor_data(local.dir, std::move(manifest), std::move(analysis));
}

}  // namespace tarvo::draft_template
