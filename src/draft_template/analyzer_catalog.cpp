// Compound clips as title and highlight presets, and the semantic catalogue
// of a template's text styles and standalone elements.

#include <map>
#include <string>
#include <unordered_map>

#include "draft/style_pairing.h"
#include "draft_template/analyzer_builders.h"

namespace tarvo::draft_template {

using draft::at_pointer;
using draft::elements;
using draft::json_u64;
using draft::member;
using draft::string_or_empty;
using draft::unsigned_integer;

// Sorts a template's nested drafts into title and highlight presets, and joins them with the
// subtitle styles and the main draft's loose materials in one JSON catalogue. The catalogue
// builder collects the compound presets first, because the ids of the materials inside them decide
// which stickers, effects, transitions and sounds of the main draft still count as standalone.
// Bilingual pairs are counted next, since a single-language style is listed with only the uses
// that the pairs leave over. The text cache, the set of member ids and the paired usage are handed
// from step to step; nothing is kept between calls.
std::span<const Value> materials_bucket(const Value& draft_value, std::string_view bucket) {
    return elements(member(member(draft_value, "materials"), bucket));
}

namespace {

// The clip of a nested draft with `slots` text-template slots.
std::optional<CompoundClipRef> compound_clip(const Value& main_draft, const Value& nested_entry, std::size_t slots) {
    const std::string id(string_or_empty(member(nested_entry, "id")));
    const Value* nested = member(nested_entry, "draft");
    if (nested == nullptr) return std::nullopt;
    // The slot count comes from the caller, so that a draft whose slots were already collected is
    // not read a second time. None or more than three rules the clip out before the timeline is
    // searched.
    if (slots < 1 || slots > 3) return std::nullopt;
    if (!materials_bucket(*nested, "videos").empty()) return std::nullopt;
    // Keeps the earliest segment that refers to the clip. The comparison below is strict, so of
    // two segments with the same start the first one met, in track order, supplies the duration.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> best;  // start, duration
    for (const Value& track : elements(member(main_draft, "tracks"))) {
        for (const Value& segment : elements(member(track, "segments"))) {
            bool shows = false;
            for (const Value& ref : elements(member(segment, "extra_material_refs"))) {
                if (ref.is_string() && ref.get_string() == id) {
                    shows = true;
                    break;
                }
            }
            if (!shows) continue;
            const Value* range = member(segment, "target_timerange");
            const std::uint64_t start = json_u64(member(range, "start"));
            if (!best || start < best->first) best = std::pair{start, json_u64(member(range, "duration"))};
        }
    }
    // Only a clip shown within the first 200000 µs (0.2 s) counts as opening the draft; a start of
    // exactly 200000 still passes. The duration returned is that of the host segment on the main
    // timeline, which may differ from the nested draft's own.
    if (!best || best->first > 200000) return std::nullopt;
    return CompoundClipRef{id, best->second};
}

}  // namespace

// Collects the slots itself, for a caller with a single entry; collect_compound_presets() already
// holds them and calls compound_clip() directly.
std::optional<CompoundClipRef> read_compound_clip(const Value& main_draft, const Value& nested_entry,
                                                  JsonTextCache* cache) {
    const Value* nested = member(nested_entry, "draft");
    if (nested == nullptr) return std::nullopt;
    return compound_clip(main_draft, nested_entry, collect_text_template_slots(*nested, cache).size());
}

namespace {

Value compound_preset(std::size_t position, const Value& entry, const Value& nested, std::vector<Value> slots) {
    Object preset;
    preset["preset_ref"] = "compound:" + std::string(string_or_empty(member(entry, "id")));
    // The position is the entry's index in the whole drafts bucket, entries without a nested draft
    // included, so skipping an entry must not renumber those after it.
    preset["draft_path"] = "root.drafts[" + std::to_string(position) + "]";
    preset["display_name"] = string_or_empty(member(entry, "name"));
    preset["duration_us"] = json_u64(member(nested, "duration"));
    preset["text_count"] = static_cast<std::uint64_t>(slots.size());
    Array members;
    // The slots are moved out one by one, which is why the function takes the vector by value; the
    // caller must be done with them.
    for (Value& slot : slots) members.emplace_back(std::move(slot));
    preset["members"] = std::move(members);
    preset["audio_count"] = static_cast<std::uint64_t>(materials_bucket(nested, "audios").size());
    preset["sticker_count"] = static_cast<std::uint64_t>(materials_bucket(nested, "stickers").size());
    preset["effect_count"] = static_cast<std::uint64_t>(materials_bucket(nested, "effects").size() +
                                                        materials_bucket(nested, "video_effects").size());
    preset["atomic"] = true;
    preset["classification_source"] = "compound_structure";
    preset["classification_confidence"] = "high";
    return preset;
}

}  // namespace

// Works in two passes because the title is chosen by comparing all entries: the first finds the
// opening clip with the longest host segment, the second files each entry as title, highlight or
// neither. The fallback by duration applies only when the first pass found no clip at all.
CompoundPresets collect_compound_presets(const Value& root_draft, const Value& main_draft,
                                         std::uint64_t main_duration, JsonTextCache* cache) {
    CompoundPresets result;
    const auto entries = elements(at_pointer(&root_draft, "/materials/drafts"));
    // Each nested draft's slots, read once for both passes; only those of
    // one to three slots are kept for the second.
    std::vector<std::vector<Value>> slots_of(entries.size());
    std::optional<CompoundClipRef> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value* nested = member(entries[i], "draft");
        if (nested == nullptr) continue;
        std::vector<Value> slots = collect_text_template_slots(*nested, cache);
        auto clip = compound_clip(main_draft, entries[i], slots.size());
        // On equal host durations the later entry wins, because the comparison admits equality.
        // With hosts of 3000000 and 5000000 µs the second is chosen in either order.
        if (clip && (!chosen || clip->duration_us >= chosen->duration_us)) chosen = std::move(clip);
        // This has to follow compound_clip(), which needs the size before the vector is moved
        // away. A longer list is dropped here, leaving an empty one that the second pass skips.
        if (slots.size() <= 3) slots_of[i] = std::move(slots);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = entries[i];
        const Value* nested = member(entry, "draft");
        if (nested == nullptr) continue;
        std::vector<Value> slots = std::move(slots_of[i]);
        if (slots.empty() || slots.size() > 3) continue;
        const std::uint64_t duration = json_u64(member(nested, "duration"));
        bool title = false;
        if (chosen) {
            // Once an opening clip is chosen, the nested draft's length no longer matters for the
            // title; other entries can only become highlights.
            title = chosen->id == string_or_empty(member(entry, "id"));
        } else {
            // 2 × duration ≥ main duration, without overflow.
            const bool long_enough = duration >= (std::uint64_t{1} << 63) || duration * 2 >= main_duration;
            // For a main duration of 10000000, a nested draft of 5000000 is just long enough and
            // one of 4999999 is not. A main duration of 0 has to be excluded, since every nested
            // duration would satisfy the comparison.
            title = main_duration > 0 && long_enough && materials_bucket(*nested, "videos").empty();
        }
        // A highlight lasts from 1 to 10000000 µs (10 s), both ends included. Unlike a title it
        // may contain videos.
        const bool highlight = !title && duration >= 1 && duration <= 10000000;
        if (!title && !highlight) continue;
        // Ids are gathered only from entries that became a preset, so a dropped entry does not
        // hide main-draft materials from the standalone list.
        for (const std::string_view bucket : {"audios", "stickers", "effects", "video_effects", "transitions"}) {
            for (const Value& material : materials_bucket(*nested, bucket)) {
                result.members.emplace(string_or_empty(member(material, "id")));
            }
        }
        Value preset = compound_preset(i, entry, *nested, std::move(slots));
        (title ? result.title_presets : result.highlight_presets).emplace_back(std::move(preset));
    }
    return result;
}

