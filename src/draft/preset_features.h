#pragma once
// The raw facts that describe a combination preset: its texts, segment ends,
// fonts, text positions and what kinds of materials it carries, gathered in
// one walk over the preset's draft and all its nested drafts.

#include <cstdint>
#include <string>
#include <vector>

#include "draft/draft_model.h"

namespace tarvo::draft {

struct PresetDraftFeatures {
    std::vector<double> text_ys;  // /clip/transform/y of text-track segments
    // Only ever switched on.
    bool has_animation = false;
    bool has_effect = false;
    bool has_sticker = false;
    bool has_audio = false;
};

// Appends to the four accumulators the caller owns. The document's texts come
// first (by start, track, segment), then those of each nested draft, depth
// first; there is no depth limit, and the walk holds its own stack.
void collect_preset_draft_features(const Value& draft, std::vector<std::string>& texts,
                                   std::vector<std::uint64_t>& segment_ends, std::vector<std::string>& fonts,
                                   PresetDraftFeatures& features);

}  // namespace tarvo::draft
