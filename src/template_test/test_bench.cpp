/*
 * Runs one template, given as a zip or as an unpacked folder, through a full trial generation and
 * reports how it went. A run checks its arguments, analyses the template into a config, builds a
 * plan from test material, and hands the paths of both JSON files to the Python core runner. Its
 * state lives on disk in a test folder of its own, and a marker file there stands for as long as
 * the run is unfinished. After the runner returns, the unpacked copy of a zip moves into the
 * generated draft, and the paths already written are changed to match before the report is saved.
 * Start-up recovery uses the marker to tell abandoned folders from finished ones.
 */
#include "template_test/test_bench.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/clock.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/json_walk.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/zip_extract.h"
#include "presets/import.h"
#include "presets/package_limits.h"
#include "runtime/agent_kit.h"
#include "template_test/packing.h"
#include "template_test/share.h"
#include "template_test/test_inputs.h"
#include "template_test/test_texts.h"
#include "templates/hot_template_analysis.h"
#include "templates/library_paths.h"
#include "templates/video_template_analysis.h"

namespace tarvo::template_test {

namespace fs = std::filesystem;

namespace {

// Takes off every leading and trailing `c`, not just one pair, so `""a""` becomes `a` and a text
// made only of `c` becomes empty. Occurrences inside the text stay.
std::string strip_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return std::string(text);
}

// Trimmed, then without surrounding double quotes.
fs::path unquoted_path(std::string_view text) { return strip_char(trim_unicode(text), '"'); }

// A missing key, a value of another type or a config that is no object all give the same shared
// empty array, so callers loop or take the size without checks. Otherwise the reference points
// into `config`, which must outlive it.
const json::Array& array_member(const json::Value& config, std::string_view key) {
    static const json::Array kEmpty;
    const auto* object = config.if_object();
    if (object == nullptr) return kEmpty;
    const auto* member = object->if_contains(key);
    return member != nullptr && member->is_array() ? member->get_array() : kEmpty;
}

// The time in microseconds keeps the drafts of repeated tests of one template apart.
std::string draft_name(std::string_view slug) { return "tarvo_test_" + std::string(slug) + "_" + unix_micros_text(); }

bool draft_file_in(const fs::path& dir) { return fs::is_regular_file(dir / "preset_draft" / "draft_content.json"); }

// The folder holding preset_draft: the given one, or the copy inside a
// template folder of the library (<template>/<slug>), by the one rule every
// generation road uses.
std::optional<fs::path> preset_folder_in(const fs::path& dir) {
    // The search may settle on a draft folder of another name, so the name and the content file
    // are both checked here. The parent is returned because `draft_file_in` and its callers add
    // `preset_draft` themselves.
    const auto draft_dir = templates::find_template_draft_dir(dir);
    if (!draft_dir || draft_dir->filename() != "preset_draft" || !draft_file_in(draft_dir->parent_path())) {
        return std::nullopt;
    }
    return draft_dir->parent_path();
}

json::Object check(std::string_view name, bool ok, std::string_view message) {
    json::Object c;
    c["message"] = message;
    c["name"] = name;
    c["ok"] = ok;
    return c;
}

}  // namespace

fs::path template_tests_dir() { return app_data_dir() / data_root::kTemplateTests; }
fs::path template_test_reports_dir() { return template_tests_dir() / "reports"; }

std::string unix_micros_text() { return std::to_string(unix_time_now().micros); }

// Trims first, then strips double quotes, then single ones. A missing text gives an empty path,
// which the caller reads as an argument not filled in.
fs::path clean_path_argument(const std::optional<std::string>& text) {
    if (!text) return {};
    return strip_char(strip_char(trim_unicode(*text), '"'), '\'');
}

Status write_pretty_json_file(const fs::path& path, const json::Value& value) {
    std::error_code ec;
    // A bare file name has no parent to create, so the step is skipped for it.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("创建目录失败：" + os_error_text(ec));
    }
    // Through a temporary file: a run killed while it writes leaves no half
    // report under the report's name.
    if (auto written = write_file_atomic(path, json::write_pretty(value) + "\n"); !written) {
        return fail("写入 JSON 失败：" + written.error());
    }
    return {};
}