namespace {

Value standalone_element(std::string_view kind, const Value& material) {
    Object element;
    element["element_ref"] = std::string(kind) + ":" + std::string(string_or_empty(member(material, "id")));
    element["kind"] = kind;
    element["display_name"] = string_or_empty(member(material, "name"));
    element["classification_source"] = "main_timeline_material";
    return element;
}

}  // namespace

Value build_semantic_catalog(const Value& root_draft, const Value& main_draft, std::uint64_t main_duration,
                             const Value& slots, const Array& style_presets, JsonTextCache* cache) {
    std::vector<draft::SubtitleItem> subtitle;
    for (const Value& slot : elements(member(slots, "subtitle"))) subtitle.push_back(draft::subtitle_item(slot));
    return build_semantic_catalog(root_draft, main_draft, main_duration, subtitle, style_presets, cache);
}

Value build_semantic_catalog(const Value& root_draft, const Value& main_draft, std::uint64_t main_duration,
                             std::span<const draft::SubtitleItem> subtitle, const Array& style_presets,
                             JsonTextCache* cache) {
    CompoundPresets compounds = collect_compound_presets(root_draft, main_draft, main_duration, cache);
    const draft::StyleIndex styles =
        draft::index_presets_by_style_ref(std::span<const Value>(style_presets.data(), style_presets.size()));

    // The keys are views of the style refs held by the subtitle items, which must therefore
    // outlive this map. Uses are counted whatever the slot's role, while the primary total also
    // includes slots without a style ref.
    std::unordered_map<std::string_view, std::uint64_t> uses;
    std::uint64_t total_primary = 0;
    for (const draft::SubtitleItem& slot : subtitle) {
        if (!slot.style_ref.empty()) ++uses[slot.style_ref];
        if (slot.subtitle_role == "primary") ++total_primary;
    }

    // pair_bilingual_subtitles() adds to this while it builds the pair presets. The style loop and
    // the policy below read it, so this loop has to finish first.
    draft::PairedUsage paired;
    Array presets;
    for (const draft::BilingualPair& pair : draft::count_bilingual_pairs(subtitle)) {
        if (auto preset = draft::pair_bilingual_subtitles(pair, styles, paired)) presets.emplace_back(std::move(*preset));
    }

    for (const Value& style : style_presets) {
        const std::string_view style_ref = string_or_empty(member(style, "style_ref"));
        if (style_ref.empty()) continue;
        // The first variant with a string role decides for the whole style; without one it counts
        // as primary. Secondary styles get no preset of their own here.
        std::string role = "primary";
        for (const Value& variant : elements(member(style, "language_variants"))) {
            const Value* variant_role = member(variant, "subtitle_role");
            if (variant_role == nullptr || !variant_role->is_string()) continue;
            role = std::string(variant_role->get_string());
            break;
        }
        if (role == "secondary") continue;
        // Uses seen in the slots come first, then the style's recorded sample count, then 1. A
        // recorded count of 0 is kept as 0 and drops the style below.
        std::uint64_t use_count = 1;
        if (const auto found = uses.find(style_ref); found != uses.end()) {
            use_count = found->second;
        } else if (const auto count = unsigned_integer(member(style, "sample_count"))) {
            use_count = *count;
        }
        const auto paired_found = paired.find(std::string(style_ref));
        const std::uint64_t paired_count = paired_found != paired.end() ? paired_found->second : 0;
        // The counts are unsigned, so a paired count above the use count must give 0 instead of
        // wrapping round. Four uses with two in pairs leave 2; a style used wholly in pairs is
        // left out.
        const std::uint64_t monolingual = use_count > paired_count ? use_count - paired_count : 0;
        if (monolingual == 0) continue;
        Object preset;
        preset["preset_ref"] = "normal:" + std::string(style_ref);
        const Value* display_name = member(style, "display_name");
        preset["display_name"] = display_name != nullptr ? draft::copy_value(*display_name) : Value(nullptr);
        preset["members"] = Array{draft::build_subtitle_style_preset(style, role)};
        preset["text_count"] = std::uint64_t{1};
        preset["sample_count"] = monolingual;
        preset["bilingual"] = false;
        preset["atomic"] = true;
        preset["classification_source"] = "subtitle_style_signature";
        preset["classification_confidence"] = "high";
        presets.emplace_back(std::move(preset));
    }
    // Bilingual and normal presets were appended in separate loops; sorting them together gives an
    // order independent of that.
    draft::sort_presets_by_preset_ref(presets);

    std::uint64_t bilingual = 0;
    for (const auto& [style_ref, count] : paired) bilingual += count;
    Object policy;
    policy["total_primary_count"] = total_primary;
    policy["bilingual_count"] = bilingual;
    policy["monolingual_count"] = total_primary > bilingual ? total_primary - bilingual : 0;
    // Without primary subtitles the ratio is set to 0.0, as dividing zero by zero would give NaN.
    // Two paired lines out of four primaries give 0.5.
    policy["bilingual_ratio"] =
        total_primary == 0 ? 0.0 : static_cast<double>(bilingual) / static_cast<double>(total_primary);
    policy["capacity_policy"] = "smallest_fitting_observed_max";
    policy["overflow_policy"] = "split_subtitle";
    policy["truncate_text"] = false;

    Array standalone;
    for (const auto& [bucket, kind] : {std::pair{"stickers", "sticker"}, std::pair{"effects", "effect"},
                                       std::pair{"video_effects", "video_effect"},
                                       std::pair{"transitions", "transition"}}) {
        for (const Value& material : materials_bucket(main_draft, bucket)) {
            // A material that also belongs to a compound preset is left out here, because the
            // preset is atomic and already brings it along.
            if (compounds.members.contains(std::string(string_or_empty(member(material, "id"))))) continue;
            standalone.emplace_back(standalone_element(kind, material));
        }
    }
    for (const Value& material : materials_bucket(main_draft, "audios")) {
        if (compounds.members.contains(std::string(string_or_empty(member(material, "id"))))) continue;
        const Value* type = member(material, "type");
        // Only audio typed exactly "music" is excluded; a missing type or one that is not a string
        // counts as a sound effect.
        if (type != nullptr && type->is_string() && type->get_string() == "music") continue;
        standalone.emplace_back(standalone_element("sound_effect", material));
    }

    Object audio_policy;
    audio_policy["bgm"] = "loop_or_trim_to_master_duration";
    audio_policy["sound_effects"] = "follow_sample_ratio";
    audio_policy["exclude_original_voice_when_master_audio_exists"] = true;
    Object rules;
    rules["compound_presets_are_atomic"] = true;
    rules["frontend_must_not_regroup_by_timing"] = true;
    rules["media_images_and_videos_share_material_slots"] = true;

    Object catalog;
    catalog["schema_version"] = std::uint64_t{1};
    // Must be read before the highlight presets are moved into the catalogue, after which the
    // array no longer tells whether there were any.
    const bool has_highlights = !compounds.highlight_presets.empty();
    catalog["title_presets"] = std::move(compounds.title_presets);
    catalog["highlight_presets"] = std::move(compounds.highlight_presets);
    catalog["normal_subtitle_presets"] = std::move(presets);
    catalog["subtitle_policy"] = std::move(policy);
    catalog["standalone_elements"] = std::move(standalone);
    catalog["audio_policy"] = std::move(audio_policy);
    catalog["highlight_source"] = has_highlights ? "template_only" : "none";
    catalog["analysis_issues"] = Array{};
    catalog["rules"] = std::move(rules);
    return catalog;
}

}  // namespace tarvo::draft_template
