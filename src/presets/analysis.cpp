/*
 * Builds the JSON summary of a preset folder from its manifest and its draft.
 * analyze_ai_preset_from_dir checks the folder, settles on a manifest and passes it to
 * analyze_preset_draft. That function first fills a summary from the manifest alone, returns it
 * when the draft cannot be read or parsed, and otherwise overwrites the draft-dependent keys.
 * Every call works on local values, so nothing carries over from one preset to the next.
 */
#include "presets/analysis.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app/fs.h"
#include "app/text.h"
#include "draft/draft_frame.h"
#include "draft/preset_features.h"

namespace tarvo::presets {

namespace {

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) {
        const auto v = value->get_int64();
        // The sign is checked before the cast, or -5 would turn into a huge unsigned duration or
        // size.
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    // Signed and unsigned integers are separate kinds of JSON value, so a number too large for
    // int64 needs this branch. A double such as 90000.0 matches neither and gives nullopt.
    if (value->is_uint64()) return value->get_uint64();
    return std::nullopt;
}

// The fallback key counts only when the first key is absent. With "width":"1920" and
// "cover_width":1920 the string is found, is no integer, and the result is 0. Callers therefore
// read 0 as "no usable size".
std::uint64_t size_member(const json::Value& manifest, std::string_view key, std::string_view fallback_key) {
    const json::Value* value = json::member(manifest, key);
    if (value == nullptr) value = json::member(manifest, fallback_key);
    return non_negative_integer(value).value_or(0);
}

json::Array number_array(const std::vector<std::uint64_t>& numbers) {
    json::Array out;
    for (const auto n : numbers) out.emplace_back(n);
    return out;
}

}  // namespace

std::string_view orientation_from_size(const json::Value& manifest, const json::Value* draft) {
    auto width = size_member(manifest, "width", "cover_width");
    auto height = size_member(manifest, "height", "cover_height");
    // App-saved drafts and drafts of other tools come without a size in any
    // manifest: their canvas tells.
    if ((width == 0 || height == 0) && draft != nullptr) {
        // The canvas replaces both sides together or not at all, so a lone manifest width is never
        // paired with the canvas height.
        const auto frame = draft::draft_frame(*draft);
        if (frame.width > 0 && frame.height > 0) {
            width = frame.width;
            height = frame.height;
        }
    }
    // 1920x1080 is landscape; a square 1080x1080 and a width of 1920 with height 0 are both
    // portrait.
    return height > 0 && height < width ? "landscape" : "portrait";
}

