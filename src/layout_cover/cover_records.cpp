/*
 * Turns cover template records into JSON trees and moves JSON values between memory and disk. The
 * conversions nest: a record's tree is built from its groups' trees, and a group's from its
 * slots'. Reading and writing share no state, and a failure in either comes back as a message that
 * includes the cause.
 */
#include "layout_cover/cover_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"

namespace tarvo::layout_cover {

json::Value to_json(const CoverTextSlot& slot) {
    json::Object out;
    out["material_id"] = slot.material_id;
    out["max_chars"] = slot.max_chars;
    out["sample_text"] = slot.sample_text;
    out["slot_index"] = slot.slot_index;
    return out;
}

json::Value to_json(const CoverTextGroup& group) {
    json::Array slots;
    for (const auto& slot : group.text_slots) slots.push_back(to_json(slot));
    json::Object out;
    out["draft_path"] = group.draft_path;
    out["group_index"] = group.group_index;
    out["source_end_us"] = group.source_end_us;
    out["source_start_us"] = group.source_start_us;
    out["text_slots"] = std::move(slots);
    return out;
}

json::Value to_json(const CoverTemplateRecord& record) {
    json::Array groups;
    for (const auto& group : record.groups) groups.push_back(to_json(group));
    json::Object out;
    out["draft_content_file"] = record.draft_content_file;
    out["groups"] = std::move(groups);
    out["has_background"] = record.has_background;
    out["name"] = record.name;
    // Without a preview the key is still written, as null, rather than left out.
    out["preview_path"] = record.preview_path ? json::Value(*record.preview_path) : json::Value(nullptr);
    out["template_dir"] = record.template_dir;
    out["template_id"] = record.template_id;
    out["warnings"] = json::text_array(record.warnings);
    return out;
}

Result<json::Value> read_cover_json_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail("读取封面模板失败：" + display_path(path) + "，" + bytes.error());
    // Checked before parsing, so wrong bytes are reported as an encoding failure and not as bad
    // JSON.
    if (!is_valid_utf8(*bytes)) {
        return fail("读取封面模板失败：" + display_path(path) + "，stream did not contain valid UTF-8");
    }
    std::string_view text = *bytes;
    // The loop drops repeated marks: a file starting with two loses 3 + 3 bytes before parsing. A
    // mark after the value stays and fails the parse.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    auto value = json::parse(text);
    if (!value) return fail("封面模板 JSON 无效：" + display_path(path) + "，" + json::parse_error_text(value.error()));
    return std::move(*value);
}

Status write_cover_json_file(const std::filesystem::path& path, const json::Value& value) {
    // Built before the open, because O_TRUNC empties the file at once.
    const std::string bytes = json::write_pretty(value);
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail("保存封面模板记录失败：" + last_os_error_text());
    if (auto written = write_all(out.get(), bytes); !written) return fail("保存封面模板记录失败：" + written.error());
    // Some write errors surface only at close, so success is reported only once close has returned
    // 0.
    if (out.close() != 0) return fail("保存封面模板记录失败：" + last_os_error_text());
    return {};
}

}  // namespace tarvo::layout_cover
