/*
 * Brings the title and subtitle texts of an analysis document into one form, in place, then copies
 * the results into its generation plan. The texts have to be rewritten before the copying, or the
 * plan would receive the old ones. Two readers pick the subtitle list and the material plan out of
 * such a document without changing it, and they search in opposite order: subtitles from the
 * document first, material from the nested plan first. Members of an unexpected type are passed
 * over rather than reported.
 */
#include "workbench/video_template_subtitles.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/text.h"

namespace tarvo::workbench {

namespace {

// Drops entries that are not strings or are blank after trimming, so ["  a ", 5, " "] gives ["a"].
std::vector<std::string> clean_lines(const json::Array& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (!line.is_string()) continue;
        std::string text = trim_unicode_copy(line.get_string());
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

std::uint64_t code_points(std::string_view text) {
    std::uint64_t count = 0;
    // decode_utf8 moves pos past one character and its result is not needed. The count is in code
    // points, not bytes: "视频" counts 2 although it takes 6 bytes.
    for (std::size_t pos = 0; pos < text.size(); ++count) (void)decode_utf8(text, pos);
    return count;
}

// Writes the three members together so that line_chars keeps matching lines by index: ["视频",
// "abc"] gets [2, 3]. Other members of the target stay.
void set_lines(json::Object& target, const std::string& text, const std::vector<std::string>& lines) {
    json::Array texts;
    json::Array chars;
    for (const auto& line : lines) {
        texts.emplace_back(line);
        chars.emplace_back(code_points(line));
    }
    target.insert_or_assign("text", text);
    target.insert_or_assign("lines", std::move(texts));
    target.insert_or_assign("line_chars", std::move(chars));
}

std::string joined(const std::vector<std::string>& lines) { return join_texts(lines, ""); }

}  // namespace

void build_video_template_subtitles(json::Value& analysis) {
    auto* document = analysis.if_object();
    if (document == nullptr) return;

    if (auto* title = document->if_contains("title"); title != nullptr && title->is_object()) {
        auto& object = title->get_object();
        // A title without a lines array keeps its text as it is; unlike the subtitles below, it
        // gets no lines made from the text.
        if (const auto* lines = object.if_contains("lines"); lines != nullptr && lines->is_array()) {
            const auto cleaned = clean_lines(lines->get_array());
            set_lines(object, joined(cleaned), cleaned);
        }
    }

    auto* subtitles = document->if_contains("subtitles");
    if (subtitles == nullptr || !subtitles->is_array()) return;
    for (auto& element : subtitles->get_array()) {
        auto* subtitle = element.if_object();
        if (subtitle == nullptr) continue;
        const auto* text = subtitle->if_contains("text");
        // An owned copy, needed because set_lines later replaces the text it comes from.
        const std::string base = text != nullptr && text->is_string() ? trim_unicode_copy(text->get_string()) : "";
        const auto* lines = subtitle->if_contains("lines");
        auto cleaned = lines != nullptr && lines->is_array() ? clean_lines(lines->get_array()) : std::vector<std::string>{};
        // The text stands in when no usable line is left: "  hi " without lines becomes the single
        // line "hi".
        if (cleaned.empty() && !base.empty()) cleaned.push_back(base);
        const auto* style = subtitle->if_contains("style_level");
        // Only the string "03" matches, not a number. With the lines "ab" and "cd" the text
        // becomes "abcd" for "03" and "ab" otherwise, while both lines are kept either way.
        const bool whole = style != nullptr && style->is_string() && style->get_string() == "03";
        const std::string shown = whole ? joined(cleaned) : (cleaned.empty() ? std::string() : cleaned.front());
        // The inserts may move the subtitle's members, so text, lines and style must not be used
        // after this call.
        set_lines(*subtitle, shown, cleaned);
    }

    auto* plan = document->if_contains("generation_plan");
    // A plan is filled only where one exists; none is created.
    if (plan == nullptr || !plan->is_object()) return;
    // Members present in the document overwrite those of the plan; where the document has none,
    // the plan keeps its own.
    for (const char* key : {"title", "subtitles", "favorite_selection", "subtitle_strategy"}) {
        if (const auto* value = document->if_contains(key)) {
            json::Value copy = *value;
            // Looked up again: the insert may move the plan's members, not the document's.
            document->at("generation_plan").get_object().insert_or_assign(key, std::move(copy));
        }
    }
}

// Returns a copy. An empty list in the document still wins over the plan's list, since only the
// type is checked.
json::Array video_template_subtitle_list(const json::Value& analysis) {
    if (const auto* list = analysis.is_object() ? analysis.get_object().if_contains("subtitles") : nullptr;
        list != nullptr && list->is_array()) {
        return list->get_array();
    }
    if (analysis.is_object()) {
        if (const auto* plan = analysis.get_object().if_contains("generation_plan"); plan != nullptr && plan->is_object()) {
            if (const auto* list = plan->get_object().if_contains("subtitles"); list != nullptr && list->is_array()) {
                return list->get_array();
            }
        }
    }
    return {};
}

json::Object video_template_material_plan(const json::Value& analysis) {
    const json::Object* document = analysis.if_object();
    const json::Object* plan = document;
    if (document != nullptr) {
        if (const auto* nested = document->if_contains("generation_plan"); nested != nullptr && nested->is_object()) {
            // Without a nested plan the pointer stays on the document, and both lookups below read
            // the same place.
            plan = &nested->get_object();
        }
    }
    if (plan != nullptr) {
        if (const auto* found = plan->if_contains("material_plan"); found != nullptr && found->is_object()) {
            return found->get_object();
        }
    }
    if (document != nullptr) {
        if (const auto* found = document->if_contains("material_plan"); found != nullptr && found->is_object()) {
            return found->get_object();
        }
    }
    // Gives callers an items array to read even when nothing was found; a plan that was found is
    // returned unchanged, with or without items.
    json::Object empty;
    empty["items"] = json::Array();
    return empty;
}

}  // namespace tarvo::workbench
