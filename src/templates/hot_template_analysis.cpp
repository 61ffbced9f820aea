/*
 * Turns a template's draft JSON and manifest into one analysis object with its slots, excluded
 * items, resources, music, text groups and duration. Slots come from a single draft level: the top
 * one if it has any, otherwise one nested draft. The remaining texts and media of the whole
 * document are then listed as excluded. The steps depend on their order, because the chosen slots
 * decide what the later scan skips and the lists are moved into the result at the end. The
 * directory entry point reads the files and hands the parsed document to the document-level one.
 */
#include "templates/hot_template_analysis.h"

#include <algorithm>
#include <utility>

#include "app/fs.h"
#include "app/text.h"
#include "draft/draft_frame.h"
#include "draft/draft_model.h"
#include "draft/readers.h"
#include "draft/slots.h"
#include "templates/hot_template_config.h"
#include "templates/hot_template_save.h"
#include "templates/local_index.h"
#include "presets/preset_paths.h"
#include "templates/slot_orders.h"
#include "templates/template_copy.h"
#include "templates/template_draft_scan.h"
#include "templates/text_groups.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using draft::member;

// Collects the nested drafts whose id is in the referenced set, in array order, so the caller can
// take the first. The results point into the given JSON, which must outlive them.
std::vector<LabelledDraft> find_referenced_nested_drafts(const json::Value* drafts,
                                                         const std::unordered_set<std::string>& referenced,
                                                         std::string_view parent_label) {
    std::vector<LabelledDraft> found;
    const std::span<const json::Value> elements = draft::elements(drafts);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const json::Value* id = member(elements[i], "id");
        if (id == nullptr || !id->is_string()) continue;
        // The id is trimmed before the lookup, so the set has to hold trimmed ids for a match.
        if (!referenced.contains(std::string(trim_unicode(draft::string_or_empty(id))))) continue;
        const json::Value* nested = member(elements[i], "draft");
        if (nested == nullptr) continue;
        // The label carries the position in the array, not among the matches: a lone match in the
        // third entry is "root.drafts[2]".
        found.push_back(LabelledDraft{nested, std::string(parent_label) + ".drafts[" + std::to_string(i) + "]"});
    }
    return found;
}

// Counts text and media slots together for each nested draft and keeps the highest count. The
// result points into the given JSON.
std::optional<RichestDraft> pick_richest_nested_draft(const json::Value* drafts, std::string_view parent_label) {
    std::optional<RichestDraft> best;
    const std::span<const json::Value> elements = draft::elements(drafts);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const json::Value* nested = member(elements[i], "draft");
        if (nested == nullptr) continue;
        const std::string label = std::string(parent_label) + ".drafts[" + std::to_string(i) + "]";
        // These lists serve only for counting and are dropped after each round, so a caller that
        // wants the slots must collect them again.
        std::vector<json::Value> texts, media;
        draft::collect_draft_slots(*nested, texts, media, label);
        const std::size_t count = texts.size() + media.size();
        // On a tie the later draft wins: counts of 3, 5 and 5 pick the third.
        if (!best || count >= best->count) best = RichestDraft{count, LabelledDraft{nested, label}};
    }
    // A draft without slots can become the best so far, so a best count of zero is turned into no
    // result here.
    if (!best || best->count == 0) return std::nullopt;
    return best;
}

namespace {

// The top level when it has a slot (its slots are left in the two lists);
// else the first referenced nested draft, slots or not; else the nested
// draft with the most slots.
std::optional<LabelledDraft> choose_slot_draft(const json::Value& root, std::vector<json::Value>& texts,
                                               std::vector<json::Value>& media) {
    draft::collect_draft_slots(root, texts, media, "root");
    // Past this line both lists are known to be empty, so the caller can fill them from a nested
    // draft without mixing two levels.
    if (!texts.empty() || !media.empty()) return LabelledDraft{&root, "root"};
    const json::Value* drafts = draft::at_pointer(&root, "/materials/drafts");
    if (drafts == nullptr || !drafts->is_array()) return std::nullopt;
    const std::unordered_set<std::string> ids = draft::collect_object_ids(drafts);
    // Without ids nothing can be referenced, so the walk over the document is skipped and the slot
    // count decides.
    if (!ids.empty()) {
        const auto referenced = draft::collect_extra_material_refs(root, ids);
        auto found = find_referenced_nested_drafts(drafts, referenced, "root");
        if (!found.empty()) return std::move(found.front());
    }
    auto richest = pick_richest_nested_draft(drafts, "root");
    if (!richest) return std::nullopt;
    return std::move(richest->draft);
}

// Takes the list by value and moves its elements out. A caller that passes its list with std::move
// must be done reading it.
json::Array to_array(std::vector<json::Value> values) {
    json::Array array;
    array.reserve(values.size());
    for (json::Value& value : values) array.push_back(std::move(value));
    return array;
}

}  // namespace

