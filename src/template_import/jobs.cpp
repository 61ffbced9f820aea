/*
 * Imports presets from folders and ZIP files, either as templates or as AI presets. Every exported
 * job runs through run_import_job, which lends it a work folder and refuses to start once an
 * earlier job has thrown. The two batch imports share one path: open_input turns an input into a
 * search root, search_input lists the presets under it, and each preset is then processed through
 * its own item folder. Two sets of canonical paths drop repeated inputs and presets. Failures of
 * single inputs or presets become entries in the returned list, so the ones after them still get
 * their turn.
 */
#include <unistd.h>

#include <atomic>
#include <set>

#include "app/clock.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"
#include "presets/preset_paths.h"
#include "template_import/preset_files.h"
#include "template_import/template_import.h"
#include "templates/template_folders.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAnInput = "请选择预设文件夹或 ZIP 文件。";
// A draft folder chosen by itself is no preset: the text says where it must sit.
constexpr const char* kNoPresetFound =
    "输入中没有找到预设：草稿文件夹须放在 preset_draft 中，内含 draft_content.json 或 draft_info.json。";

// Imports run side by side: each works in a folder of its own, and what two
// of them share is locked where it is written (a template's folder and its
// library's index, under their store locks). A process-wide lock here made
// every import wait for one whose packer child hung, even a video import
// that starts no child. A job that ends abnormally still stops every later
// import of the process: what it left half done is not trusted.
std::atomic<bool> g_import_lock_broken{false};

// Owns one work folder on disk: create() makes it and the destructor deletes it with everything
// inside. An object with an empty path owns nothing.
class ImportWorkDir {
public:
    static Result<ImportWorkDir> create() {
        // The folder name joins process id, time in microseconds and a sequence number, for
        // instance 412-1700000000000000-3. It has to be unique, because create_directories reports
        // no error for a folder that already exists, and two jobs would then share and delete the
        // same one.
        const auto now = unix_time_now().micros;
        const fs::path root = import_work_root();
        const fs::path path = root / (std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
                                      std::to_string(next_import_sequence()));
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) return fail("创建导入工作目录失败：" + os_error_text(ec));
        return ImportWorkDir(path);
    }
    // The source path is cleared explicitly, since a moved-from path has no guaranteed value. If
    // it kept its text, the destructor of the source would delete the folder the new owner is
    // using.
    ImportWorkDir(ImportWorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ImportWorkDir& operator=(ImportWorkDir&&) = delete;
    // Removal is best effort: an error lands in `ec` and is dropped, as a destructor has nobody to
    // report it to.
    ~ImportWorkDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    // Private, so outside callers get an object only from create(), after the folder exists.
    explicit ImportWorkDir(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Runs `job` in a fresh work folder, removed when it ends.
template <class T, class Job>
Result<T> run_import_job(Job&& job) {
    // Only an exception sets the flag; a job that returns a failure leaves it alone. Nothing
    // clears it, so the refusal lasts until the process ends.
    if (g_import_lock_broken) return fail("模板导入锁不可用。");
    try {
        // `work` lives until the job has returned, so a result must not refer to files under this
        // folder: they are gone when the caller sees it.
        auto work = TRY(ImportWorkDir::create());
        return job(work.path());
    } catch (...) {
        // Unwinding has already destroyed `work` here, so the folder is removed on this path too.
        // The exception goes on to the caller unchanged.
        g_import_lock_broken = true;
        throw;
    }
}

// For clearing up between presets. A failure can be ignored because the destructor of the work
// folder tries again at the end of the job.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Gives the absolute path with links and dot parts resolved, so different spellings of one place
// compare equal in the sets of seen paths. The path must exist, otherwise this fails.
Result<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return fail(os_error_text(ec));
    return out;
}

// Looks at the last extension only, in either case: "a.ZIP" passes, "a.zip.bak" does not. A file
// named just ".zip" has no extension by the rules of std::filesystem and is refused.
bool has_zip_extension(const fs::path& path) {
    const std::string ext = path.extension().native();
    return ext.size() == 4 && ascii_iequals(ext, ".zip");
}

// Leaves `ok` and `exists` at their defaults. `input` is the text to show as the source, while
// `path` supplies the name.
TemplateImportEntry failed_import_entry(const std::string& input, const fs::path& path, std::string message) {
    TemplateImportEntry entry;
    entry.source_path = input;
    entry.name = last_component_text(path);
    entry.message = std::move(message);
    return entry;
}

// The search root of one input, or the message of its failure.
Result<std::optional<fs::path>> open_input(const fs::path& input, std::size_t index, const fs::path& work,
                                           std::set<fs::path>& seen_inputs) {
    // Three outcomes: a failure with its message, an empty optional for an input already seen, or
    // the folder to search. Links are checked on the path as given, because canonical_path
    // resolves them and they could no longer be noticed afterwards.
    TRY(reject_links_on_path(input));
    const fs::path canonical = TRY(canonical_path(input));
    // The input is recorded before its kind is known. "/a/p" followed by "/a/./p" therefore yields
    // one search, and an unusable file listed twice yields one error entry, not two.
    if (!seen_inputs.insert(canonical).second) return std::optional<fs::path>{};
    const EntryInfo info = TRY(reject_link(input));
    // A folder is searched where it lies; nothing is copied into the work folder at this point.
    if (info.is_dir) return std::optional<fs::path>{canonical};
    if (!has_zip_extension(input)) return fail(kNotAnInput);
    // Unpacked into a folder named after the archive, inside the search root:
    // a package whose preset_draft lies at its root is then named by its
    // file, not by the work folder (every such package would be "zip-0" and
    // replace the one imported before).
    const fs::path root = work / ("zip-" + std::to_string(index));
    // For input 2 called "show.zip" the files go to zip-2/show while zip-2 is returned as the
    // root. The batch loops rebuild the "zip-" name to recognise an archive, so the naming must
    // stay the same in all three places.
    TRY(extract_preset_zip(input, root / input.stem()));
    return std::optional<fs::path>{root};
}

// Totals start afresh for each input. Finding nothing is turned into a failure, so the user gets
// an entry with a reason instead of an input that silently vanishes.
Result<std::vector<fs::path>> search_input(const fs::path& root) {
    std::vector<fs::path> presets;
    ImportTotals totals;
    TRY(find_presets_in_inputs(root, presets, totals, 0));
    if (presets.empty()) return fail(kNoPresetFound);
    return presets;
}

}  // namespace