json::Object analyze_preset_draft(const std::filesystem::path& preset_dir, std::string_view slug,
                                  const json::Value& manifest) {
    // A name of another type, such as 5, counts as missing and the slug stands in.
    const json::Value* name_member = json::member(manifest, "name");
    const std::string name = name_member != nullptr && name_member->is_string()
                                 ? std::string(name_member->get_string())
                                 : std::string(slug);
    const std::uint64_t rough_cut = non_negative_integer(json::member(manifest, "rough_cut_duration")).value_or(0);

    // Filled before the draft is touched, because each early return below hands this object out as
    // the whole answer. A value that depends on the draft has to be set again after the parse.
    json::Object out;
    out["schema_version"] = 1;
    out["preset_type"] = "subtitle";
    out["slug"] = slug;
    out["name"] = name;
    out["slot_count"] = 0;
    out["sample_texts"] = json::Array{};
    out["sample_lengths"] = json::Array{};
    out["slot_max_chars"] = json::Array{};
    out["duration_ms"] = rough_cut;
    out["suggest_duration_ms"] = rough_cut;
    out["orientation"] = orientation_from_size(manifest);
    out["has_animation"] = false;
    out["has_effect"] = false;
    out["has_sticker"] = false;
    out["has_audio"] = false;
    out["fonts"] = json::Array{};
    out["style_tags"] = json::Array{"字幕预设"};

    const auto draft_path = preset_dir / "preset_draft" / "draft_content.json";
    if (!is_regular_file_at(draft_path)) return out;
    auto text = read_file(draft_path);
    if (!text) return out;
    auto draft = json::parse(*text);
    if (!draft) return out;

    std::vector<std::string> samples;
    std::vector<std::uint64_t> ends;
    std::vector<std::string> fonts;
    draft::PresetDraftFeatures features;
    draft::collect_preset_draft_features(*draft, samples, ends, fonts, features);

    // Both lists grow in step with the samples, so one index means the same slot in all three
    // arrays of the summary.
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> max_chars;
    for (const auto& sample : samples) {
        const auto length = visible_text_length(sample);
        lengths.push_back(length);
        // A text of visible length 0 still gets a limit of 1, while its recorded length stays 0.
        max_chars.push_back(std::max<std::uint64_t>(length, 1));
    }
    std::uint64_t duration = rough_cut;
    // max_element of an empty range must not be dereferenced, hence the check. A rough cut of
    // 90000 with a last end of 60000 gives 90000; without a rough cut it gives 60000.
    if (!ends.empty()) duration = std::max(duration, *std::max_element(ends.begin(), ends.end()));
    // Where the texts do not cover the draft, its own length tells.
    if (rough_cut == 0) duration = std::max(duration, draft::draft_frame(*draft).duration_ms);
    out["orientation"] = orientation_from_size(manifest, &*draft);

    std::vector<std::string> tags{"字幕预设"};
    if (features.has_animation) tags.emplace_back("有动画");
    if (features.has_effect) tags.emplace_back("有效果");
    if (features.has_sticker) tags.emplace_back("有贴纸");
    // Length 6 is short, 7 to 11 earn no tag, 12 is long. One matching slot is enough, so a draft
    // can carry both tags.
    if (std::any_of(lengths.begin(), lengths.end(), [](auto l) { return l < 7; })) tags.emplace_back("短字幕");
    if (std::any_of(lengths.begin(), lengths.end(), [](auto l) { return l > 11; })) tags.emplace_back("长字幕");
    // std::unique drops only neighbouring equals, so the sort comes first. It also fixes the order
    // of the tags by their UTF-8 bytes: 字幕预设, then the 有 tags, 短字幕, 长字幕.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());

    std::sort(fonts.begin(), fonts.end());
    fonts.erase(std::unique(fonts.begin(), fonts.end()), fonts.end());
    // Cut after sorting, so which eight fonts remain does not depend on their order in the draft.
    if (fonts.size() > 8) fonts.resize(8);

    std::string position = "unspecified";
    if (!features.text_ys.empty()) {
        // The 0.0 start value keeps the sum in double. Heights 0.9 and -0.5 average 0.2, which is
        // "top"; both limits belong to the outer positions.
        const double mean = std::accumulate(features.text_ys.begin(), features.text_ys.end(), 0.0) /
                            static_cast<double>(features.text_ys.size());
        position = mean >= 0.15 ? "top" : mean <= -0.15 ? "bottom" : "middle";
    }

    out["slot_count"] = samples.size();
    out["sample_texts"] = json::text_array(samples);
    out["sample_lengths"] = number_array(lengths);
    out["slot_max_chars"] = number_array(max_chars);
    out["duration_ms"] = duration;
    out["suggest_duration_ms"] = duration;
    out["has_animation"] = features.has_animation;
    out["has_effect"] = features.has_effect;
    out["has_sticker"] = features.has_sticker;
    out["has_audio"] = features.has_audio;
    out["subtitle_position"] = position;
    out["fonts"] = json::text_array(fonts);
    out["style_tags"] = json::text_array(tags);
    return out;
}

Result<json::Object> analyze_ai_preset_from_dir(std::string_view preset_dir,
                                                std::optional<std::string_view> preset_name) {
    const std::filesystem::path folder{std::string(trim_unicode(preset_dir))};
    std::error_code ec;
    if (!is_dir_at(folder) || !is_dir_at(folder / "preset_draft")) {
        return fail(kNotAPresetFolder);
    }
    // A path with a trailing slash has an empty filename: "/x/mine/" takes "mine" from its parent
    // path.
    const std::string last = folder.filename().empty() ? folder.parent_path().filename().string()
                                                        : folder.filename().string();
    const std::string folder_name = is_valid_utf8(last) && !last.empty() ? last : "AI 预设";
    const std::string_view wanted = preset_name ? trim_unicode(*preset_name) : std::string_view();
    const std::string display_name = wanted.empty() ? folder_name : std::string(wanted);

    // The page's name becomes part of a path only when it names one file in
    // this folder; "../x" or "a/b" would read a manifest from elsewhere.
    std::optional<json::Value> manifest;
    // Records that the named file could be read, not that it parsed. A broken file under the
    // wanted name thus still blocks the folder's own manifest, and the summary falls back to the
    // display name.
    bool first_read = false;
    if (validate_folder_name(display_name, "AI 预设")) {
        if (auto text = read_file(folder / (display_name + ".json"))) {
            first_read = true;
            if (auto parsed = json::parse(*text)) manifest = std::move(*parsed);
        }
    }
    if (!first_read && validate_folder_name(folder_name, "AI 预设")) {
        if (auto text = read_file(folder / (folder_name + ".json"))) {
            if (auto parsed = json::parse(*text)) manifest = std::move(*parsed);
        }
    }
    if (!manifest) {
        json::Object fallback;
        fallback["name"] = display_name;
        manifest = json::Value(std::move(fallback));
    }
    // The slug is always the folder's name; the wanted name only steers the choice of manifest and
    // the fallback name.
    return analyze_preset_draft(folder, folder_name, *manifest);
}

}  // namespace tarvo::presets