json::Object analyze_hot_template_document(const json::Value& root, const json::Value& manifest,
                                           std::string_view template_slug, std::string_view template_name) {
    std::vector<std::string> resources;
    collect_resource_refs(root, resources);
    sort_by_resource_order(resources);
    std::vector<json::Value> audio, music;
    draft::list_draft_audio_materials(root, audio, "root", 0);
    draft::find_draft_music(root, music, "root", 0);

    std::vector<json::Value> text_slots, media_slots;
    const auto slot_draft = choose_slot_draft(root, text_slots, media_slots);
    // When the root was chosen, its slots are already in the lists, and collecting them again
    // would double each one.
    if (slot_draft && slot_draft->draft != &root) {
        draft::collect_draft_slots(*slot_draft->draft, text_slots, media_slots, slot_draft->label);
    }
    sort_by_start_order(text_slots);
    sort_by_start_order(media_slots);

    // The scan for excluded items covers the whole root, including what was just chosen. The
    // locator keys of the chosen slots keep them from being listed a second time as excluded.
    std::unordered_set<std::string> skip;
    for (const auto* list : {&text_slots, &media_slots}) {
        for (const json::Value& slot : *list) skip.insert(draft::segment_locator_key(slot));
    }
    std::vector<json::Value> excluded_texts, excluded_media;
    scan_draft_texts_and_media(root, excluded_texts, excluded_media, "root", skip, kRuleExcluded);
    sort_by_start_order(excluded_texts);
    sort_by_start_order(excluded_media);

    // Numbering runs on the sorted lists and before the group hints are built from the text slots,
    // so moving it would change what later steps see.
    number_slots(text_slots);
    number_slots(media_slots);
    number_excluded_slots(excluded_texts);
    number_excluded_slots(excluded_media);

    std::vector<json::Value> hints = build_text_group_hints(text_slots);
    json::Array summary;
    // The summary reads the hints, so it has to be made before they are moved into the result.
    for (std::string& line : summarize_text_groups(hints)) summary.emplace_back(std::move(line));

    const auto rough_cut = draft::unsigned_integer(member(manifest, "rough_cut_duration"));
    // Where the slots do not cover the draft, its own length tells.
    const std::uint64_t duration_ms =
        rough_cut ? *rough_cut
                  : std::max(max_slot_end_ms({&text_slots, &media_slots}), draft::draft_frame(root).duration_ms);

    json::Object bgm;
    // The count and the flag are taken before the list is moved away below.
    bgm["count"] = static_cast<std::uint64_t>(audio.size());
    bgm["has_bgm"] = !audio.empty();
    bgm["materials"] = to_array(std::move(audio));

    json::Object policy;
    policy["basis"] = "start_ms";
    policy["enabled"] = true;
    policy["meaning"] = kTextGroupingMeaning;
    policy["threshold_ms"] = 5;

    json::Object runtime;
    runtime["generator_hint"] = kHotTemplateGeneratorHint;
    runtime["skill_name"] = kHotTemplateSkillName;

    json::Array resource_list;
    for (std::string& ref : resources) resource_list.emplace_back(std::move(ref));

    // From here on the slot lists are moved into the result. Anything that reads them, such as the
    // duration or the hints, must be computed above.
    json::Object analysis;
    analysis["duration_ms"] = duration_ms;
    analysis["excluded_media_slots"] = to_array(std::move(excluded_media));
    analysis["excluded_text_slots"] = to_array(std::move(excluded_texts));
    analysis["media_slots"] = to_array(std::move(media_slots));
    analysis["orientation"] = orientation_from_size(manifest, &root);
    analysis["resources"] = std::move(resource_list);
    analysis["runtime"] = std::move(runtime);
    analysis["schema_version"] = 1;
    analysis["template_bgm"] = std::move(bgm);
    analysis["template_bgm_resources"] = to_array(std::move(music));
    analysis["template_name"] = template_name;
    analysis["template_slug"] = template_slug;
    analysis["text_group_hints"] = to_array(std::move(hints));
    analysis["text_group_summary"] = std::move(summary);
    analysis["text_grouping_policy"] = std::move(policy);
    analysis["text_slots"] = to_array(std::move(text_slots));
    return analysis;
}

// Fails when the draft file is missing, cannot be read or is not valid JSON, each with its own
// message. The document analysis itself has no failure path.
Result<json::Object> analyze_hot_template_draft(const fs::path& template_dir, std::string_view template_slug,
                                                std::string_view template_name) {
    const fs::path draft_path = template_dir / "preset_draft" / "draft_content.json";
    if (!is_regular_file_at(draft_path)) return fail("预设缺少 preset_draft/draft_content.json，无法分析为爆款模板。");

    fs::path last = template_dir.filename();
    // A path with a trailing slash has an empty filename: for "a/b/" the parent path is "a/b",
    // whose filename is "b".
    if (last.empty()) last = template_dir.parent_path().filename();
    const std::string last_text = last.string();
    // The directory name serves as the manifest name only if it is non-empty, valid UTF-8.
    // Otherwise the slug stands in.
    const std::string manifest_name =
        !last_text.empty() && is_valid_utf8(last_text) ? last_text : std::string(template_slug);
    const json::Value manifest = presets::read_preset_manifest(template_dir, manifest_name);

    auto text = read_file(draft_path);
    if (!text) return fail("读取模板 draft_content.json 失败：" + text.error());
    auto root = json::parse(*text);
    if (!root) return fail("解析模板 draft_content.json 失败：" + root.error());
    // The slot choice holds pointers into the parsed root, which stays alive until this call has
    // returned.
    return analyze_hot_template_document(*root, manifest, template_slug, template_name);
}

}  // namespace tarvo::templates