namespace {

// Shared by the run that creates the marker and the scan that looks for it. The scan expects
// `.run.running-` followed by the process number, so this name and the form `unique_sibling_path`
// gives must stay in step.
constexpr const char* kRunMarker = "run";

// The process of a test folder's run marker (".run.running-<pid>-…"), when
// the folder holds one: only a run that has not finished has one.
std::optional<pid_t> unfinished_run_owner(const fs::path& test_dir) {
    const std::string prefix = std::string(".") + kRunMarker + ".running-";
    for (const auto& entry : list_dir_sorted(test_dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // For `.run.running-4321-7` the prefix is 13 characters and the next dash is at 17, which
        // leaves `4321`. Without a second dash `find` gives `npos`, and `substr` then simply takes
        // the rest of the name.
        const std::string digits = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
        // Nine digits at most keep the number under 1,000,000,000, so `stol` cannot throw and the
        // value fits a 32-bit `pid_t`. A name that fails the test is passed over and the search
        // goes on.
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        return static_cast<pid_t>(std::stol(digits));
    }
    return std::nullopt;
}

// Signal 0 delivers nothing and only asks whether the process exists. Only `ESRCH` counts as gone:
// `EPERM` means it lives under another user. Zero and negative numbers are ruled out first because
// `kill` would take them as process groups. When the number has since gone to a new process the
// answer is false, and the folder stays.
bool process_gone(pid_t pid) { return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Moves a folder, across file systems too (its tree holds only folders and
// plain files: the extraction refused everything else).
Status move_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    // Only a move between file systems is worth a copy; any other rename error is reported with
    // the source still in place.
    if (ec != std::errc::cross_device_link) return fail(os_error_text(ec));
    fs::copy(from, to, fs::copy_options::recursive, ec);
    // A half-made copy is removed and the source is kept, so a failed move leaves the tree where
    // it was.
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return fail(os_error_text(ec));
    }
    // By now the copy is complete, so trouble deleting the source does not turn the move into a
    // failure.
    fs::remove_all(from, ec);
    return {};
}

// Every JSON file below the folder (but not below `skip`) that names a path
// below the old prefix names it below the new one. `bench_files`: written in
// the bench's own form, else compact in the order the file had.
Status rewrite_json_files_below(const fs::path& folder, const fs::path& skip, std::string_view old_prefix,
                                std::string_view new_prefix, bool bench_files) {
    std::error_code ec;
    // An error while walking ends the loop and is reported after it. Files rewritten before that
    // point stay rewritten.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Keeps the walk out of the whole skipped subtree. An empty `skip` equals no entry, so
        // then everything is visited.
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // Links are passed over, so a file outside the folder is not rewritten through one.
        if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->path().extension() != ".json") continue;
        auto document = read_json_file(it->path());
        // A `.json` file that cannot be read or parsed is left alone and does not fail the run.
        if (!document) continue;
        // Comparing with a copy finds the files that really changed; the others are not written
        // and keep their exact bytes.
        const json::Value before = *document;
        json::rewrite_path_prefix(*document, old_prefix, new_prefix);
        if (*document == before) continue;
        const auto written = bench_files ? write_pretty_json_file(it->path(), *document)
                                         : write_file_atomic(it->path(), json::write_compact_ordered(*document));
        if (!written) return fail("改写测试草稿的资源路径失败：" + written.error());
    }
    if (ec) return fail("改写测试草稿的资源路径失败：" + os_error_text(ec));
    return {};
}

