#pragma once
// Synthetic template drafts for the draft-template analysis: a showcase
// template (bilingual subtitles, a compound title, a sticker with a mask and a
// transition, text templates, every audio kind, one local file), a small
// plain one, and a writer that lays a draft out in a template folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/json.h"

namespace tarvo::testing {

struct ShowcaseTemplate {
    json::Value root;  // the draft file's content: one compound clip, materials.drafts[1], over the whole root
    std::string main_draft_label = "root.materials.drafts[1].draft";
    std::string title_compound_id;
    std::string primary_text_a, primary_text_b, primary_text_c;  // subtitle track, primary
    std::string secondary_text_a;                                 // paired with primary_text_a
    std::string title_text;                                       // a text on a two-segment text track
    std::string text_template_id, template_text_1, template_text_2;
    std::string sticker_id, mask_id, transition_id, video_id, effect_id;
    std::string music_id, sound_id, extract_music_id;
    std::filesystem::path local_file;  // the file the video material names
};

// `media_dir` receives the local file the video material names.
ShowcaseTemplate make_showcase_template(const std::filesystem::path& media_dir);

// A root draft without nested drafts: one video, one sticker, one text.
json::Value make_plain_template_draft();

// Writes the draft as <template_dir>/<slug>/preset_draft/draft_content.json
// (or below `relative_folder` of the template folder when given) and gives
// the file's path.
std::filesystem::path write_template_draft(const std::filesystem::path& template_dir, std::string_view slug,
                                           const json::Value& draft, std::string_view relative_folder = {});
std::filesystem::path write_template_draft_text(const std::filesystem::path& template_dir, std::string_view slug,
                                                std::string_view text, std::string_view relative_folder = {});

}  // namespace tarvo::testing
