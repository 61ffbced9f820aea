/*
 * Reads a JSON organise plan and either counts what it asks for or carries it out by copying or
 * cutting material into the plan's output folder. Both entry points start in load_plan, which
 * admits a file only when its purpose string matches exactly. When applying, an item's target is
 * first proved to lie inside the output folder, then given a free name, written to a hidden
 * partial file and moved into place by a rename that refuses to replace. A missing source, an
 * unknown action or a lack of free names puts the item in the skipped list. A target outside the
 * folder, or a failed copy or cut, ends the run and leaves the results of earlier items on disk.
 */
#include "sucai/organise.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/child_limits.h"
#include "platform/process.h"
#include "runtime/ffmpeg_runtime.h"
#include "sucai/delete.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// Limits only the samples in the preview; the counts still cover the whole list.
constexpr std::size_t kSampleItems = 20;
constexpr int kNumberedNames = 999;

// Holds a plan that passed load_plan, so root is an object with the right purpose. Its other
// members are unchecked, and the callers test their types themselves.
struct Plan {
    std::string path_text;  // trimmed, as given
    json::Value root;
};

Result<Plan> load_plan(std::string_view plan_path) {
    Plan plan;
    plan.path_text = trim_unicode_copy(plan_path);
    std::error_code ec;
    if (plan.path_text.empty() || !exists_at(plan.path_text)) return fail("整理计划文件不存在。");
    auto text = read_file(plan.path_text);
    if (!text) return fail("读取整理计划失败：" + text.error());
    // Checked before parsing, so bad bytes are reported as a reading failure and not as a JSON
    // syntax error.
    if (!is_valid_utf8(*text)) return fail("读取整理计划失败：文件内容不是有效的 UTF-8 文本");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析整理计划失败：" + parsed.error());
    plan.root = std::move(*parsed);
    const json::Object* object = plan.root.if_object();
    const json::Value* purpose = object ? object->if_contains("purpose") : nullptr;
    // Compared without trimming: a purpose with a trailing blank is refused. A root that is not an
    // object gets here with a null purpose and fails the same way.
    if (purpose == nullptr || !purpose->is_string() || purpose->get_string() != kSucaiOrganizePlanPurpose) {
        return fail("不是有效的素材整理计划。");
    }
    return plan;
}