// The unpacked template goes into the test draft's own folder and the
// draft's files follow it there: the draft stays playable, and the bench
// keeps no copy of a template from outside in the data root. Without a draft
// in the drafts folder nothing points at the copy, and it only goes. Gives
// where the copy went, or nothing.
Result<std::optional<fs::path>> hand_unpacked_to_draft(const fs::path& unpacked, const fs::path& drafts,
                                                       const std::string& draft_dir) {
    std::error_code ec;
    // Spelled alike whatever separators end them.
    const auto plain = [](const fs::path& path) { return (path / "x").lexically_normal().parent_path(); };
    const fs::path draft = draft_dir.empty() ? fs::path() : plain(draft_dir);
    // The runner's answer is accepted only when it names a real folder directly inside the drafts
    // folder. An empty answer, a deeper path or a symbolic link leads to the unpacked copy being
    // deleted instead of moved.
    if (draft.empty() || draft.parent_path() != plain(drafts) ||
        !fs::is_directory(fs::symlink_status(draft, ec))) {
        fs::remove_all(unpacked, ec);
        return std::optional<fs::path>();
    }
    const fs::path target = draft / "Resources" / "template";
    // Nothing already in the draft is overwritten or merged into, and even a dangling link at the
    // target counts as existing.
    if (exists_no_follow(target)) return fail("移动模板资源到测试草稿失败：" + display_path(target) + " 已存在。");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("移动模板资源到测试草稿失败：" + os_error_text(ec));
    if (auto moved = move_folder(unpacked, target); !moved) return fail("移动模板资源到测试草稿失败：" + moved.error());
    // The draft's files are changed only once the move has succeeded, so they do not name a place
    // that was never filled. The moved template itself is skipped and keeps its files as they were
    // unpacked.
    TRY(rewrite_json_files_below(draft, target, display_path(unpacked), display_path(target), false));
    return std::optional<fs::path>(target);
}

}  // namespace

void recover_template_test_leftovers() {
    remove_dead_leftovers_in(share_uploads_dir());
    remove_dead_leftovers_in(template_tests_dir() / "pack-temp");
    remove_dead_leftovers_in(template_test_reports_dir());
    // These are the accepted template types, which `test_template_zip` uses as folder names. A
    // type added there needs adding here too, or its abandoned runs stay on disk.
    for (const char* type : {"hot_template", "video_template"}) {
        for (const auto& entry : list_dir_sorted(template_tests_dir() / type)) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(entry.path(), ec))) continue;
            const auto owner = unfinished_run_owner(entry.path());
            // Both conditions are needed: a finished run has no marker and is kept, and a run
            // whose process still lives may still be using its folder.
            if (owner && process_gone(*owner)) fs::remove_all(entry.path(), ec);
        }
    }
}

// Pairs the config's slots with sample values. A slot for which no sample can be made is left out
// of the plan, and without materials `media_replacements` is an empty array.
json::Object build_hot_test_plan(const json::Value& config, const std::vector<fs::path>& materials,
                                 std::string_view slug) {
    json::Array texts;
    for (const auto& slot : array_member(config, "text_slots")) {
        if (auto r = sample_text_for_text_slot(slot)) texts.emplace_back(std::move(*r));
    }
    json::Array media;
    if (!materials.empty()) {
        std::size_t position = 0;
        for (const auto& slot : array_member(config, "media_slots")) {
            if (auto r = media_replacement_for_slot(materials, position, slot)) media.emplace_back(std::move(*r));
            // Advances even when a slot yields no replacement, so `position` is the slot's index
            // in the config. If slot 1 of three gives nothing, slot 2 is still asked for with
            // position 2.
            ++position;
        }
    }
    json::Object plan;
    plan["draft_name"] = draft_name(slug);
    plan["media_replacements"] = std::move(media);
    plan["text_replacements"] = std::move(texts);
    return plan;
}

