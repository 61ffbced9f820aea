/*
 * Turns the assembly object of a hot template into the smaller object the agent plans from. Slots
 * that are not disabled are cut down to five keys each, some top-level values are copied, and the
 * music object is flattened. What the source lacks becomes null or a default, so the brief has the
 * same top-level keys for every source.
 */
#include "templates/hot_template_config.h"

#include <array>

#include "draft/draft_model.h"

namespace tarvo::templates {

using draft::copy_or_null;
using draft::member;

namespace {

// Writes all five keys, with null for those the slot lacks. A shorter key list would still compile
// and would add an entry under an empty key.
json::Object pick(const json::Value& slot, const std::array<std::string_view, 5>& keys) {
    json::Object entry;
    for (const std::string_view key : keys) entry[key] = copy_or_null(member(slot, key));
    return entry;
}

json::Array reduce_slots(const json::Value* slots, json::Object (*build)(const json::Value&)) {
    json::Array out;
    if (slots == nullptr || !slots->is_array()) return out;
    for (const json::Value& slot : slots->get_array()) {
        const json::Value* enabled = member(slot, "enabled");
        // Only a boolean false drops a slot; 0, "false", null or no value keep it. Indices are
        // copied, not renumbered, so a dropped slot leaves a gap.
        if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
        out.emplace_back(build(slot));
    }
    return out;
}

// The fallback covers a missing key only; a null that is present is copied as null.
json::Value copy_or(const json::Value* value, json::Value fallback) {
    return value != nullptr ? draft::copy_value(*value) : std::move(fallback);
}

}  // namespace

json::Object build_text_slot_entry(const json::Value& slot) {
    return pick(slot, {"duration_ms", "index", "original_text", "start_ms", "suggest_chars"});
}

json::Object build_media_slot_entry(const json::Value& slot) {
    return pick(slot, {"duration_ms", "index", "material_type", "min_duration_ms", "orientation"});
}

json::Object build_hot_template_config(const json::Value& source, std::string_view assembly_config_file) {
    json::Object brief;
    brief["text_slots"] = reduce_slots(member(source, "text_slots"), build_text_slot_entry);
    brief["media_slots"] = reduce_slots(member(source, "media_slots"), build_media_slot_entry);
    brief["schema_version"] = 1;
    brief["template_type"] = "hot_template";
    for (const std::string_view key :
         {"template_slug", "template_name", "orientation", "duration_ms", "text_grouping_policy"}) {
        brief[key] = copy_or_null(member(source, key));
    }
    brief["text_group_summary"] = copy_or(member(source, "text_group_summary"), json::Array{});
    brief["text_group_hints"] = copy_or(member(source, "text_group_hints"), json::Array{});
    const json::Value* bgm = member(source, "template_bgm");
    // bgm is null when the source has no music object; the lookups then find nothing and the
    // defaults apply.
    brief["has_template_bgm"] = copy_or(member(bgm, "has_bgm"), false);
    brief["template_bgm_count"] = copy_or(member(bgm, "count"), 0);
    brief["template_bgm_resources"] = copy_or(member(source, "template_bgm_resources"), json::Array{});
    brief["assembly_config_file"] = assembly_config_file;
    json::Object runtime;
    runtime["generator_hint"] =
        "Agent 只读取本文件进行文案和素材计划；assembly_config_file 是相对本文件所在目录的组装参数文件名，由客户端/生成器读取。";
    runtime["skill_name"] = kHotTemplateSkillName;
    brief["runtime"] = std::move(runtime);
    return brief;
}

}  // namespace tarvo::templates
