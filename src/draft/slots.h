#pragma once
// The replaceable places and the music of a draft, for the hot-template and
// video-template analyses: text and media slots, which nested drafts the
// timeline uses, the music materials listed and the music really heard, and
// the line variants of a subtitle style group with their second-language lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "draft/draft_model.h"
#include "draft/text_segments.h"

namespace tarvo::draft {

// Appends the DraftSlot objects of the draft's own tracks: text slots of
// "text" tracks and media slots of "video" tracks, in track then segment order.
void collect_draft_slots(const Value& draft, std::vector<Value>& text_slots, std::vector<Value>& media_slots,
                         std::string_view draft_path);

// The candidates (compared trimmed) that some segment of the draft's own
// tracks names in its `extra_material_refs`.
std::unordered_set<std::string> collect_extra_material_refs(const Value& draft,
                                                            const std::unordered_set<std::string>& candidates);

// Appends a DraftAudioEntry per music material of the draft and of every
// nested draft, a material id listed once. Drafts nested more than 64 levels
// below the given one are not read (a parsed draft cannot nest that deep).
void list_draft_audio_materials(const Value& draft, std::vector<Value>& out, std::string_view draft_path,
                                std::uint64_t depth);

// Appends a DraftMusicEntry per music material that an active segment of an
// active track uses, following the nested drafts active segments name, at
// most 16 levels below the document. A draft given as JSON text is parsed.
void find_draft_music(const Value& draft, std::vector<Value>& out, std::string_view draft_path, std::uint64_t depth);

// The template library's line-variant builder: the line's position in its
// group, the group's size and the line.
using LineVariantBuilder =
    std::function<Value(std::size_t position, std::size_t size, const VideoTemplateTextSegment& record)>;

// One line variant per record, in order; a record with a paired
// second-language line gets that line's variant as `secondary_variant`.
// Positions count from first_position.
std::vector<Value> attach_secondary_variants(std::span<const VideoTemplateTextSegment> records, std::size_t size,
                                             TextSegmentGroups candidates,
                                             const LineVariantBuilder& build_subtitle_line_variants,
                                             std::size_t first_position = 0);

}  // namespace tarvo::draft