// Derives the timeline from the subtitles, not from the video: the cues set the required length,
// and the video is then checked against it. The first failing check ends the build with its own
// message.
Result<json::Object> build_video_test_plan(const json::Value& config, std::string_view slug, const fs::path& video,
                                           const fs::path& srt) {
    TRY(check_test_video(video));
    TRY(check_srt_file(srt));
    json::Array cues = TRY(read_srt_cues(srt));
    // Taken before the cues are decorated, so the plan reports the number read from the SRT file.
    const std::size_t cue_count = cues.size();
    decorate_test_subtitles(config, cues);
    const std::uint64_t required = required_test_duration_ms(cues);
    const auto probed = TRY(probe_video_duration_ms(video));
    // When the probe succeeds but knows no duration, the required length stands in, and the check
    // below then compares that length with itself.
    const std::uint64_t video_ms = probed.value_or(required);
    TRY(check_test_duration(video_ms, required));
    // The pointer to the first cue needs `cues` intact, so the array may be moved into the plan
    // only after this call. An SRT without cues passes a null pointer.
    const auto titles = test_title_texts(config, cues.empty() ? nullptr : &cues.front(), cue_count);

    json::Object keep;
    // The cut is in seconds while the durations elsewhere in the plan are in milliseconds: 12500
    // becomes 12.5. The one kept range starts at 0 and drops whatever the video has beyond the
    // required length.
    keep["source_end"] = static_cast<double>(required) / 1000.0;
    keep["source_start"] = 0;
    json::Array ranges;
    ranges.emplace_back(std::move(keep));
    json::Object cut;
    cut["keep_ranges"] = std::move(ranges);

    json::Object material;
    material["items"] = json::Array{};
    material["mode"] = "none";
    material["scope"] = "none";

    json::Object source_srt;
    source_srt["file_path"] = display_path(srt);
    source_srt["subtitle_count"] = static_cast<std::uint64_t>(cue_count);

    json::Object source_video;
    source_video["duration_ms"] = video_ms;
    source_video["file_path"] = display_path(video);
    source_video["height"] = 1920;
    source_video["width"] = 1080;

    json::Array lines;
    json::Array title_items;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        lines.emplace_back(titles[i]);
        json::Object item;
        // Counted from 1, so the first title has index 1. The same texts go into the plan twice,
        // as plain lines under `title` and as numbered items under `titles`.
        item["index"] = static_cast<std::uint64_t>(i + 1);
        item["text"] = titles[i];
        title_items.emplace_back(std::move(item));
    }
    json::Object title;
    title["lines"] = std::move(lines);
    title["text"] = join_texts(titles, "\n");

    json::Object plan;
    plan["cut_plan"] = std::move(cut);
    plan["draft_name"] = draft_name(slug);
    plan["material_plan"] = std::move(material);
    plan["source_srt"] = std::move(source_srt);
    plan["source_video"] = std::move(source_video);
    plan["subtitles"] = std::move(cues);
    plan["timeline_duration_ms"] = required;
    plan["title"] = std::move(title);
    plan["titles"] = std::move(title_items);
    return plan;
}

// One line per missing file, in the order first named, with how often the
// draft names it.
json::Array missing_file_lines(const std::vector<std::string>& missing) {
    // A list searched in order, not a map, because the first mention decides the place. For a, b,
    // a it gives a with a count of 2, then b without one.
    std::vector<std::pair<std::string, std::size_t>> files;
    for (const auto& path : missing) {
        auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
        if (same == files.end()) files.emplace_back(path, 1);
        else ++same->second;
    }
    json::Array lines;
    for (const auto& [path, times] : files) {
        lines.emplace_back(times > 1 ? path + "（" + std::to_string(times) + " 处引用）" : path);
    }
    return lines;
}

// Gives one path for each missing reference, repeats included, so the report's missing count is of
// references while `missing_file_lines` folds them by file. A value that is not an array gives an
// empty list.
std::vector<std::string> missing_resource_paths(const json::Value& relinks) {
    std::vector<std::string> paths;
    const auto* array = relinks.if_array();
    if (array == nullptr) return paths;
    for (const auto& entry : *array) {
        const auto* object = entry.if_object();
        if (object == nullptr) continue;
        const auto* status = object->if_contains("status");
        if (status == nullptr || !status->is_string() || status->get_string() != "missing_resource") continue;
        // The path the draft names, as the user would look for it.
        const auto* path = object->if_contains("original_path");
        if (path == nullptr || !path->is_string()) path = object->if_contains("path");
        // An entry with no usable path still adds an empty string, so it is counted as missing.
        paths.push_back(path != nullptr && path->is_string() ? std::string(path->get_string()) : std::string());
    }
    return paths;
}

