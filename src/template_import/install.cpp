#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include "app/fs.h"
#include "app/json_members.h"
#include "app/json_walk.h"
#include "app/paths.h"
#include "app/text.h"
#include "presets/preset_paths.h"
#include "runtime/ffmpeg_runtime.h"
#include "templates/index_store.h"
#include "templates/video_template_import.h"
#include "template_import/preset_files.h"
#include "template_import/template_import.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

std::mutex g_fault_mutex;
std::optional<std::string> g_report_fault;
std::function<void(std::string_view)> g_step_hook;

void reach_step(std::string_view step) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_fault_mutex);
        hook = g_step_hook;
    }
    if (hook) hook(step);
}

// Undoes what dead installations of `target` left; the caller holds its lock.
void recover_interrupted_installs_of(const fs::path& target);

std::vector<std::string> without_repeats(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

Status rewrite_config_file(const fs::path& file, std::string_view old_prefix, std::string_view new_prefix) {
    const std::string text = TRY(read_file(file));
    auto document = json::parse(text);
    if (!document) return fail(std::move(document).error());
    json::rewrite_path_prefix(*document, old_prefix, new_prefix);
    if (document->is_object() && document->as_object().contains("source_preset_dir")) {
        document->as_object()["source_preset_dir"] = std::string(new_prefix);
    }
    return write_file_atomic(file, json::write_pretty(*document));
}

Status write_import_report(const fs::path& folder, const LocalHotTemplateRecord& record) {
    json::Object report;
    report["imported_at"] = record.updated_at;
    report["template_slug"] = record.slug;
    report["warnings"] = json::text_array(record.import_warnings);
    {
        std::lock_guard lock(g_fault_mutex);
        if (g_report_fault) return fail("写入导入报告失败：" + *g_report_fault);
    }
    auto written = write_file_atomic(folder / "import-report.json", json::write_pretty(report));
    if (!written) return fail("写入导入报告失败：" + written.error());
    return {};
}

// The template library's analysis of a replica refills the package in the
// library's copy of the preset, the copy the import's own takes the place of:
// the package comes along, in place of any the preset brought. A standard
// template keeps what its preset holds.
Status carry_over_package(const fs::path& library_copy, const fs::path& copy_root) {
    const fs::path package = library_copy / "Resources" / "_ai_package";
    if (!exists_no_follow(package)) return {};
    const fs::path kept = copy_root / "Resources" / "_ai_package";
    std::error_code ec;
    if (exists_no_follow(kept)) fs::remove_all(kept, ec);
    if (!ec) fs::create_directories(kept.parent_path(), ec);
    if (!ec) fs::rename(package, kept, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

// The import's part of the template, done in the library's staging folder:
// its copy of the preset in place of the library's, the paths that named the
// copy in the work folder rewritten to name it in the template, and the
// report. Its documents are flushed with the library's, once, before the
// folder takes the template's place; the record it leaves is the one indexed.
Status finish_in_staging(const fs::path& staged, LocalHotTemplateRecord& record,
                         const std::vector<std::string>& warnings, const fs::path& copy_root, bool is_hot) {
    // The template library names what its analysis would not pack; those
    // notes follow the import's own.
    std::vector<std::string> merged = warnings;
    for (std::string& note : record.import_warnings) {
        if (std::find(merged.begin(), merged.end(), note) == merged.end()) merged.push_back(std::move(note));
    }
    record.import_warnings = std::move(merged);
    const fs::path config_file(record.template_config_file);
    const fs::path folder = config_file.parent_path();
    if (folder.empty() || folder == config_file) return fail("模板路径无效。");
    // The template library keeps its own copy of the preset under the same
    // name; the packed copy takes its place. The copy root is the job's own
    // and nothing reads it after this, so it moves there (checked as a copy
    // would be) rather than being copied once more.
    const fs::path library_copy = staged / record.slug;
    if (record.template_kind == "replica") TRY(carry_over_package(library_copy, copy_root));
    if (exists_no_follow(library_copy)) {
        std::error_code ec;
        fs::remove_all(library_copy, ec);
        if (ec) return fail(os_error_text(ec));
    }
    ImportTotals totals;
    TRY(move_preset_tree_checked(copy_root, library_copy, totals));
    reach_step("copied");
    const std::string old_prefix = display_path(copy_root);
    const std::string new_prefix = display_path(folder / record.slug);
    // A video template's configurations name the copy's new place already.
    if (is_hot) {
        for (const std::string suffix : {".template.json", ".assembly.json"}) {
            TRY(rewrite_config_file(staged / (record.slug + suffix), old_prefix, new_prefix));
        }
    }
    record.template_dir = display_path(folder);
    for (auto* url : {&record.cover_url, &record.preview_url}) {
        if (*url && url->value().starts_with(old_prefix)) *url = new_prefix + url->value().substr(old_prefix.size());
    }
    json::rewrite_path_prefix(record.template_config, old_prefix, new_prefix);
    TRY(write_import_report(staged, record));
    reach_step("reported");
    return {};
}

// The template library builds the folder and stores the record; the import's
// part goes into the same staging folder (finish_in_staging), so the folder
// is flushed once and the index written once. A kill at any step is undone
// from the journal.
Result<LocalHotTemplateRecord> install_steps(const ImportContext& context, const std::vector<std::string>& warnings,
                                             const std::optional<std::string>& template_name, bool is_hot,
                                             const fs::path& copy_root, std::optional<json::Value>* draft,
                                             templates::BegunVideoTemplateAnalysis* analysed) {
    const auto finish = [&](const fs::path& staged, LocalHotTemplateRecord& record) {
        return finish_in_staging(staged, record, warnings, copy_root, is_hot);
    };
    LocalHotTemplateRecord record = TRY(context.neighbours.import_preset_as_local_template(
        context.app, is_hot, context.from_outside, display_path(copy_root), template_name, finish, draft, analysed));
    reach_step("placed");
    reach_step("indexed");
    return record;
}

}  // namespace

json::Object TemplateImportEntry::to_json() const {
    json::Object out;
    out["source_path"] = source_path;
    out["name"] = name;
    out["ok"] = ok;
    out["message"] = message;
    out["warnings"] = json::text_array(warnings);
    if (template_record) out["template"] = template_record->to_json();
    if (exists) out["exists"] = true;
    return out;
}

std::string existing_template_text(const std::string& folder_name) {
    return "模板库中已有同名模板：" + folder_name + "。导入会替换它，请确认后再导入。";
}

json::Object KeySubtitleImportEntry::to_json() const {
    json::Object out;
    out["source_path"] = source_path;
    out["name"] = name;
    out["folder_name"] = folder_name;
    out["ok"] = ok;
    out["message"] = message;
    out["warnings"] = json::text_array(warnings);
    if (preset_path) out["preset_path"] = *preset_path;
    if (cover_path) out["cover_path"] = *cover_path;
    if (preview_path) out["preview_path"] = *preview_path;
    if (analysis) out["analysis"] = *analysis;
    return out;
}

namespace {

std::string library_text(std::optional<templates::LocalLibrary> library) {
    if (!library) return "";
    return *library == templates::LocalLibrary::hot ? "hot" : "video";
}

std::optional<templates::LocalLibrary> library_from_text(std::string_view text) {
    if (text == "hot") return templates::LocalLibrary::hot;
    if (text == "video") return templates::LocalLibrary::video;
    return std::nullopt;
}

// The folder's record in its library's index goes back to what it was
// before the installation (or away, when there was none); every other
// record stays as the other writers left it.
Status put_back_record(templates::LocalLibrary library, const std::string& slug,
                       const std::optional<LocalHotTemplateRecord>& previous) {
    return templates::update_local_template_index(library, [&](templates::LocalHotTemplateIndex& index) -> Result<bool> {
        const auto before = index.templates.size();
        std::erase_if(index.templates, [&](const auto& r) { return r.slug == slug; });
        if (!previous && index.templates.size() == before) return false;
        if (previous) index.templates.push_back(*previous);
        templates::sort_by_updated_at(index.templates);
        return true;
    });
}

// Undoes one installation: the previous folder back in place of whatever
// the installation put there, or, for a first installation, that folder
// removed; then the index record. Gives the problems met.
std::vector<std::string> roll_back(const fs::path& target, const fs::path& backup, bool had_previous,
                                   std::optional<templates::LocalLibrary> library,
                                   const std::optional<LocalHotTemplateRecord>& previous_record) {
    std::vector<std::string> problems;
    std::error_code ec;
    if (!backup.empty() && exists_no_follow(backup)) {
        if (auto back = replace_dir(backup, target); !back) problems.push_back(back.error());
    } else if (!had_previous && exists_no_follow(target)) {
        fs::remove_all(target, ec);
        if (ec) problems.push_back(os_error_text(ec));
    }
    if (library) {
        if (auto put = put_back_record(*library, target.filename().string(), previous_record); !put) {
            problems.push_back(put.error());
        }
    }
    return problems;
}

}  // namespace

Result<LibraryReplacement> prepare_library_replacement(const fs::path& library, const std::string& folder_name,
                                                       std::optional<templates::LocalLibrary> indexed_by,
                                                       bool may_replace) {
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return fail(os_error_text(ec));
    TRY(reject_links_on_path(library));
    LibraryReplacement replacement;
    replacement.target = library / folder_name;
    replacement.library = indexed_by;
    auto lock = StoreLock::acquire(presets::folder_fill_lock_document(replacement.target));
    if (!lock) return fail("备份已有模板失败：" + lock.error());
    replacement.lock.emplace(std::move(*lock), replacement.target);
    // An installation of this name that died half-way is undone first, so
    // this one starts from the state the user last saw.
    recover_interrupted_installs_of(replacement.target);
    if (indexed_by) {
        const auto index = templates::load_local_template_index(*indexed_by);
        if (const auto* earlier = templates::find_local_template_by_slug(index.templates, folder_name)) {
            replacement.previous_record = *earlier;
        }
    }
    const bool had_previous = exists_no_follow(replacement.target);
    if (!may_replace && (had_previous || replacement.previous_record)) return fail(existing_template_text(folder_name));
    if (had_previous) TRY(reject_links_on_path(replacement.target));
    replacement.backup = unique_sibling_path(replacement.target, "replaced");
    replacement.journal = unique_sibling_path(replacement.target, "journal");
    json::Object journal;
    journal["backup"] = replacement.backup.filename().string();
    journal["library"] = library_text(indexed_by);
    journal["previous"] = had_previous;
    journal["record"] = replacement.previous_record ? json::Value(replacement.previous_record->to_json()) : json::Value(nullptr);
    if (auto written = write_file_atomic(replacement.journal, json::write_pretty(journal), {.mode = 0600}); !written) {
        return fail("备份已有模板失败：" + written.error());
    }
    if (had_previous) {
        fs::rename(replacement.target, replacement.backup, ec);
        if (ec) {
            ::unlink(replacement.journal.c_str());
            return fail("备份已有模板失败：" + os_error_text(ec));
        }
        replacement.backup_made = true;
        reach_step("moved aside");
    }
    return replacement;
}

void finish_library_replacement(const LibraryReplacement& replacement) {
    ::unlink(replacement.journal.c_str());
    if (!replacement.backup_made) return;
    std::error_code ec;
    fs::remove_all(replacement.backup, ec);
}

std::string restore_library_replacement(const LibraryReplacement& replacement, const std::string& error) {
    const auto problems = roll_back(replacement.target, replacement.backup_made ? replacement.backup : fs::path(),
                                    replacement.backup_made, replacement.library, replacement.previous_record);
    // With the journal kept, a later recovery tries again what failed now.
    if (problems.empty()) ::unlink(replacement.journal.c_str());
    if (problems.empty()) return error;
    return error + "；恢复原模板失败：" + join_texts(problems, "；");
}


Result<LocalHotTemplateRecord> install_packed_template(const ImportContext& context, const fs::path& library,
                                                       const std::string& folder_name,
                                                       const std::vector<std::string>& warnings,
                                                       const fs::path& copy_root,
                                                       const PresetTemplateOptions& options,
                                                       std::optional<json::Value>* draft,
                                                       templates::BegunVideoTemplateAnalysis* analysed) {
    const LibraryReplacement replacement = TRY(prepare_library_replacement(
        library, folder_name, options.is_hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video,
        options.may_replace));
    auto record = install_steps(context, warnings, options.template_name, options.is_hot, copy_root, draft, analysed);
    if (!record) return fail(restore_library_replacement(replacement, record.error()));
    finish_library_replacement(replacement);
    return record;
}

Result<LocalHotTemplateRecord> pack_preset_as_template(const ImportContext& context, const fs::path& preset_dir,
                                                       const fs::path& work_dir, const PresetTemplateOptions& options) {
    TRY(reject_links_on_path(preset_dir));
    const std::string raw = preset_dir.filename().native();
    if (raw.empty() || !is_valid_utf8(raw)) return fail("预设名称无效。");
    const std::string folder_name = TRY(validate_folder_name(raw, "模板"));
    TRY(check_safe_relative_path(folder_name));
    const fs::path library =
        templates::local_library_dir(options.is_hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video);
    // Told before the copy and the packer run; the installation asks again
    // under the folder's lock.
    if (!options.may_replace && exists_no_follow(library / folder_name)) {
        return fail(existing_template_text(folder_name));
    }
    const fs::path copy_root = work_dir / "preset" / raw;
    const TreeFiles preset_files = files_from(preset_dir, options.extracted_root);
    ImportTotals totals;
    TRY(copy_preset_tree_checked(preset_dir, copy_root, totals, 0, preset_files));
    TRY(complete_preset_timeline(copy_root));
    // The main draft is read once for the check and the steps after it.
    PresetDocuments documents;
    documents[copy_root / "preset_draft" / "draft_content.json"].document = TRY(read_preset_json_checked(copy_root));
    TRY(copy_preset_side_files(preset_dir, copy_root, totals, preset_files));
    std::vector<std::string> warnings = TRY(remove_official_audio_cache(preset_dir, copy_root, &documents));
    const auto resource_root = find_preset_resource_root(preset_dir, options.custom_dir);
    if (resource_root) TRY(reject_links_on_path(*resource_root));
    // A video template's draft stands as it will be installed from here: its
    // analysis reads it on this thread while the copy of the materials, which
    // only reads it too, runs beside.
    std::future<templates::BegunVideoTemplateAnalysis> begun;
    if (const auto main = documents.find(copy_root / "preset_draft" / "draft_content.json");
        !options.is_hot && main != documents.end() && main->second.document && main->second.document->is_object()) {
        begun = templates::begin_video_template_analysis(display_path(copy_root), options.template_name,
                                                         *main->second.document);
    }
    if (options.is_hot) {
        const auto tool = [](std::string_view name) -> json::Value {
            const auto found = runtime::find_ffmpeg_tools(name);
            return found ? json::Value(display_path(*found)) : json::Value(nullptr);
        };
        json::Object request;
        request["ffmpeg"] = tool("ffmpeg");
        request["ffprobe"] = tool("ffprobe");
        request["output_dir"] = display_path(work_dir / "preset" / "_packed");
        request["preset_draft"] = display_path(copy_root);
        request["resource_root"] = display_path(resource_root ? *resource_root : copy_root / "Resources");
        const fs::path request_file = work_dir / "pack-request.json";
        TRY(write_file_atomic(request_file, json::write_compact(request)));
        const json::Value result = TRY(context.neighbours.run_preset_packer(context.app, request_file));
        const json::Value* inner = result.is_object() ? result.as_object().if_contains("result") : nullptr;
        const json::Value* list = inner && inner->is_object() ? inner->as_object().if_contains("warnings") : nullptr;
        if (list && list->is_array()) {
            for (const auto& item : list->as_array()) {
                if (item.is_string()) warnings.emplace_back(item.get_string());
            }
        }
    }
    // The packer may have written the draft again.
    if (options.is_hot) {
        documents.clear();
        TRY(read_preset_json_checked(copy_root));
    }
    // What the draft names below the shared Resources (the fonts of its
    // texts; media the packer gathered already stand in the copy) comes
    // along for either kind.
    // Declared after the documents: a return before its end waits for it.
    auto copying = std::async(std::launch::async, [&] {
        return copy_preset_materials(copy_root, resource_root, totals, files_from(resource_root, options.extracted_root),
                                     &documents);
    });
    // The main draft, as it stands in the copy now, goes on to the template's
    // analysis; the other documents go here. Declared before the analysis,
    // which may still read it: it waits for that before it goes.
    std::optional<json::Value> draft;
    std::optional<templates::BegunVideoTemplateAnalysis> analysed;
    if (begun.valid()) analysed = begun.get();
    const auto more = TRY(copying.get());
    warnings.insert(warnings.end(), more.begin(), more.end());
    if (const auto main = documents.find(copy_root / "preset_draft" / "draft_content.json");
        main != documents.end() && main->second.document && main->second.document->is_object()) {
        draft = std::move(main->second.document);
    }
    documents.clear();
    return install_packed_template(context, library, folder_name, without_repeats(warnings), copy_root, options,
                                   &draft, analysed ? &*analysed : nullptr);
}

namespace {

// ".<name>.journal-<pid>-<n>-<random>" → <name>.
std::optional<std::string> journal_target_name(const std::string& entry) {
    if (entry.size() < 2 || entry.front() != '.') return std::nullopt;
    const auto at = entry.rfind(".journal-");
    if (at == std::string::npos || at <= 1) return std::nullopt;
    return entry.substr(1, at - 1);
}

bool process_gone(const std::string& work_name) {
    const auto dash = work_name.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9) return false;
    for (std::size_t k = 0; k < dash; ++k) {
        if (work_name[k] < '0' || work_name[k] > '9') return false;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(work_name.substr(0, dash)));
    return pid != ::getpid() && !process_running(pid);
}

// Called with the target's lock held: every journal of the target belongs to
// an installer that no longer runs.
void recover_interrupted_installs_of(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".journal-";
    for (const auto& entry : list_dir_sorted(target.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || journal_target_name(name) != target.filename().string()) continue;
        const auto journal = read_json_file(entry.path());
        const json::Object* object = journal ? journal->if_object() : nullptr;
        if (object == nullptr) {
            // A journal cut short by the kill: the rename that follows it never ran.
            ::unlink(entry.path().c_str());
            continue;
        }
        const std::string backup_name = json::trimmed_member_or_empty(*journal, "backup");
        const fs::path backup = backup_name.empty() || backup_name.find('/') != std::string::npos
                                    ? fs::path()
                                    : target.parent_path() / backup_name;
        const auto* previous = object->if_contains("previous");
        const bool had_previous = previous == nullptr || !previous->is_bool() || previous->get_bool();
        std::optional<LocalHotTemplateRecord> record;
        if (const auto* r = object->if_contains("record"); r != nullptr && r->is_object()) {
            if (auto parsed = templates::local_template_record_from_json(*r)) record = std::move(*parsed);
        }
        const auto problems =
            roll_back(target, backup, had_previous, library_from_text(json::trimmed_member_or_empty(*journal, "library")), record);
        if (problems.empty()) {
            ::unlink(entry.path().c_str());
        } else {
            std::fprintf(stderr, "恢复中断的模板安装失败：%s（%s）\n", display_path(target).c_str(),
                         join_texts(problems, "；").c_str());
        }
    }
    remove_leftover_siblings(target);
}

// The pid of ".import-backup-<pid>-<n>", the name the earlier form of the
// import moved a previous folder aside under.
std::optional<pid_t> legacy_backup_owner(const std::string& name) {
    constexpr std::string_view kPrefix = ".import-backup-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const std::string rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9 || dash + 1 == rest.size()) return std::nullopt;
    if (rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Which folder a set-aside folder was: the template whose "<slug>.template.json"
// it holds, or the preset whose only top-level "<name>.json" stands beside its
// preset_draft.
std::optional<std::string> legacy_folder_name(const fs::path& folder) {
    std::vector<std::string> manifests;
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string name = entry.path().filename().string();
        if (!is_regular_file_at(entry.path())) continue;
        if (name.ends_with(".template.json") && name.size() > 14) return name.substr(0, name.size() - 14);
        if (name.ends_with(".json") && name.size() > 5 && !name.ends_with(".assembly.json")) {
            manifests.push_back(name.substr(0, name.size() - 5));
        }
    }
    if (manifests.size() == 1 && is_dir_at(folder / "preset_draft")) return manifests.front();
    return std::nullopt;
}

// A previous folder the earlier import left aside when it was killed comes
// back while nothing took its place; one whose place is taken is left, and
// said so, since nothing tells which of the two is whole.
void recover_legacy_backups(const fs::path& library) {
    for (const auto& entry : list_dir_sorted(library)) {
        const auto owner = legacy_backup_owner(entry.path().filename().string());
        if (!owner || *owner == ::getpid() || process_running(*owner)) continue;
        const auto name = legacy_folder_name(entry.path());
        if (!name || validate_folder_name(*name, "模板") != *name) continue;
        const fs::path target = library / *name;
        auto lock = StoreLock::try_acquire(presets::folder_fill_lock_document(target));
        if (!lock || !lock->has_value()) continue;
        if (!exists_no_follow(target) &&
            ::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            continue;
        }
        std::fprintf(stderr, "发现中断安装留下的旧模板备份，原位置已有模板，未作改动：%s\n",
                     display_path(entry.path()).c_str());
    }
}

}  // namespace

void recover_interrupted_installs() {
    for (const fs::path& library : {templates::local_library_dir(templates::LocalLibrary::hot),
                                    templates::local_library_dir(templates::LocalLibrary::video),
                                    presets::ai_preset_dir()}) {
        std::vector<std::string> targets;
        for (const auto& entry : list_dir_sorted(library)) {
            const auto name = journal_target_name(entry.path().filename().string());
            if (name && std::find(targets.begin(), targets.end(), *name) == targets.end()) targets.push_back(*name);
        }
        for (const auto& name : targets) {
            const fs::path target = library / name;
            auto lock = StoreLock::try_acquire(presets::folder_fill_lock_document(target));
            if (!lock || !lock->has_value()) continue;  // its installer still runs
            recover_interrupted_installs_of(target);
        }
        recover_legacy_backups(library);
    }
    for (const auto& entry : list_dir_sorted(import_work_root())) {
        if (!process_gone(entry.path().filename().string())) continue;
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }
}

namespace detail {
void set_install_step_hook(std::function<void(std::string_view step)> hook) {
    std::lock_guard lock(g_fault_mutex);
    g_step_hook = std::move(hook);
}

void set_import_report_fault(std::string message) {
    std::lock_guard lock(g_fault_mutex);
    g_report_fault = std::move(message);
}
void clear_import_report_fault() {
    std::lock_guard lock(g_fault_mutex);
    g_report_fault.reset();
}
}  // namespace detail

}  // namespace tarvo::template_import
