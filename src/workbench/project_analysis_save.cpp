/*
 * Saves a project's analysis with the plan files derived from it, so that a failed rename can be
 * undone from the bytes read beforehand. save_project_analysis checks the request and cleans a
 * copy of the analysis; write_project_analysis then takes the folder's save lock, compares
 * revisions, builds the new values and reads the old files. Temporary files come next, then the
 * pending marker, the renames and the marker's removal, and that order must stay. The faults and
 * the hook set through detail are process-wide and share one mutex.
 */
#include "workbench/project_analysis_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "app/clock.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "workbench/save_lock.h"
#include "workbench/video_template_subtitles.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// Guards the two faults and the hook below, which can be set while a save runs on another thread.
std::mutex fault_mutex;
// The target path and the errno value to report for it. Paths are compared as written, so the
// fault must spell the target the way the save does.
std::optional<std::pair<fs::path, int>> rename_fault;
std::optional<std::pair<fs::path, int>> temp_fault;
std::function<void()> before_commit_hook;

void before_commit() {
    // Copied under the lock and called after its release, so a hook may sleep or call the setters,
    // which take the same mutex, without a deadlock.
    std::function<void()> hook;
    {
        std::lock_guard lock(fault_mutex);
        hook = before_commit_hook;
    }
    if (hook) hook();
}