namespace {

// Whether the template under test is a zip file (else an unpacked template
// folder); anything else is refused with the reason.
Result<bool> template_source_is_zip(const fs::path& input_path) {
    std::error_code ec;
    const auto status = fs::status(input_path, ec);
    if (ec || !fs::exists(status)) return fail("请选择有效的模板 zip 或模板文件夹。");
    if (fs::is_regular_file(status)) {
        const std::string ext = input_path.extension().string();
        // The size test covers a bare `.` before the dot is cut off. The comparison ignores case,
        // so `.ZIP` passes; the content is not looked at until extraction.
        if (ext.size() < 2 || !ascii_iequals(std::string_view(ext).substr(1), "zip"))
            return fail("模板测试只支持 zip 文件或已解压模板文件夹。");
        return true;
    }
    if (fs::is_directory(status)) {
        // The run later dereferences `preset_folder_in` for a folder without testing it, and
        // relies on this check having passed.
        if (!preset_folder_in(input_path)) return fail("模板文件夹中缺少 preset_draft/draft_content.json。");
        return false;
    }
    return fail("请选择有效的模板 zip 或模板文件夹。");
}

// The report's numbers: the template's slots, the materials the run was
// given and the resources the draft missed.
json::Object test_counts(const json::Value& config, bool hot, std::size_t material_count, std::size_t missing_count) {
    const std::uint64_t media_slots = array_member(config, "media_slots").size();
    json::Object counts;
    // True when there are fewer materials than media slots: 3 for 5 slots gives true. Without
    // materials nothing is reused, and a video template always gives false.
    counts["material_reused"] = hot && material_count != 0 && material_count < media_slots;
    counts["media_slot_count"] = media_slots;
    counts["resource_missing_count"] = static_cast<std::uint64_t>(missing_count);
    counts["source_material_count"] = static_cast<std::uint64_t>(material_count);
    counts["subtitle_style_count"] = static_cast<std::uint64_t>(array_member(config, "subtitle_style_groups").size());
    counts["text_slot_count"] = static_cast<std::uint64_t>(array_member(config, "text_slots").size());
    counts["title_slot_count"] = static_cast<std::uint64_t>(array_member(config, "title_slots").size());
    return counts;
}

}  // namespace

Result<json::Object> test_template_zip(const host::App* app, const TemplateTestInput& input) {
    return test_template_zip(app, input, generation::resolve_python_core_location(app));
}

