/*
 * Walks a preset's draft and its nested drafts with an explicit stack and appends what each one
 * contributes to the caller's accumulators. Within one draft, segment ends and text positions are
 * written as the tracks are read, while texts and fonts wait until the text segments have been
 * sorted. One font set is carried through the whole walk, so a font is listed once however many
 * drafts name it.
 */
#include "draft/preset_features.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "app/text.h"
#include "draft/readers.h"

namespace tarvo::draft {

namespace {

// A text segment waiting to be sorted. The material pointer borrows from the draft and is read
// again for the fonts once the order is settled.
struct TextCandidate {
    std::uint64_t start_ms;
    std::uint64_t track_index;
    std::uint64_t segment_index;
    std::string text;
    const Value* material;
};

void collect_one_draft(const DraftDocument& document, std::vector<std::string>& texts,
                       std::vector<std::uint64_t>& segment_ends, std::vector<std::string>& fonts,
                       std::unordered_set<std::string>& font_set, PresetDraftFeatures& features) {
    const DraftMaterials materials = document.materials();
    const JsonIdMap text_index = collect_json_ids(materials.bucket_value("texts"));
    std::vector<TextCandidate> candidates;
    const std::span<const Value> tracks = document.tracks();
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const DraftTrack track(&tracks[t]);
        // The type is compared without regard to ASCII case, so "TEXT" is a text track too.
        const bool is_text = ascii_lower(track.type()) == "text";
        const std::span<const Value> segments = track.segments();
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const DraftSegment segment(&segments[s]);
            const std::uint64_t start_ms = segment.target_timerange().start_ms();
            const std::uint64_t duration_ms = segment.target_timerange().duration_ms();
            // Stands before the track-type test, so that segments of all tracks count. A length
            // that rounds to 0 ms adds no end; a start of 2000 ms and a length of 1000 ms add
            // 3000.
            if (duration_ms != 0) segment_ends.push_back(start_ms + duration_ms);
            if (!is_text) continue;
            // Read before the material is looked up: a segment whose material is unknown or blank
            // still gives its position.
            if (const auto y = number_as_double(at_pointer(&segments[s], "/clip/transform/y"))) {
                features.text_ys.push_back(*y);
            }
            const auto found = text_index.find(segment.material_id());
            if (found == text_index.end()) continue;
            std::string text = text_material_text(*found->second);
            // A blank text drops out here, and its fonts with it.
            if (is_blank(text)) continue;
            candidates.push_back(TextCandidate{start_ms, t, s, std::move(text), found->second});
        }
    }
    // Track and segment index settle equal starts, and no two segments of a draft share both.
    std::stable_sort(candidates.begin(), candidates.end(), [](const TextCandidate& a, const TextCandidate& b) {
        return std::tie(a.start_ms, a.track_index, a.segment_index) <
               std::tie(b.start_ms, b.track_index, b.segment_index);
    });
    for (TextCandidate& candidate : candidates) {
        texts.push_back(std::move(candidate.text));
        const DraftTextMaterial material(candidate.material);
        // Title before name, in the order of the sorted texts: this fixes the order of `fonts`.
        for (const std::string_view font : {material.font_title(), material.font_name()}) {
            std::string trimmed(trim_unicode(font));
            // Compared after trimming, so " A " and "A" are one font.
            if (trimmed.empty() || font_set.contains(trimmed)) continue;
            font_set.insert(trimmed);
            fonts.push_back(std::move(trimmed));
        }
    }
    if (materials.bucket_is_nonempty_array("material_animations")) features.has_animation = true;
    if (materials.bucket_is_nonempty_array("stickers")) features.has_sticker = true;
    if (materials.bucket_is_nonempty_array("effects") || materials.bucket_is_nonempty_array("video_effects")) {
        features.has_effect = true;
    }
    if (materials.bucket_is_nonempty_array("audios")) features.has_audio = true;
}

}  // namespace

void collect_preset_draft_features(const Value& draft, std::vector<std::string>& texts,
                                   std::vector<std::uint64_t>& segment_ends, std::vector<std::string>& fonts,
                                   PresetDraftFeatures& features) {
    // Seeded with the fonts the caller already has, so those are not appended again.
    std::unordered_set<std::string> font_set(fonts.begin(), fonts.end());
    // Pre-order, children in array order: a nested draft's texts follow its
    // parent's and precede those of the parent's later siblings.
    std::vector<const Value*> stack{&draft};
    // Known by address, not by content: two equal drafts at different places are both read.
    std::unordered_set<const Value*> visited;
    while (!stack.empty()) {
        const Value* current = stack.back();
        stack.pop_back();
        if (!visited.insert(current).second) continue;
        const DraftDocument document(current);
        // Skips the draft as a whole: its segment ends are not taken and its nested drafts not
        // looked for.
        if (!document.has_materials()) continue;
        collect_one_draft(document, texts, segment_ends, fonts, font_set, features);
        const std::span<const Value> nested = document.nested_drafts();
        // Pushed last to first, since the stack gives back the latest: of children 0 and 1, 1 is
        // pushed first, then 0 is popped and walked with its own children before 1.
        for (std::size_t i = nested.size(); i-- > 0;) {
            if (const Value* child = NestedDraft(&nested[i]).draft()) stack.push_back(child);
        }
    }
}

}  // namespace tarvo::draft