int rename_onto(const fs::path& from, const fs::path& to) {
    {
        std::lock_guard lock(fault_mutex);
        if (rename_fault && rename_fault->first == to) return rename_fault->second;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

fs::path beside(const fs::path& analysis_file, std::string_view name) {
    return analysis_file.parent_path() / std::string(name);
}

enum class Presence { missing, present, failed };

// Whether anything stands at the path (links followed); a folder on the way
// that does not exist counts as missing.
Presence presence_of(const fs::path& path, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::present;
    error = errno;
    // ENOTDIR means a parent in the path is not a folder. Other errors, such as EACCES, must not
    // pass as absence: the save would then take the target for a new file, and a rollback would
    // delete it.
    return error == ENOENT || error == ENOTDIR ? Presence::missing : Presence::failed;
}

std::string file_form(const json::Value& value) {
    std::string text = json::write_pretty(value);
    text.push_back('\n');
    return text;
}

// A new file under a name of its own (a unique_sibling_path): nothing that
// stands there, a link least of all, is written through.
Status write_new_file(const fs::path& path, std::string_view text, const fs::path& target) {
    {
        std::lock_guard lock(fault_mutex);
        if (temp_fault && temp_fault->first == target) return fail(os_error_text(temp_fault->second));
    }
    UniqueFd file = TRY(create_file_exclusive(path, 0644));
    TRY(write_all(file.get(), text));
    // Synced before the rename that follows later, so a crash does not leave the target's name on
    // a file whose data never reached the disk.
    if (::fsync(file.get()) != 0) return fail(last_os_error_text());
    // release() gives up ownership, so UniqueFd does not close the descriptor a second time and an
    // error from close() can still be reported.
    if (::close(file.release()) != 0) return fail(last_os_error_text());
    return {};
}

// Gives JSON null when no pointer is set. Only the pointer is tested, so a member that is there
// but holds null still wins over a later one.
json::Value first_present(std::initializer_list<const json::Value*> values) {
    for (const auto* v : values) {
        if (v) return *v;
    }
    return nullptr;
}

// One target's part in a save. An existing empty file has an empty string in previous, which
// differs from no value: a rollback writes the first back and unlinks the second.
struct WriteEntry {
    fs::path target;
    fs::path temp;
    std::optional<std::string> previous;  // nothing: the target did not exist
    std::string text;
};

// The files' new values, built from the saved analysis.
struct PlanValues {
    json::Value analysis;
    std::optional<json::Value> video_template_plan;
    json::Value subtitle_plan;
    json::Value material_plan;
};

PlanValues build_plan_values(const fs::path& analysis_file, const json::Value& cleaned) {
    PlanValues out;
    out.analysis = cleaned;
    if (auto* plan = out.analysis.is_object() ? out.analysis.as_object().if_contains("generation_plan") : nullptr;
        plan && plan->is_object()) {
        // Overwrites the plan's own subtitles with the list computed from the analysis, so the
        // copies in the saved files agree.
        json::Array subtitles = video_template_subtitle_list(cleaned);
        plan->as_object()["subtitles"] = std::move(subtitles);
    }
    const json::Value& saved = out.analysis;
    const json::Value* generation_plan = json::member(saved, "generation_plan");
    const bool has_plan_object = generation_plan && generation_plan->is_object();

    // Refreshed only where a regular file already stands; otherwise the value stays unset and the
    // save adds no such target.
    if (has_plan_object && is_regular_file_at(beside(analysis_file, kVideoTemplatePlanFileName))) {
        json::Object plan = generation_plan->as_object();
        plan["subtitles"] = video_template_subtitle_list(saved);
        plan["material_plan"] = video_template_material_plan(saved);
        out.video_template_plan = json::Value(std::move(plan));
    }

    // Without a generation_plan object the analysis itself stands in for the plan, so
    // line_timeline_file is read from its top level. With one, a top-level line_timeline_file is
    // ignored.
    const json::Value& plan_object = has_plan_object ? *generation_plan : saved;
    // Read once, so both plans carry the same time. It is written into the files and so takes part
    // in the revision.
    const std::uint64_t updated_at = unix_time_now().seconds;
    json::Object subtitle_plan;
    subtitle_plan["favorite_selection"] = first_present({json::member(saved, "favorite_selection"), json::member(plan_object, "favorite_selection")});
    subtitle_plan["kind"] = "subtitle_plan";
    subtitle_plan["line_timeline_file"] = first_present({json::member(plan_object, "line_timeline_file")});
    subtitle_plan["schema_version"] = 1;
    subtitle_plan["source"] = "video_template_analysis";
    subtitle_plan["subtitle_strategy"] = first_present({json::member(saved, "subtitle_strategy"), json::member(plan_object, "subtitle_strategy")});
    subtitle_plan["subtitles"] = video_template_subtitle_list(saved);
    subtitle_plan["updated_at"] = updated_at;
    out.subtitle_plan = std::move(subtitle_plan);

    json::Object material_plan = video_template_material_plan(saved);
    // Set after the copy, so these fields replace members of the same name that came with the
    // analysis, while items is filled in only when absent.
    material_plan["kind"] = "material_plan";
    material_plan["schema_version"] = 1;
    material_plan["source"] = "video_template_analysis";
    material_plan["updated_at"] = updated_at;
    if (!material_plan.contains("items")) material_plan["items"] = json::Array();
    out.material_plan = std::move(material_plan);
    return out;
}

// Puts back what the renames before the failed one replaced; false when a
// step of it failed.
bool restore_previous(const std::vector<WriteEntry>& entries, std::size_t replaced) {
    // A failure is noted but does not end the loop, so one file that cannot be put back does not
    // keep the others from being restored.
    bool complete = true;
    for (std::size_t i = 0; i < replaced; ++i) {
        const auto& e = entries[i];
        if (e.previous) {
            // Put back by a rename too: a link planted at the name in the
            // meantime is replaced, never written through.
            if (!write_file_atomic(e.target, *e.previous)) complete = false;
        } else if (::unlink(e.target.c_str()) != 0 && errno != ENOENT) {
            complete = false;
        }
    }
    return complete;
}

// Runs on each return after its declaration, early ones from TRY included. A temporary file
// already renamed is gone from its old name, so that unlink fails without effect. It holds a
// reference, so the vector must be declared before it.
struct TempFilesRemoved {
    const std::vector<WriteEntry>& entries;
    ~TempFilesRemoved() {
        for (const auto& e : entries) ::unlink(e.temp.c_str());
    }
};

WorkbenchReply error_reply(std::uint16_t status, std::string message) {
    WorkbenchReply r;
    r.status = status;
    r.body["error"] = std::move(message);
    r.body["ok"] = false;
    return r;
}

}  // namespace

// Feeds the digest each name, a state byte and, for a present file, an 8-byte length before the
// content. The fixed order and the length keep the stream unambiguous: bytes moved from one file
// to the next change the result.
Result<std::string> project_analysis_revision(const fs::path& analysis_file) {
    Sha256 digest;
    for (std::string_view name : {kAnalysisFileName, kVideoTemplatePlanFileName, kSubtitlePlanFileName, kMaterialPlanFileName}) {
        digest.update(name);
        const fs::path path = beside(analysis_file, name);
        int error = 0;
        const Presence presence = presence_of(path, error);
        if (presence == Presence::missing) {
            // The length is given because a string_view made from the literal alone would stop at
            // the zero byte and add nothing.
            digest.update(std::string_view("\x00", 1));
            continue;
        }
        if (presence == Presence::failed) {
            return fail("读取项目保存版本失败：" + std::string(name) + "：" + os_error_text(error));
        }
        auto bytes = read_file(path);
        if (!bytes) return fail("读取项目保存版本失败：" + std::string(name) + "：" + bytes.error());
        char head[9];
        head[0] = '\x01';
        std::uint64_t length = bytes->size();
        // Lowest byte first, whatever the machine's own order. A length of 300 (0x012c) gives
        // 0x2c, 0x01 and six zero bytes.
        for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
        digest.update(std::string_view(head, sizeof head));
        digest.update(*bytes);
    }
    return digest.hex_digest();
}

Result<std::string> write_project_analysis(const fs::path& analysis_file, const json::Value& analysis,
                                               const std::optional<std::string>& expected_revision) {
    // Held until the function returns, so the revision check, the renames and the revision
    // computed at the end fall under one lock.
    auto guard = TRY(lock_workbench_save(analysis_file));
    // Without an expected revision there is no check, and the save replaces whatever stands.
    if (expected_revision) {
        auto current = TRY(project_analysis_revision(analysis_file));
        if (current != *expected_revision) return fail(std::string(kAnalysisSaveConflict));
    }
    PlanValues values = build_plan_values(analysis_file, analysis);
    const fs::path marker = beside(analysis_file, kPendingMarkerName);
    struct stat marker_stat {};
    // lstat: a dangling link at the marker's name is a marker too.
    const bool marker_was_there = ::lstat(marker.c_str(), &marker_stat) == 0;

    // Points into values, which must not change until the texts are made. The order carries over
    // to entries and so to the renames and the rollback.
    std::vector<std::pair<fs::path, const json::Value*>> targets;
    targets.emplace_back(analysis_file, &values.analysis);
    if (values.video_template_plan) targets.emplace_back(beside(analysis_file, kVideoTemplatePlanFileName), &*values.video_template_plan);
    targets.emplace_back(beside(analysis_file, kSubtitlePlanFileName), &values.subtitle_plan);
    targets.emplace_back(beside(analysis_file, kMaterialPlanFileName), &values.material_plan);

    std::vector<WriteEntry> entries;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        WriteEntry e;
        e.target = targets[i].first;
        int error = 0;
        // Old contents are read before the first temporary file is written, so an unreadable
        // target ends the save with nothing to undo.
        switch (presence_of(e.target, error)) {
            case Presence::missing: break;
            case Presence::failed: return fail("读取保存前文件失败：" + os_error_text(error));
            case Presence::present: {
                auto bytes = read_file(e.target);
                if (!bytes) return fail("读取保存前文件失败：" + bytes.error());
                e.previous = std::move(*bytes);
                break;
            }
        }
        e.text = file_form(*targets[i].second);
        // Named after its target, so that what a killed save leaves is
        // found and removed at the next start.
        e.temp = unique_sibling_path(e.target, "tmp");
        entries.push_back(std::move(e));
    }

    // Declared ahead of the first write, so a failure on the second temporary file still removes
    // the first.
    const TempFilesRemoved cleanup{entries};
    for (const auto& e : entries) TRY(write_new_file(e.temp, e.text, e.target));
    before_commit();
    // A process that dies between here and the final unlink leaves the marker, the sign that old
    // and new files may be mixed. Written after the temporary files, so a full disk there fails
    // the save without leaving one.
    TRY(write_file_atomic(marker, "pending"));

    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const int error = rename_onto(entries[i].temp, entries[i].target); error != 0) {
            // i is the number of renames that succeeded. If the third fails, i is 2: entries 0 and
            // 1 are put back, and entry 2 was never replaced.
            const bool restored = restore_previous(entries, i);
            // A marker from an earlier save stays, since the files put back are only as complete
            // as that save left them.
            if (restored && !marker_was_there) ::unlink(marker.c_str());
            return fail(std::string("工作台保存失败，") + (restored ? "已恢复原文件" : "回滚未完成，请重新保存") + "：" +
                        os_error_text(error));
        }
    }
    if (::unlink(marker.c_str()) != 0) return fail(last_os_error_text());
    return project_analysis_revision(analysis_file);
}