// Common parent of the job folders. It need not exist beforehand: ImportWorkDir::create() makes
// missing parents along with its own folder.
fs::path import_work_root() { return app_data_dir() / data_root::kTemplateImportWork; }

// Handles a single known preset, so there is no search and no list of entries: a failure goes
// straight back as the Result. The context is passed on as given, without the `from_outside` mark
// that the batch import sets.
Result<LocalHotTemplateRecord> save_preset_as_template(const ImportContext& context, const std::string& preset_dir,
                                                       const std::optional<std::string>& template_name, bool is_hot,
                                                       bool replace_existing) {
    const fs::path preset = templates::given_path(preset_dir);
    return run_import_job<LocalHotTemplateRecord>([&](const fs::path& work) {
        return pack_preset_as_template(context, preset, work,
                                       {.is_hot = is_hot, .template_name = template_name, .may_replace = replace_existing});
    });
}

Result<std::vector<TemplateImportEntry>> import_local_templates_job(const ImportContext& context,
                                                                    const std::vector<std::string>& paths,
                                                                    const std::string& template_kind,
                                                                    const std::optional<std::string>& custom_dir,
                                                                    bool replace_existing) {
    // Any other text, including an empty one, counts as not hot.
    const bool is_hot = template_kind == "hot";
    // The context arrives const and is shared with the caller, so the mark is set on a copy.
    ImportContext outside = context;
    outside.from_outside = true;
    return run_import_job<std::vector<TemplateImportEntry>>([&](const fs::path& work) {
        std::vector<TemplateImportEntry> entries;
        // Both sets are needed: distinct inputs can still lead to the same preset, for instance a
        // folder and its parent.
        std::set<fs::path> seen_inputs;
        std::set<fs::path> seen_presets;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string& text = paths[i];
            const fs::path input = templates::given_path(text);
            auto root = open_input(input, i, work, seen_inputs);
            if (!root) {
                entries.push_back(failed_import_entry(text, input, std::move(root).error()));
                continue;
            }
            // An input seen before gets no entry of its own.
            if (!*root) continue;
            auto presets = search_input(**root);
            if (!presets) {
                entries.push_back(failed_import_entry(text, input, std::move(presets).error()));
                continue;
            }
            // open_input builds this very path for archive number i, so equality means the presets
            // were unpacked by this job, and inequality means they lie in the user's own folder.
            const bool folder_input = **root != work / ("zip-" + std::to_string(i));
            for (std::size_t j = 0; j < presets->size(); ++j) {
                const fs::path& preset = (*presets)[j];
                // For an archive the entry names the archive itself, as the unpacked path
                // disappears with the work folder.
                const std::string source = folder_input ? display_path(preset) : text;
                // One preset that cannot be resolved is reported on its own
                // entry; the presets after it still import.
                auto canonical = canonical_path(preset);
                if (!canonical) {
                    entries.push_back(failed_import_entry(source, preset, std::move(canonical).error()));
                    continue;
                }
                // Repeats are skipped before the limit is checked, so they never use it up.
                if (!seen_presets.insert(*canonical).second) continue;
                // The insert came first, so with a limit of 3 the fourth distinct preset trips
                // this. The break leaves only the presets of the current input; the outer loop
                // goes on.
                if (seen_presets.size() > kMaxPresetsPerImport) {
                    entries.push_back(failed_import_entry(text, input, kTooManyPresets));
                    break;
                }
                // Both indexes are in the name, so presets with equal folder names from different
                // inputs stay apart: input 1, preset 0 uses item-1-0.
                const fs::path item = work / ("item-" + std::to_string(i) + "-" + std::to_string(j));
                auto record = pack_preset_as_template(outside, preset, item,
                                                      {.is_hot = is_hot,
                                                       .custom_dir = custom_dir,
                                                       .extracted_root = folder_input ? fs::path() : **root,
                                                       .may_replace = replace_existing});
                TemplateImportEntry entry;
                entry.source_path = source;
                if (record) {
                    // Name and warnings are copied out before the record is moved into the entry
                    // below; the order matters.
                    entry.name = record->name;
                    entry.ok = true;
                    entry.message = "导入成功";
                    entry.warnings = record->import_warnings;
                    entry.template_record = std::move(*record);
                } else {
                    entry.name = last_component_text(preset);
                    entry.message = std::move(record).error();
                    // `exists` is recognised by comparing the error with the text built for an
                    // already existing template. The message must therefore arrive here unaltered:
                    // adding a prefix to it would leave the flag false. With replace_existing set,
                    // the flag stays false.
                    const auto folder_name = validate_folder_name(preset.filename().native(), "模板");
                    entry.exists = !replace_existing && folder_name &&
                                   entry.message == existing_template_text(*folder_name);
                }
                entries.push_back(std::move(entry));
                // Cleared after each preset, so disk use does not grow with the length of the
                // batch.
                remove_quietly(item);
            }
        }
        return Result<std::vector<TemplateImportEntry>>(std::move(entries));
    });
}