// Arguments are checked before the test folder is created, so a refused input leaves nothing
// there. After that, an error return removes the test folder, but a runner result whose `ok` is
// not true is no error: it still gets a report and keeps its folder.
Result<json::Object> test_template_zip(const host::App* app, const TemplateTestInput& input,
                                       const generation::PythonCoreLocation& core) {
    const std::string type = trim_unicode_copy(input.template_type);
    if (type != "hot_template" && type != "video_template") return fail("模板类型必须是 hot_template 或 video_template。");
    const bool hot = type == "hot_template";

    const fs::path input_path = unquoted_path(input.zip_path);
    const bool is_file = TRY(template_source_is_zip(input_path));
    std::error_code ec;

    const fs::path drafts = unquoted_path(input.draft_output_dir);
    if (drafts.empty() || !fs::is_directory(drafts, ec)) return fail("请先在设置中填写有效的剪映草稿目录。");

    std::vector<fs::path> materials;
    fs::path video;
    fs::path srt;
    if (hot) {
        const fs::path folder = unquoted_path(input.material_dir.value_or(""));
        // The material folder is optional: left empty, the plan simply replaces no media. One that
        // is given must exist.
        if (!folder.empty()) {
            if (!fs::is_directory(folder, ec)) return fail("素材文件夹目录无效，请检查路径。");
            materials = TRY(prepare_test_materials(folder));
        }
    } else {
        video = clean_path_argument(input.mp4_file);
        if (video.empty()) return fail("视频模板测试需要填写测试视频 MP4。");
        srt = clean_path_argument(input.srt_file);
        if (srt.empty()) return fail("视频模板测试需要填写测试字幕 SRT。");
    }

    fs::path named = input_path;
    // Walks back over trailing separators, since `/t/demo/` has an empty file name and would give
    // no slug. The last condition stops at the root, which is its own parent; its name stays empty
    // and is refused below.
    while (named.has_parent_path() && named.filename().empty() && named.parent_path() != named)
        named = named.parent_path();
    // Only a zip loses its extension. A folder called `demo.v2` keeps its full name, where `stem`
    // would cut it to `demo`.
    const std::string raw_name = is_file ? named.stem().string() : named.filename().string();
    if (raw_name.empty() || !is_valid_utf8(raw_name))
        return fail(is_file ? "无法识别 zip 文件名称。" : "无法识别模板文件夹名称。");
    const std::string slug = TRY(validate_folder_name(raw_name, "模板"));

    const std::string micros = unix_micros_text();
    const std::string test_name = slug + "_" + micros;
    const fs::path test_dir = template_tests_dir() / type / test_name;
    // A run that fails takes its test folder with it; one that is killed
    // leaves the marker naming its process, by which start-up removes it.
    RunFolderGuard test_guard(test_dir);
    // The guard already exists here, so a creation that fails halfway is cleaned up too.
    fs::create_directories(test_dir, ec);
    if (ec) return fail("创建模板测试目录失败：" + os_error_text(ec));
    const fs::path run_marker = unique_sibling_path(test_dir / kRunMarker, "running");
    if (auto marker = create_file_exclusive(run_marker, 0644); !marker) {
        return fail("创建模板测试目录失败：" + marker.error());
    }

    // A folder is used where it lies, without a copy. For a zip this value only holds until the
    // extraction below replaces it.
    fs::path template_dir = is_file ? input_path : *preset_folder_in(input_path);
    if (is_file) {
        const fs::path unpacked = test_dir / "template";
        // A template under test comes from anyone: it is held to the
        // limits of a template import, so a small archive cannot fill the disk.
        const ZipPackageLimits limits{presets::kMaxZipEntries, presets::kMaxWalkBytes, presets::kTooManyZipEntries,
                                      presets::kImportTooLarge};
        TRY(extract_zip_file(input_path, unpacked, ZipExtractOptions{.limits = limits}));
        template_dir = TRY(presets::find_installable_preset_dir(unpacked));
    }

    json::Value config;
    if (hot) {
        config = TRY(templates::analyze_hot_template_draft(template_dir, slug, slug));
    } else {
        config = TRY(templates::analyze_video_template(template_dir, slug, slug));
    }
    // Added before the config is written, because the runner reads the file and not this value.
    if (auto* object = config.if_object()) (*object)["tool_dir"] = display_path(runtime::resolve_agent_kit_dir(app));

    const fs::path config_file = test_dir / (slug + ".template.json");
    TRY(write_pretty_json_file(config_file, config));
    json::Object plan = hot ? build_hot_test_plan(config, materials, slug)
                            : TRY(build_video_test_plan(config, slug, video, srt));
    const fs::path plan_file = test_dir / "generation_plan.json";
    TRY(write_pretty_json_file(plan_file, plan));

    generation::PythonCoreRunRequest request{.mode = type,
                                             .plan = plan_file,
                                             .template_config = config_file,
                                             .template_dir = template_dir,
                                             .draft_output_dir = drafts,
                                             .base_draft_dir = generation::resolve_base_draft_dir(app)};
    json::Value result = TRY(generation::run_python_core_runner(core, request, true));

    const auto* result_object = result.if_object();
    const auto member = [&](std::string_view key) -> const json::Value* {
        return result_object != nullptr ? result_object->if_contains(key) : nullptr;
    };
    const json::Value* ok_value = member("ok");
    // Only a JSON `true` counts; a missing member or the text "true" is taken as false.
    const bool ok = ok_value != nullptr && ok_value->is_bool() && ok_value->get_bool();
    const json::Value* draft_value = member("draft_dir");
    const std::string draft_dir = draft_value != nullptr && draft_value->is_string() ? std::string(draft_value->get_string()) : "";
    // Must be read before the hand-over below, which moves or deletes the unpacked copy and would
    // make a good template look as if it had no draft.
    const bool draft_found = draft_file_in(template_dir);
    if (is_file) {
        // template_dir lies in the unpacked folder: it moves with it, and
        // what the bench keeps names it where it went.
        const fs::path unpacked = test_dir / "template";
        if (const auto moved = TRY(hand_unpacked_to_draft(unpacked, drafts, draft_dir))) {
            const std::string old_prefix = display_path(unpacked);
            const std::string new_prefix = display_path(*moved);
            // Covers the config and the plan written earlier. The empty `skip` leaves nothing out,
            // as the unpacked folder is already gone from here.
            TRY(rewrite_json_files_below(test_dir, fs::path(), old_prefix, new_prefix, true));
            json::rewrite_path_prefix(result, old_prefix, new_prefix);
            // Passing the path through a JSON value applies the very same prefix rule as in the
            // files: with `/t/template` moved to `/d/Resources/template`, `/t/template/a` becomes
            // `/d/Resources/template/a`.
            json::Value dir_text(display_path(template_dir));
            json::rewrite_path_prefix(dir_text, old_prefix, new_prefix);
            template_dir = std::string(dir_text.get_string());
        }
    }
    // Looked up after the rewrite, so missing files below the template are listed under the place
    // it moved to.
    const json::Value* relinks = member("resource_relinks");

    const auto missing = relinks != nullptr ? missing_resource_paths(*relinks) : std::vector<std::string>{};
    const json::Object counts = test_counts(config, hot, materials.size(), missing.size());

    json::Array checks;
    const bool zip_input = fs::is_regular_file(input_path, ec);
    // A constant, because an input that cannot be unpacked or lacks its draft has already ended
    // the run.
    checks.emplace_back(check("zip_valid", true, zip_input ? "zip 已解压。" : "已使用模板文件夹。"));
    checks.emplace_back(check("draft_content_found", draft_found, "检测 preset_draft/draft_content.json。"));
    checks.emplace_back(check("core_generated", ok, "Python core 已完成剪映草稿组装。"));

    json::Object report;
    report["assembly_result"] = result;
    report["checks"] = checks;
    report["counts"] = counts;
    report["draft_dir"] = draft_dir;
    report["draft_output_dir"] = display_path(drafts);
    report["generation_plan_file"] = display_path(plan_file);
    report["missing_resources"] = missing_file_lines(missing);
    report["ok"] = ok;
    report["template_config_file"] = display_path(config_file);
    report["template_dir"] = display_path(template_dir);
    report["template_slug"] = slug;
    report["template_type"] = type;
    report["test_dir"] = display_path(test_dir);

    // `test_name` holds the time in microseconds, so a second test of the same template gets
    // another hash and leaves the earlier report standing.
    const std::string hash = sha256_hex(display_path(input_path) + "\n" + type + "\n" + test_name).substr(0, 12);
    const fs::path report_file = template_test_reports_dir() / (type + "_" + slug + "_" + hash + ".json");
    TRY(write_pretty_json_file(report_file, report));
    // The order matters: the marker goes only once the report is written, so a run killed earlier
    // still counts as unfinished. The guard is released last; until then an error return deletes
    // the test folder.
    fs::remove(run_marker, ec);
    test_guard.keep();

    json::Object reply;
    // The reply repeats the report except for the runner's full result and the drafts folder,
    // which are found only in the report file.
    for (const char* key : {"checks", "counts", "draft_dir", "generation_plan_file", "missing_resources", "ok",
                            "template_config_file", "template_dir", "template_slug", "template_type", "test_dir"})
        reply[key] = report[key];
    reply["message"] = "测试草稿已生成，请打开剪映查看实际效果。";
    reply["report_file"] = display_path(report_file);
    return reply;
}

}  // namespace tarvo::template_test