WorkbenchReply save_project_analysis(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return error_reply(400, "解析保存请求失败：" + parsed.error());
    const json::Value& request = *parsed;
    const auto given = json::string_member(request, "analysis_file");
    if (!given) return error_reply(400, "缺少 analysis_file。");
    if (path_has_nul(*given)) return error_reply(400, kPathHasNulText);
    const fs::path analysis_file(trim_unicode_copy(*given));
    // An exact, case-sensitive match on the last path component, so a request cannot direct the
    // save at a file of another name.
    if (analysis_file.filename() != std::string(kAnalysisFileName)) {
        return error_reply(400, "只能保存 video_template_analysis.json。");
    }
    if (!is_regular_file_at(analysis_file)) return error_reply(404, "分析文件不存在。");
    const json::Value* posted = json::member(request, "analysis");
    if (!posted) return error_reply(400, "缺少 analysis。");
    // Copied because cleaning edits the value in place and the parsed request is const.
    // write_project_analysis expects the cleaned form.
    json::Value analysis = *posted;
    build_video_template_subtitles(analysis);

    std::optional<std::string> expected;
    // Leaving the member out turns the check off; null, a number or an empty string is refused, so
    // a page that lost its revision does not overwrite unchecked.
    if (const json::Value* revision = json::member(request, "expected_revision")) {
        if (!revision->is_string() || revision->as_string().empty()) {
            return error_reply(400, "保存版本无效，请刷新工作台后再保存。");
        }
        expected = std::string(revision->as_string());
    }

    auto saved = write_project_analysis(analysis_file, analysis, expected);
    if (!saved) {
        // A conflict is told from other failures by its exact text, so write_project_analysis must
        // return that message without a prefix.
        if (saved.error() == kAnalysisSaveConflict) {
            WorkbenchReply r;
            r.status = 409;
            r.body["code"] = kAnalysisSaveConflictCode;
            r.body["error"] = saved.error();
            r.body["ok"] = false;
            return r;
        }
        return error_reply(400, "写入分层计划失败：" + saved.error());
    }
    WorkbenchReply r;
    r.body["analysis_file"] = display_path(analysis_file);
    r.body["material_plan_file"] = display_path(beside(analysis_file, kMaterialPlanFileName));
    r.body["ok"] = true;
    r.body["revision"] = std::move(*saved);
    r.body["subtitle_plan_file"] = display_path(beside(analysis_file, kSubtitlePlanFileName));
    return r;
}

namespace detail {
void set_plan_rename_fault(fs::path target, int error) {
    std::lock_guard lock(fault_mutex);
    rename_fault = std::make_pair(std::move(target), error);
}
void clear_plan_rename_fault() {
    std::lock_guard lock(fault_mutex);
    rename_fault.reset();
}
void set_plan_temp_write_fault(fs::path target, int error) {
    std::lock_guard lock(fault_mutex);
    temp_fault = std::make_pair(std::move(target), error);
}
void clear_plan_temp_write_fault() {
    std::lock_guard lock(fault_mutex);
    temp_fault.reset();
}
// Passing an empty function removes the hook, as before_commit tests it before the call.
void set_before_commit_hook(std::function<void()> hook) {
    std::lock_guard lock(fault_mutex);
    before_commit_hook = std::move(hook);
}
}  // namespace detail

}  // namespace tarvo::workbench