Result<std::vector<KeySubtitleImportEntry>> import_local_ai_presets_job(const ImportContext& context,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::optional<std::string>& custom_dir) {
    // The inner function reports its failures inside the entries, so this Result fails only when
    // the job cannot start.
    return run_import_job<std::vector<KeySubtitleImportEntry>>([&](const fs::path& work) {
        return Result<std::vector<KeySubtitleImportEntry>>(
            import_key_subtitle_presets(context, paths, custom_dir, work, presets::ai_preset_dir()));
    });
}

// Takes the work folder and the target library as parameters and does not go through
// run_import_job itself; whoever calls it owns `work` and its removal.
std::vector<KeySubtitleImportEntry> import_key_subtitle_presets(const ImportContext& context,
                                                                const std::vector<std::string>& paths,
                                                                const std::optional<std::string>& custom_dir,
                                                                const fs::path& work, const fs::path& ai_preset_dir) {
    std::vector<KeySubtitleImportEntry> entries;
    std::set<fs::path> seen_inputs;
    std::set<fs::path> seen_presets;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& text = paths[i];
        const fs::path input = templates::given_path(text);
        const auto input_failure = [&](std::string message) {
            KeySubtitleImportEntry entry;
            entry.source_path = text;
            entry.folder_name = last_component_text(input);
            entry.name = entry.folder_name;
            entry.message = std::move(message);
            entries.push_back(std::move(entry));
        };
        auto root = open_input(input, i, work, seen_inputs);
        if (!root) {
            input_failure(std::move(root).error());
            continue;
        }
        if (!*root) continue;
        auto presets = search_input(**root);
        if (!presets) {
            input_failure(std::move(presets).error());
            continue;
        }
        const bool folder_input = **root != work / ("zip-" + std::to_string(i));
        for (std::size_t j = 0; j < presets->size(); ++j) {
            const fs::path& preset = (*presets)[j];
            const fs::path item = work / ("item-" + std::to_string(i) + "-" + std::to_string(j));
            KeySubtitleImportEntry entry;
            entry.source_path = folder_input ? display_path(preset) : text;
            entry.folder_name = last_component_text(preset);
            entry.name = entry.folder_name;
            // Moves the entry away, so each call must be followed by leaving this round of the
            // loop.
            const auto fail_preset = [&](std::string message) {
                entry.message = std::move(message);
                entries.push_back(std::move(entry));
                remove_quietly(item);
            };
            auto canonical = canonical_path(preset);
            if (!canonical) {
                fail_preset("读取预设目录失败：" + canonical.error());
                continue;
            }
            if (!seen_presets.insert(*canonical).second) continue;
            // Unlike the template import, reaching the limit ends the whole batch here; entries
            // gathered so far are returned.
            if (seen_presets.size() > kMaxPresetsPerImport) {
                fail_preset(kTooManyPresets);
                return entries;
            }
            // Wrapped in a lambda called at once, so that an early exit by TRY ends only this
            // preset and reaches the single failure branch below.
            auto prepared = [&]() -> Result<std::pair<fs::path, std::vector<std::string>>> {
                TRY(reject_links_on_path(preset));
                const std::string raw = preset.filename().native();
                if (!is_valid_utf8(raw)) return fail("预设名称无效。");
                const std::string folder_name = TRY(validate_folder_name(raw, "重点字幕预设"));
                TRY(check_safe_relative_path(folder_name));
                // The copy keeps the folder's own name, which is read back from copy_root later as
                // the fallback display name.
                const fs::path copy_root = item / "preset" / raw;
                // What comes from the job's own extraction is linked; the
                // copy into the AI presets below copies it once.
                const fs::path extracted = folder_input ? fs::path() : **root;
                const TreeFiles files = files_from(preset, extracted);
                ImportTotals totals;
                TRY(copy_preset_tree_checked(preset, copy_root, totals, 0, files));
                // Comes before the document is read, so the parsed JSON reflects whatever this
                // step leaves on disk.
                TRY(complete_preset_timeline(copy_root));
                PresetDocuments documents;
                // The parsed document is stored under its path and handed to the audio and
                // material steps below, which thus work on the same object.
                documents[copy_root / "preset_draft" / "draft_content.json"].document =
                    TRY(read_preset_json_checked(copy_root));
                TRY(copy_preset_side_files(preset, copy_root, totals, files));
                std::vector<std::string> warnings = TRY(remove_official_audio_cache(preset, copy_root, &documents));
                const auto resource_root = find_preset_resource_root(preset, custom_dir);
                if (resource_root) TRY(reject_links_on_path(*resource_root));
                const auto more =
                    TRY(copy_preset_materials(copy_root, resource_root, totals, files_from(resource_root, extracted),
                                              &documents));
                // Appends in order and drops repeats: [a, b] followed by [b, c] gives [a, b, c].
                for (const auto& w : more) {
                    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
                }
                return std::pair{copy_root, warnings};
            }();
            if (!prepared) {
                fail_preset(std::move(prepared).error());
                continue;
            }
            const auto& [copy_root, warnings] = *prepared;
            const std::string raw = copy_root.filename().native();
            // Dereferenced without a check because the same name already passed this validation
            // while the copy was prepared.
            const std::string folder_name = *validate_folder_name(raw, "重点字幕预设");
            std::string display_name = raw;
            const json::Value manifest = context.neighbours.read_preset_manifest(copy_root, raw);
            // A manifest name is used only if it is a non-blank string; with folder "p1" and a
            // name of spaces, "p1" stays.
            if (const auto* n = manifest.is_object() ? manifest.as_object().if_contains("name") : nullptr;
                n && n->is_string() && !is_blank(n->get_string())) {
                display_name = std::string(n->get_string());
            }
            // Must precede the copy into the library. Once prepared, the replacement is settled
            // below by restoring it on failure or finishing it on success.
            auto replacement = prepare_library_replacement(ai_preset_dir, folder_name, std::nullopt);
            if (!replacement) {
                fail_preset(std::move(replacement).error());
                continue;
            }
            // Declared outside the lambda because the entry still needs it after the lambda has
            // returned the installed object.
            json::Value analysis;
            auto installed = [&]() -> Result<json::Value> {
                json::Value object =
                    TRY(context.neighbours.copy_preset_into_ai_presets(display_path(copy_root), display_name, ai_preset_dir));
                const auto* path = object.is_object() ? object.as_object().if_contains("preset_path") : nullptr;
                if (path == nullptr || !path->is_string()) return fail("重点字幕预设缓存路径无效。");
                const fs::path installed_dir(std::string(path->get_string()));
                // Only the success of the read counts here. The installed copy is checked, not the
                // work copy, so a bad copy leads to the restore below.
                TRY(read_preset_json_checked(installed_dir));
                analysis = TRY(context.neighbours.analyze_ai_preset_from_dir(installed_dir, display_name));
                const auto* count = analysis.is_object() ? analysis.as_object().if_contains("slot_count") : nullptr;
                const auto* limits = analysis.is_object() ? analysis.as_object().if_contains("slot_max_chars") : nullptr;
                // A JSON integer may be held as signed or unsigned, so both are tested. A count of
                // 3 passes; 0, -1 and 3.0 do not.
                const bool usable_count = count && ((count->is_uint64() && count->get_uint64() > 0) ||
                                                    (count->is_int64() && count->get_int64() > 0));
                if (!usable_count || !limits || !limits->is_array() || limits->as_array().empty()) {
                    return fail("该预设没有可用的文字槽和字数限制，无法作为重点字幕导入。");
                }
                return object;
            }();
            if (!installed) {
                // The user sees the text returned by the restore step, which receives the install
                // error.
                fail_preset(restore_library_replacement(*replacement, installed.error()));
                continue;
            }
            // Reached only after the installed preset was read and analysed with usable slots;
            // finishing earlier would leave the failure branch nothing to restore from.
            finish_library_replacement(*replacement);
            const auto member = [&](std::string_view key) -> std::optional<std::string> {
                const auto* v = installed->is_object() ? installed->as_object().if_contains(key) : nullptr;
                if (v && v->is_string()) return std::string(v->get_string());
                return std::nullopt;
            };
            entry.ok = true;
            entry.message = "导入成功";
            // The fallback is the folder name, not display_name. A missing or non-string path
            // member simply leaves its field empty.
            entry.name = member("name").value_or(entry.folder_name);
            entry.preset_path = member("preset_path");
            entry.cover_path = member("cover_path");
            entry.preview_path = member("preview_path");
            entry.analysis = std::move(analysis);
            entry.warnings = warnings;
            entries.push_back(std::move(entry));
            remove_quietly(item);
        }
    }
    return entries;
}

}  // namespace tarvo::template_import