// JSON keeps 1 and 1.5 as different number kinds, so each kind is tried in turn. A number written
// as a string, such as "0", counts as absent.
std::optional<double> json_number_field(const json::Value& value, std::string_view key) {
    const json::Value* v = json::member(value, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Matches the raw text, with neither trimming nor case folding, so "Copy" and " clip" match
// nothing here. The apply trims the action before it dispatches on it.
bool action_is(const json::Value& item, std::string_view action) {
    const json::Value* v = json::member(item, "action");
    return v != nullptr && v->is_string() && v->get_string() == action;
}

// Rounds to milliseconds in plain decimal notation: 2.25 becomes "2.250" and 61.0004 becomes
// "61.000".
std::string three_decimals(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

// Puts a finished file under its name without ever replacing what another
// writer put there meanwhile.
Status publish_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel checks the name and moves the file in one step, which leaves no gap for another
    // writer between the two.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two codes lead to the fallback; others, such as EEXIST for a taken name, are real
    // failures and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error_text());
    // File systems without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    ::unlink(from.c_str());
    // The result of the unlink is ignored because the target is already in place; the PartialFile
    // destructor tries the hidden name again.
    return {};
}

// Where a copy or cut is written until it is complete: hidden, beside the
// target, with the target's extension (FFmpeg picks its muxer by it).
struct PartialFile {
    fs::path path;
    // Being a sibling keeps both names in one folder, as a rename or hard link cannot cross file
    // systems.
    explicit PartialFile(const fs::path& target)
        : path(unique_sibling_path(target, "part").string() + target.extension().string()) {}
    // Runs on each way out of the item's scope, early returns included. After a successful rename
    // nothing is left under this name and the removal does nothing; the error_code overload keeps
    // a failed removal from throwing.
    ~PartialFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// The target's real place: ".." worked out, links of the existing part
// followed, so a link inside the output folder cannot lead a write outside.
std::optional<fs::path> contained_target(const fs::path& target, const fs::path& output_real) {
    // An item without a target_path arrives here as an empty path.
    if (target.empty()) return std::nullopt;
    auto real = canonicalize_existing_prefix(resolved_sucai_path(target));
    if (!real) return std::nullopt;
    // The test is strict, so the output folder itself is no valid target. output_real must already
    // be canonical, since it is compared with a path whose links were followed.
    if (!path_strictly_within(*real, output_real)) return std::nullopt;
    // Hands back the resolved path, so later steps write to the place that was checked and not to
    // the plan's spelling of it.
    return *real;
}

}  // namespace

// Only looks and reserves nothing: the name can be taken before the caller uses it, so publishing
// must still refuse to replace.
std::optional<fs::path> unique_target_path(const fs::path& target) {
    if (!exists_no_follow(target)) return target;
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    std::string stem = name, suffix;
    // Splits at the last dot unless it leads the name: "a.b.mov" gives "a.b-1.mov", while
    // ".hidden" stays whole and gives ".hidden-1".
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
        if (!is_valid_utf8(suffix)) suffix.clear();
    }
    if (stem.empty() || !is_valid_utf8(stem)) stem = "material";
    for (int n = 1; n <= kNumberedNames; ++n) {
        fs::path candidate = folder / (stem + "-" + std::to_string(n) + suffix);
        if (!exists_no_follow(candidate)) return candidate;
    }
    return std::nullopt;
}

// Placed before -i, both times are positions in the source, so the cut lasts end minus start.
// Streams are copied without re-encoding, so the real cut points depend on the source's packets
// and keyframes. With -y FFmpeg does not stop to ask about an existing output.
std::vector<std::string> sucai_clip_ffmpeg_args(double start_sec, double end_sec, const std::string& source,
                                                const std::string& output) {
    return {"-y", "-ss", three_decimals(start_sec), "-to", three_decimals(end_sec), "-i", source,
            "-map", "0",  "-c", "copy", output};
}

Result<json::Value> preview_sucai_organize_plan(std::string_view plan_path) {
    const Plan plan = TRY(load_plan(plan_path));
    const json::Value* items = json::member(plan.root, "items");
    const json::Array empty;
    // A missing or mistyped items member previews as an empty list, whereas the apply refuses it.
    const json::Array& list = items != nullptr && items->is_array() ? items->get_array() : empty;
    std::uint64_t copies = 0, clips = 0, skips = 0;
    json::Array samples;
    for (const auto& item : list) {
        // An item with another action, or none, adds to no counter, so the three counts can total
        // less than item_count.
        copies += action_is(item, "copy") ? 1 : 0;
        clips += action_is(item, "clip") ? 1 : 0;
        skips += action_is(item, "skip") ? 1 : 0;
        if (samples.size() < kSampleItems) samples.push_back(item);
    }
    const json::Value* confirm = json::member(plan.root, "requires_client_confirmation");
    json::Object out;
    out["ok"] = true;
    out["plan_path"] = display_path(fs::path(plan.path_text));
    out["output_dir"] = json::trimmed_member_or_empty(plan.root, "output_dir");
    out["item_count"] = static_cast<std::uint64_t>(list.size());
    out["copy_count"] = copies;
    out["clip_count"] = clips;
    out["skip_count"] = skips;
    // Anything but a real boolean reads as true, so a string "no" still asks for confirmation.
    out["requires_client_confirmation"] = confirm != nullptr && confirm->is_bool() ? confirm->get_bool() : true;
    out["sample_items"] = std::move(samples);
    return json::Value(std::move(out));
}

Result<json::Value> apply_sucai_organize_plan(std::string_view plan_path) {
    const Plan plan = TRY(load_plan(plan_path));
    const std::string output_text = json::trimmed_member_or_empty(plan.root, "output_dir");
    if (output_text.empty()) return fail("整理计划缺少 output_dir。");
    const fs::path output_dir(output_text);
    std::error_code ec;
    // Comes before the check of items, so a plan refused for its items still leaves this folder
    // behind.
    fs::create_directories(output_dir, ec);
    if (ec) return fail("创建整理输出目录失败：" + os_error_text(ec));
    const json::Value* items = json::member(plan.root, "items");
    if (items == nullptr || !items->is_array()) return fail("整理计划 items 必须是数组。");
    std::optional<fs::path> ffmpeg;
    // One lookup ahead of the main loop, so a plan with an exact "clip" and no FFmpeg is refused
    // before its first copy.
    for (const auto& item : items->get_array()) {
        if (!action_is(item, "clip")) continue;
        ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
        if (!ffmpeg) return fail("整理计划包含视频裁剪，但没有检测到 FFmpeg。");
        break;
    }
    // Needs an existing folder, hence after its creation.
    auto output_real = fs::canonical(output_dir, ec);
    if (ec) return fail("创建整理输出目录失败：" + os_error_text(ec));

    json::Array executed, skipped;
    for (const auto& item : items->get_array()) {
        const json::Value* action_value = json::member(item, "action");
        // A missing or non-string action means copy, and blanks are trimmed: both 7 and " copy "
        // end up copying.
        const std::string action =
            action_value != nullptr && action_value->is_string() ? trim_unicode_copy(action_value->get_string()) : "copy";
        const std::string material_id = json::trimmed_member_or_empty(item, "material_id");
        if (action == "skip") {
            json::Object entry;
            entry["material_id"] = material_id;
            entry["reason"] = json::trimmed_member_or_empty(item, "reason");
            skipped.push_back(std::move(entry));
            continue;
        }
        const fs::path source(json::trimmed_member_or_empty(item, "source_path"));
        // Tested before the target, so an item whose source is gone is skipped even when its
        // target lies outside the folder.
        if (source.empty() || !exists_at(source)) {
            json::Object entry;
            entry["material_id"] = material_id;
            entry["warning"] = "源文件不存在";
            skipped.push_back(std::move(entry));
            continue;
        }
        const std::string target_text = json::trimmed_member_or_empty(item, "target_path");
        const auto target = contained_target(fs::path(target_text), output_real);
        if (!target) return fail("目标路径不在整理输出目录中：" + display_path_text(target_text));
        auto chosen = unique_target_path(*target);
        if (!chosen) {
            // Every numbered name is taken: nothing is replaced.
            json::Object entry;
            entry["material_id"] = material_id;
            entry["warning"] = "目标文件名已全部被占用：" + display_path(*target);
            skipped.push_back(std::move(entry));
            continue;
        }
        // Runs before the action is checked, so an unknown action still leaves its folder.
        fs::create_directories(chosen->parent_path(), ec);
        if (ec) return fail("创建分类目录失败：" + os_error_text(ec));
        if (action != "copy" && action != "clip") {
            json::Object entry;
            entry["material_id"] = material_id;
            entry["warning"] = "未知 action：" + action;
            skipped.push_back(std::move(entry));
            continue;
        }
        // Written under a hidden name and renamed when complete, so a failed
        // copy or cut never leaves a half file under a name an index would take.
        PartialFile partial(*chosen);
        if (action == "copy") {
            // The material may have been replaced by a FIFO since it was indexed.
            if (auto copied = copy_outside_file(source, partial.path, {.follow_last_link = true}); !copied) {
                return fail("复制素材失败：" + copied.error());
            }
        } else {
            const auto start = json_number_field(item, "start_sec");
            if (!start) return fail("裁剪计划缺少 start_sec。");
            const auto end = json_number_field(item, "end_sec");
            if (!end) return fail("裁剪计划缺少 end_sec。");
            if (*start >= *end) return fail("裁剪计划 end_sec 必须大于 start_sec。");
            // Reached by an action such as " clip": trimmed here, but not matched by the lookup
            // above.
            if (!ffmpeg) return fail("没有检测到 FFmpeg。");
            platform::ProcessRequest request;
            request.program = *ffmpeg;
            request.args = sucai_clip_ffmpeg_args(*start, *end, display_path(source), display_path(partial.path));
            // FFmpeg's own output is not looked at; a little is kept so it cannot fill memory.
            request.max_output_bytes = 64 * 1024;
            // The limit is worked out from the length of the cut in seconds.
            request.timeout = platform::child_limit(platform::ChildWork::media_cut, *end - *start);
            auto run = platform::run_process(request);
            if (!run) return fail("执行 FFmpeg 裁剪失败：" + run.error());
            if (run->timed_out) return fail(platform::child_timeout_message(platform::ChildWork::media_cut, *request.timeout));
            if (!run->success()) return fail("FFmpeg 裁剪失败，请检查源视频编码或裁剪时间。");
        }
        Status placed = publish_no_replace(partial.path, *chosen);
        // Another run took the free name meanwhile: take the next one.
        for (int attempt = 0; !placed && exists_no_follow(*chosen) && attempt < 3; ++attempt) {
            // Searches from the planned target again, not from the lost name: losing "a-2.mp4"
            // leads to "a-3.mp4", not "a-2-1.mp4".
            auto next = unique_target_path(*target);
            // placed still holds the last failure, which is then reported below.
            if (!next) break;
            *chosen = *next;
            placed = publish_no_replace(partial.path, *chosen);
        }
        if (!placed) {
            return fail((action == "copy" ? "复制素材失败：" : "执行 FFmpeg 裁剪失败：") + placed.error());
        }
        json::Object entry;
        entry["material_id"] = material_id;
        entry["action"] = action;
        entry["source_path"] = display_path(source);
        // The name really used, which may carry a number the plan did not have.
        entry["target_path"] = display_path(*chosen);
        executed.push_back(std::move(entry));
    }
    json::Object out;
    // Skipped items do not change this; a caller learns of them from skipped_count and skipped.
    out["ok"] = true;
    out["plan_path"] = display_path(fs::path(plan.path_text));
    out["output_dir"] = display_path(output_dir);
    out["executed_count"] = static_cast<std::uint64_t>(executed.size());
    out["skipped_count"] = static_cast<std::uint64_t>(skipped.size());
    out["executed"] = std::move(executed);
    out["skipped"] = std::move(skipped);
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
