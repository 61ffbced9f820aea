#pragma once
// A preset draft read as a video template: which texts are title slots, which
// subtitle track carries the template's subtitle style (with sample lines),
// whether a second-language layer runs under it, and which texts and media
// stay out of the brief. Reads the draft and the preset manifest; writes
// nothing.

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "templates/video_template_variants.h"

namespace tarvo::templates {

inline constexpr std::string_view kVideoTemplateSkillName = "tarvo-video-template-skill";

// "en", "ja", "ko" by the counts of letters, kana, Hangul and ideographs.
std::optional<std::string_view> detect_text_language(std::string_view text);

// The draft whose texts are analysed, with the label its records carry.
struct TextSourceDraft {
    const json::Value* draft = nullptr;
    std::string label;
};
TextSourceDraft choose_text_source_draft(const json::Value& root);

struct SubtitleTracks {
    std::vector<TextTrackGroup> groups;  // every text track, ascending
    std::optional<TextTrackGroup> main;  // leading title taken off
    std::optional<VideoTemplateTextSegment> leading_title;
    std::vector<TextTrackGroup> secondary;
    std::vector<TextTrackGroup> extra;
    std::unordered_set<std::uint64_t> claimed;
};
// Groups the records by track and tells the subtitle tracks apart.
SubtitleTracks classify_subtitle_tracks(std::vector<VideoTemplateTextSegment> records);

// Title entries of the best group of one to three lines that start the
// video together and leave it together; empty when there is none.
std::vector<json::Value> detect_fixed_title_group(const SubtitleTracks& tracks);

// When no fixed title exists: the texts of the nested compound draft shown
// longest at the start of the timeline, moved out of `text_entries` and
// re-timed onto it.
std::vector<json::Value> take_nested_compound_title(const json::Value& root, const json::Value& source,
                                                    std::vector<json::Value>& text_entries);

json::Value build_secondary_subtitle(std::span<const TextTrackGroup> secondary);

// The VideoTemplateAnalysis of <folder>/preset_draft/draft_content.json.
Result<json::Value> analyze_video_template(const std::filesystem::path& template_folder, std::string_view slug,
                                           std::string_view name);
// The same with that draft as the caller parsed it already (null: read it).
Result<json::Value> analyze_video_template(const std::filesystem::path& template_folder, std::string_view slug,
                                           std::string_view name, const json::Value* draft);
// The same, its excluded media slots (most of a large draft's analysis)
// made on a thread of their own and handed over by `excluded_media`: the
// analysis holds an empty list in their place. The tree must stay unchanged
// and alive until the list is taken (its root value may move).
Result<json::Value> analyze_video_template(const std::filesystem::path& template_folder, std::string_view slug,
                                           std::string_view name, const json::Value& draft,
                                           std::future<json::Array>& excluded_media);

}  // namespace tarvo::templates
