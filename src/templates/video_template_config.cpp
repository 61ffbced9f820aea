/*
 * Turns a loosely typed source object into a brief with a fixed set of keys. Title slots and
 * subtitle variants are filtered first and then cut down to a few fields, and the remaining keys
 * are filled from the source or from defaults. Two kinds of gap are kept apart: plain copied
 * fields become null when missing, while fields with a default take it only when the key is
 * absent, so an explicit null survives. Wrongly typed input is treated as empty or as the default
 * case instead of being reported.
 */
#include "templates/video_template_config.h"

#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/text_segments.h"
#include "templates/video_template_analysis.h"

namespace tarvo::templates {

using json::Array;
using json::Object;
using json::Value;

namespace {

// The tests compare this text in full through the runtime object, so a change of wording has to be
// made in their expected JSON too.
constexpr const char* kConfigGeneratorHint =
    "Agent 只读取本文件进行标题和字幕创作；assembly_config_file 是相对本文件所在目录的组装参数文件名，由客户端/生成器读取。";
constexpr const char* kSecondaryOnRule =
    "为每条主字幕生成一句简洁副字幕，语义对应主字幕，长度短于主字幕；不要在工作台展示。";
constexpr const char* kSecondaryOffRule = "当前模板未检测到副字幕层，不要输出 secondary_text。";

// A missing key yields JSON null, so the key still appears in the output. A present value is
// passed on whatever its type is.
Value copied(const Object& object, std::string_view key) {
    const Value* value = object.if_contains(key);
    return value != nullptr ? *value : Value(nullptr);
}

// Only a literal boolean false switches an entry off. A missing flag, 0 or the string "false"
// leaves it on.
bool switched_off(const Value& object) {
    const Value* enabled = draft::member(object, "enabled");
    return enabled != nullptr && enabled->is_bool() && !enabled->get_bool();
}

// Presence decides, not content: a sample_text of null is returned as null and original_text is
// not consulted.
Value sample_text(const Object& object) {
    if (const Value* text = object.if_contains("sample_text")) return *text;
    if (const Value* text = object.if_contains("original_text")) return *text;
    return nullptr;
}

// Shared by title slots, which keep start_ms, and subtitle variants, which keep variant instead. A
// non-object entry gives the same keys, all null.
Object reduce(const Value& entry, bool with_variant) {
    static const Object kEmpty;
    const Object& object = entry.is_object() ? entry.get_object() : kEmpty;
    Object out;
    for (const char* key : {"duration_ms", "index", "sample_chars", "suggest_chars"}) out[key] = copied(object, key);
    out["sample_text"] = sample_text(object);
    if (with_variant) {
        out["variant"] = copied(object, "variant");
    } else {
        out["start_ms"] = copied(object, "start_ms");
    }
    return out;
}

// Unlike switched_off, this flag must be a literal true to count, so a missing flag or the string
// "true" means off. The rule text follows that result, while the other fields are filled in either
// case.
Object secondary_rule(const Value* source) {
    static const Object kEmpty;
    const Object& layer = source != nullptr && source->is_object() ? source->get_object() : kEmpty;
    const Value* enabled_value = layer.if_contains("enabled");
    const bool enabled = enabled_value != nullptr && enabled_value->is_bool() && enabled_value->get_bool();
    Object out;
    out["enabled"] = enabled;
    out["field"] = "secondary_text";
    // The defaults here replace absent keys only; a null language_hint stays null and does not
    // become "en".
    const Value* hint = layer.if_contains("language_hint");
    out["language_hint"] = hint != nullptr ? *hint : Value("en");
    const Value* name = layer.if_contains("language_name");
    out["language_name"] = name != nullptr ? *name : Value("英语");
    out["rule"] = enabled ? kSecondaryOnRule : kSecondaryOffRule;
    const Value* samples = layer.if_contains("sample_texts");
    out["sample_texts"] = samples != nullptr ? *samples : Value(Array{});
    return out;
}

}  // namespace

// The result views a string literal, not the input, so it stays valid after the value is gone.
std::string_view normalize_title_template_duration_mode(const Value* value) {
    if (value == nullptr || !value->is_string()) return "native";
    const std::string_view text = trim_unicode(draft::string_or_empty(value));
    // The whole trimmed text has to match: " FULL_LENGTH " gives full_video, but full_video_x
    // falls through to native.
    for (const std::string_view full : {"full", "full_length", "full_video"}) {
        if (ascii_iequals(text, full)) return "full_video";
    }
    return "native";
}

Object build_video_template_config(const Value& source_value, std::string_view assembly_config_file) {
    static const Object kEmpty;
    const Object& source = source_value.is_object() ? source_value.get_object() : kEmpty;
    Object config;

    Array slots;
    // Kept unfiltered because the occupancies below are built from this same list, not from the
    // reduced slots.
    const auto source_slots = draft::elements(source.if_contains("title_slots"));
    for (const Value& slot : source_slots) {
        if (!switched_off(slot)) slots.emplace_back(reduce(slot, false));
    }

    Array groups;
    for (const Value& group : draft::elements(source.if_contains("subtitle_style_groups"))) {
        if (switched_off(group)) continue;
        Array variants;
        for (const Value& variant : draft::elements(draft::member(group, "variants"))) {
            if (!switched_off(variant)) variants.emplace_back(reduce(variant, true));
        }
        // A group whose variants are missing or all switched off is dropped. The check also has to
        // precede get_object, since a group that yielded a variant must be an object.
        if (variants.empty()) continue;
        const Object& g = group.get_object();
        groups.emplace_back(Object{{"name", copied(g, "name")},
                                   {"style_level", copied(g, "style_level")},
                                   {"variants", std::move(variants)}});
    }

    const Value* kind = source.if_contains("template_kind");
    // Matched exactly, without trimming or case folding, so "Replica" ends up as standard.
    const bool replica = kind != nullptr && kind->is_string() && kind->get_string() == "replica";

    config["schema_version"] = 2;
    config["template_type"] = "video_template";
    for (const char* key : {"template_slug", "template_name", "orientation", "duration_ms"}) {
        config[key] = copied(source, key);
    }
    config["template_kind"] = replica ? "replica" : "standard";
    config["title_template_duration_mode"] =
        normalize_title_template_duration_mode(source.if_contains("title_template_duration_mode"));
    // Occupancies already in the source win, even when null; otherwise they are derived from the
    // slots.
    if (const Value* occupancies = source.if_contains("title_occupancies")) {
        config["title_occupancies"] = *occupancies;
    } else {
        Array built;
        for (Value& occupancy : draft::build_title_slots(source_slots)) built.push_back(std::move(occupancy));
        config["title_occupancies"] = std::move(built);
    }
    if (const Value* highlight = source.if_contains("subtitle_highlight")) {
        config["subtitle_highlight"] = *highlight;
    } else {
        config["subtitle_highlight"] = Object{{"enabled", true},
                                              {"field", "highlight_terms"},
                                              {"range_field", "highlight_ranges"},
                                              {"style_levels", Array{"01"}}};
    }
    config["secondary_subtitle"] = secondary_rule(source.if_contains("secondary_subtitle"));
    config["assembly_config_file"] = assembly_config_file;
    config["runtime"] = Object{{"generator_hint", kConfigGeneratorHint}, {"skill_name", kVideoTemplateSkillName}};
    // The count has to be read before groups is moved from on the next line. It covers kept groups
    // only: four in the source with one surviving gives 1.
    config["subtitle_style_count"] = static_cast<std::uint64_t>(groups.size());
    config["subtitle_style_groups"] = std::move(groups);
    config["title_slots"] = std::move(slots);
    // A standard template never carries this key, even if the source names a manifest file.
    if (replica) {
        const Value* file = source.if_contains("draft_template_manifest_file");
        config["draft_template_manifest_file"] = file != nullptr ? *file : Value("draft_template_manifest.json");
    }
    return config;
}

}  // namespace tarvo::templates
