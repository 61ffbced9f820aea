/*
 * Produces editor drafts as JSON for tests, from a few hand-placed items up to very large or very
 * deep documents. `DraftBuilder` fills one draft step by step: a material is added first, and the
 * id it returns is then passed to a segment on a track that already exists. The free functions
 * need no builder: one nests drafts inside an arena, one writes a big draft from a seeded
 * generator, and one enlarges an existing draft text by appending renamed, time-shifted copies of
 * its content. In all of them, segments point to materials by id, so ids and references must
 * change together.
 */
#include "support/draft_fixtures.h"

#include <cstdio>
#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>

namespace tarvo::testing {

using json::Array;
using json::Object;
using json::Value;

// `materials` and `tracks` must exist from the start, because the other methods fetch them with
// `as_object()` and `as_array()`, which do not accept the null that a missing key would yield.
DraftBuilder::DraftBuilder() : draft_(Object{}) {
    Object& root = draft_.as_object();
    root["canvas_config"] = Object{{"width", 1920}, {"height", 1080}, {"ratio", "original"}};
    root["duration"] = 0;
    root["materials"] = Object{};
    root["tracks"] = Array{};
}

// Replaces the whole `canvas_config`, so the `ratio` set by the constructor is gone after this
// call.
DraftBuilder& DraftBuilder::canvas(std::uint64_t width, std::uint64_t height) {
    draft_.as_object()["canvas_config"] = Object{{"width", width}, {"height", height}};
    return *this;
}

// Nothing in the builder derives this from the segments; a test that needs a matching total has to
// set it itself.
DraftBuilder& DraftBuilder::duration(std::uint64_t microseconds) {
    draft_.as_object()["duration"] = microseconds;
    return *this;
}

json::Object& DraftBuilder::materials() { return draft_.as_object()["materials"].as_object(); }

// Looking up a missing name inserts a null, which is then turned into an empty array; a non-array
// value under that name is replaced as well. Use the returned reference at once, since adding
// another bucket can move the members of `materials`.
json::Array& DraftBuilder::bucket(std::string_view name) {
    Value& slot = materials()[name];
    if (!slot.is_array()) slot = Array{};
    return slot.as_array();
}

// Ids are predictable rather than random: a counter of 3 gives
// "M0003-0000-4000-8000-000000023757", as 3 * 7919 is 23757. Materials and segments draw from the
// same counter, so their generated ids never coincide within one builder.
std::string DraftBuilder::next_id() {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "M%04zu-0000-4000-8000-%012zu", counter_, counter_ * 7919);
    ++counter_;
    return buffer;
}

// Keeps an id that the caller supplied as a string and generates one otherwise, overwriting an
// `id` of another type. Supplied ids are not checked for duplicates. The returned id is what
// `add_segment` expects as `material_id`.
std::string DraftBuilder::add_material(std::string_view bucket_name, Object material) {
    std::string id;
    if (const auto* existing = material.if_contains("id"); existing && existing->is_string()) {
        id = std::string(existing->get_string());
    } else {
        id = next_id();
        material["id"] = id;
    }
    // The id was copied out beforehand because `material` is moved from here.
    bucket(bucket_name).emplace_back(std::move(material));
    return id;
}

// `content` is itself JSON written into a string, so a reader has to parse it a second time to
// reach the text and its styles. The single style spans the whole text, its end being
// `text.size()`, a count of bytes.
std::string DraftBuilder::add_text(std::string_view text, Object extra) {
    Object content{{"text", text},
                   {"styles", Array{Object{{"range", Array{0, text.size()}},
                                           {"size", 8.0},
                                           {"fill", Object{{"content", Object{{"solid", Object{{"color",
                                                                                                Array{1.0, 1.0, 1.0}}}}}}}}}}}};
    Object material{{"type", "text"}, {"content", json::write_compact(content)}};
    // Applied after the defaults, so `extra` can replace any of them, `content` included, and can
    // bring its own `id` for `add_material` to keep.
    for (auto& entry : extra) material[entry.key()] = entry.value();
    return add_material("texts", std::move(material));
}

std::string DraftBuilder::add_video(std::string_view name, std::uint64_t width, std::uint64_t height, Object extra) {
    Object material{{"type", "video"}, {"material_name", name}, {"width", width}, {"height", height}};
    for (auto& entry : extra) material[entry.key()] = entry.value();
    return add_material("videos", std::move(material));
}

std::string DraftBuilder::add_audio(std::string_view type, Object extra) {
    Object material{{"type", type}};
    for (auto& entry : extra) material[entry.key()] = entry.value();
    return add_material("audios", std::move(material));
}

// Returns the index of the new track, which is the handle `add_segment` takes. The id follows from
// that index: the third track is "T0002" unless `extra` overrides it.
std::size_t DraftBuilder::add_track(std::string_view type, Object extra) {
    Array& tracks = draft_.as_object()["tracks"].as_array();
    char id[32];
    std::snprintf(id, sizeof id, "T%04zu", tracks.size());
    Object track{{"id", id}, {"type", type}, {"segments", Array{}}};
    for (auto& entry : extra) track[entry.key()] = entry.value();
    tracks.emplace_back(std::move(track));
    return tracks.size() - 1;
}

DraftBuilder& DraftBuilder::add_segment(std::size_t track, std::string_view material_id, std::uint64_t start_us,
                                        std::uint64_t duration_us, Object extra) {
    // `at()` throws for an index that no `add_track` call returned. `as_array()` also fails if the
    // track's `extra` replaced `segments` with something else.
    Array& segments = draft_.as_object()["tracks"].as_array().at(track).as_object()["segments"].as_array();
    // The source range starts at 0 and is as long as the target range, which means normal speed
    // from the beginning of the material. A trimmed or sped-up segment has to pass its own
    // `source_timerange` or `speed` in `extra`. Whether `material_id` exists is not checked, so a
    // dangling reference can be built on purpose.
    Object segment{{"id", next_id()},
                   {"material_id", material_id},
                   {"target_timerange", Object{{"start", start_us}, {"duration", duration_us}}},
                   {"source_timerange", Object{{"start", 0}, {"duration", duration_us}}},
                   {"extra_material_refs", Array{}},
                   {"volume", 1.0}};
    for (auto& entry : extra) segment[entry.key()] = entry.value();
    segments.emplace_back(std::move(segment));
    return *this;
}

// The id is taken as given and no counter value is used. The nested draft is a complete document
// of its own under `draft`, next to whatever keys `extra` adds.
DraftBuilder& DraftBuilder::add_nested_draft(std::string_view id, Value draft, Object extra) {
    Object element{{"id", id}, {"draft", std::move(draft)}};
    for (auto& entry : extra) element[entry.key()] = entry.value();
    bucket("drafts").emplace_back(std::move(element));
    return *this;
}

// Builds `depth` + 1 drafts without recursion, so the depth is not bounded by the call stack while
// building. With a depth of 2 the loop runs levels 2, 1 and 0: level 2 has no `drafts` bucket,
// level 1 holds it as "nested-2", and level 0 is the outermost draft, holding "nested-1".
DeepDraft make_deep_nested_draft(std::size_t depth) {
    auto arena = std::make_unique<json::bj::monotonic_resource>();
    // Not shared, and the arena frees nothing one by one: Boost then skips the
    // recursive teardown of the children.
    const json::bj::storage_ptr sp(arena.get());
    // From the innermost draft outwards, each one moved into its parent.
    Value inner(sp);
    inner = Object(sp);
    for (std::size_t level = depth + 1; level-- > 0;) {
        // Every container is created on `sp`. Moving between values of the same storage only hands
        // over pointers, whereas a mismatch would copy the whole subtree at each level.
        Object draft(sp);
        char id[32];
        std::snprintf(id, sizeof id, "nested-%zu", level);
        Object audio(sp);
        audio["id"] = std::string("audio-") + id;
        audio["type"] = "music";
        audio["music_id"] = std::string("music-") + id;
        Array audios(sp);
        audios.emplace_back(std::move(audio));
        Object materials(sp);
        materials["audios"] = std::move(audios);
        // False only in the first pass, for the innermost draft. In the later passes `inner` is
        // the finished child, and its number is one higher than the current level.
        if (level < depth) {
            Object element(sp);
            element["id"] = std::string("nested-") + std::to_string(level + 1);
            element["draft"] = std::move(inner);
            Array drafts(sp);
            drafts.emplace_back(std::move(element));
            materials["drafts"] = std::move(drafts);
        }
        draft["materials"] = std::move(materials);
        draft["tracks"] = Array(sp);
        inner = Value(std::move(draft));
    }
    // Moved by construction, so the value keeps the arena (an assignment
    // across storages would copy it, recursively).
    return DeepDraft{std::move(arena), Value(std::move(inner))};
}

namespace {

// Each shift leaves exactly as many random bits as the field has hex digits: 32 bits for 8, 16 for
// 4, 12 for 3 and 48 for 12. The literal 4 and A fill the version and variant positions, so the
// result has the shape of a version 4 UUID. With 36 characters and a terminator it fits the
// buffer.
std::string uuid(std::mt19937_64& rng) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%08llX-%04llX-4%03llx-A%03llX-%012llX",
                  static_cast<unsigned long long>(rng() >> 32), static_cast<unsigned long long>(rng() >> 48),
                  static_cast<unsigned long long>(rng() >> 52), static_cast<unsigned long long>(rng() >> 52),
                  static_cast<unsigned long long>(rng() >> 16));
    return buffer;
}

// Only the vertical position varies between callers; scale, rotation and flip stay neutral.
Object clip(double y) {
    return Object{{"alpha", 1.0},
                  {"flip", Object{{"horizontal", false}, {"vertical", false}}},
                  {"rotation", 0.0},
                  {"scale", Object{{"x", 1.0}, {"y", 1.0}}},
                  {"transform", Object{{"x", 0.0}, {"y", y}}}};
}

// Two position keyframes, as a segment that moves across the canvas has.
Array keyframes(std::mt19937_64& rng, std::uint64_t length) {
    Array lists;
    for (const char* property : {"KFTypePositionX", "KFTypePositionY"}) {
        Array frames;
        // Offsets count from the start of the segment, not of the timeline, so the two frames sit
        // at 0 and at the segment's full length. Each frame takes one pseudo-random value from 0.0
        // to 0.999.
        for (const std::uint64_t offset : {std::uint64_t{0}, length}) {
            frames.emplace_back(Object{{"curveType", "Line"}, {"graphID", ""}, {"id", uuid(rng)},
                                       {"left_control", Object{{"x", 0.0}, {"y", 0.0}}},
                                       {"right_control", Object{{"x", 0.0}, {"y", 0.0}}},
                                       {"time_offset", offset}, {"values", Array{static_cast<double>(rng() % 1000) / 1000.0}}});
        }
        lists.emplace_back(Object{{"id", uuid(rng)}, {"keyframe_list", std::move(frames)}, {"material_id", ""},
                                  {"property_type", property}});
    }
    return lists;
}

// `start` moves only the target range; the source range begins at 0 with the same length, in
// keeping with the speed of 1.0. The remaining members are mostly neutral values that give each
// record a realistic size and set of keys.
Object segment_record(std::mt19937_64& rng, const std::string& material_id, std::uint64_t start, std::uint64_t length,
                      Array refs, double y) {
    return Object{{"caption_info", nullptr},
                  {"cartoon", false},
                  {"clip", clip(y)},
                  {"common_keyframes", keyframes(rng, length)},
                  {"enable_adjust", true},
                  {"enable_color_curves", true},
                  {"enable_color_wheels", true},
                  {"enable_lut", true},
                  {"extra_material_refs", std::move(refs)},
                  {"group_id", ""},
                  {"hdr_settings", Object{{"intensity", 1.0}, {"mode", 1}, {"nits", 1000}}},
                  {"id", uuid(rng)},
                  {"intensifies_audio", false},
                  {"is_placeholder", false},
                  {"is_tone_modify", false},
                  {"keyframe_refs", Array{}},
                  {"last_nonzero_volume", 1.0},
                  {"material_id", material_id},
                  {"render_index", 0},
                  {"responsive_layout", Object{{"enable", false}, {"horizontal_pos_layout", 0}, {"size_layout", 0},
                                               {"target_follow", ""}, {"vertical_pos_layout", 0}}},
                  {"reverse", false},
                  {"source_timerange", Object{{"duration", length}, {"start", 0}}},
                  {"speed", 1.0},
                  {"target_timerange", Object{{"duration", length}, {"start", start}}},
                  {"template_id", ""},
                  {"template_scene", "default"},
                  {"track_attribute", 0},
                  {"track_render_index", 0},
                  {"uniform_scale", Object{{"on", true}, {"value", 1.0}}},
                  {"visible", true},
                  {"volume", 1.0}};
}

// The corners of the full frame in fractions of its size, with y growing downwards: the lower
// corners have y 1.0 and the upper ones 0.0. Nothing is cut off.
Object crop() {
    return Object{{"lower_left_x", 0.0},  {"lower_left_y", 1.0},  {"lower_right_x", 1.0}, {"lower_right_y", 1.0},
                  {"upper_left_x", 0.0},  {"upper_left_y", 0.0},  {"upper_right_x", 1.0}, {"upper_right_y", 0.0}};
}

// The duration is at least 10000000 microseconds, while `make_large_draft_text` cuts segments
// shorter than 5000000, so a source range starting at 0 always fits inside the material.
Object video_material(std::mt19937_64& rng, const std::string& id, std::size_t n) {
    const std::string file = uuid(rng) + ".mp4";
    return Object{{"aigc_type", "none"},
                  {"audio_fade", nullptr},
                  {"cartoon_path", ""},
                  {"category_id", ""},
                  {"category_name", "local"},
                  {"check_flag", 63487},
                  {"crop", crop()},
                  {"crop_ratio", "free"},
                  {"crop_scale", 1.0},
                  {"duration", 10000000 + (rng() % 50000000)},
                  {"extra_type_option", 0},
                  {"has_audio", true},
                  {"height", 1080},
                  {"id", id},
                  {"intensifies_audio_path", ""},
                  {"intensifies_path", ""},
                  {"local_material_id", uuid(rng)},
                  {"material_name", "片段素材 " + std::to_string(n) + ".mp4"},
                  {"matting", Object{{"flag", 0}, {"has_use_quick_brush", false}, {"interactiveTime", Array{}},
                                     {"path", ""}, {"strokes", Array{}}}},
                  {"media_path", ""},
                  {"path", "C:/Users/editor/Videos/素材/" + file},
                  {"picture_from", "none"},
                  {"request_id", ""},
                  {"reverse_path", ""},
                  {"source", 0},
                  {"source_platform", 0},
                  {"stable", Object{{"matrix_path", ""}, {"stable_level", 0},
                                    {"time_range", Object{{"duration", 0}, {"start", 0}}}}},
                  {"type", "video"},
                  {"video_algorithm", Object{{"algorithms", Array{}}, {"path", ""}, {"time_range", nullptr}}},
                  {"width", 1920}};
}

// The sample lines mix Chinese and English, so the text contains multi-byte characters, and the
// number `n` makes each one distinct. As in `add_text`, `content` is JSON inside a string, which
// adds a layer of escaped quotes to the finished draft.
Object text_material(std::mt19937_64& rng, const std::string& id, std::size_t n) {
    static constexpr std::string_view kLines[] = {"今天我们来聊一聊剪辑的节奏", "Every frame tells a story",
                                                  "字幕第二行，说明画面里的重点", "下一段马上开始", "记得点赞和关注"};
    const std::string text = std::string(kLines[rng() % std::size(kLines)]) + " #" + std::to_string(n);
    const Object font{{"id", "7290527312370421043"},
                      {"path", "C:/Users/editor/AppData/Local/JianyingPro/User Data/Cache/effect/font/SourceHanSans.ttf"}};
    const Object fill{{"alpha", 1.0}, {"content", Object{{"render_type", "solid"},
                                                         {"solid", Object{{"alpha", 1.0}, {"color", Array{1.0, 1.0, 1.0}}}}}}};
    const Object strokes{{"alpha", 1.0}, {"content", Object{{"solid", Object{{"alpha", 1.0}, {"color", Array{0.0, 0.0, 0.0}}}}}},
                         {"width", 0.08}};
    Object style{{"fill", fill}, {"font", font}, {"range", Array{0, text.size()}}, {"size", 8.0},
                 {"strokes", Array{strokes}}, {"useLetterColor", true}};
    // Copied before it is changed, so the base style still covers the whole text at size 8.0 and
    // only this second one is limited to the range 0 to 4 at size 10.0.
    Object highlight = style;
    highlight["range"] = Array{0, 4};
    highlight["size"] = 10.0;
    const Object content{{"styles", Array{style, highlight}}, {"text", text}};
    return Object{{"add_type", 0},
                  {"alignment", 1},
                  {"background_alpha", 1.0},
                  {"background_color", ""},
                  {"base_content", ""},
                  {"border_color", ""},
                  {"border_width", 0.08},
                  {"content", json::write_compact(content)},
                  {"fixed_height", -1.0},
                  {"fixed_width", -1.0},
                  {"font_category_name", ""},
                  {"font_id", ""},
                  {"font_name", "思源黑体"},
                  {"font_path", "C:/Users/editor/AppData/Local/JianyingPro/User Data/Cache/effect/font/SourceHanSans.ttf"},
                  {"font_resource_id", "7290527312370421043"},
                  {"font_size", 8.0},
                  {"font_title", "思源黑体"},
                  {"id", id},
                  {"language", ""},
                  {"line_spacing", 0.02},
                  {"name", ""},
                  {"shadow_color", "#000000"},
                  {"shadow_point", Object{{"x", 0.6363961030678928}, {"y", -0.6363961030678928}}},
                  {"sub_type", 0},
                  {"text_alpha", 1.0},
                  {"text_color", "#FFFFFF"},
                  {"text_to_audio_ids", Array{}},
                  {"translate_original_text", ""},
                  {"type", "subtitle"},
                  {"typesetting", 0}};
}

// Every third `n` becomes library music with a `music_id`, the others extracted audio with an
// empty one. The caller passes only 4, 9, 14, 19, 24 and so on, so 9 and 24 are music while 4, 14
// and 19 are not.
Object audio_material(std::mt19937_64& rng, const std::string& id, std::size_t n) {
    const bool music = n % 3 == 0;
    return Object{{"app_id", 0},
                  {"category_id", music ? "9" : ""},
                  {"category_name", music ? "热门" : "local"},
                  {"check_flag", 1},
                  {"duration", 30000000 + (rng() % 90000000)},
                  {"effect_id", ""},
                  {"id", id},
                  {"local_material_id", uuid(rng)},
                  {"music_id", music ? std::to_string(7000000000000000000ULL + rng() % 1000000) : std::string()},
                  {"name", music ? "背景音乐 " + std::to_string(n) : "配音 " + std::to_string(n)},
                  {"path", "C:/Users/editor/Music/" + uuid(rng) + ".mp3"},
                  {"request_id", ""},
                  {"resource_id", ""},
                  {"source_platform", music ? 1 : 0},
                  {"team_id", ""},
                  {"text_id", ""},
                  {"type", music ? "music" : "extract_music"},
                  {"wave_points", Array{}}};
}

}  // namespace

// The seed is fixed, so repeated calls with the same count return the same text. The count covers
// all tracks together.
std::string make_large_draft_text(std::size_t segment_count) {
    std::mt19937_64 rng(20240521);
    Array videos, texts, audios, speeds, canvases, animations, mappings, separations, drafts;
    Array video_segments, text_segments, audio_segments;
    std::uint64_t video_at = 0, text_at = 0, audio_at = 0;
    for (std::size_t n = 0; n < segment_count; ++n) {
        // Each segment gets a material of its own and five helper entries, none of them shared, so
        // the helper buckets grow as fast as the segment count.
        const std::string material_id = uuid(rng);
        const std::string speed_id = uuid(rng), canvas_id = uuid(rng), animation_id = uuid(rng), mapping_id = uuid(rng),
                          separation_id = uuid(rng);
        speeds.emplace_back(Object{{"curve_speed", nullptr}, {"id", speed_id}, {"mode", 0}, {"speed", 1.0}, {"type", "speed"}});
        canvases.emplace_back(Object{{"album_image", ""}, {"blur", 0.0}, {"color", ""}, {"id", canvas_id}, {"image", ""},
                                     {"image_id", ""}, {"image_name", ""}, {"source_platform", 0}, {"team_id", ""},
                                     {"type", "canvas_color"}});
        animations.emplace_back(Object{{"animations", Array{}}, {"id", animation_id}, {"multi_language_current", "none"},
                                       {"type", "sticker_animation"}});
        mappings.emplace_back(Object{{"audio_channel_mapping", 0}, {"id", mapping_id}, {"is_config_open", false}, {"type", "none"}});
        separations.emplace_back(Object{{"choice", 0}, {"id", separation_id}, {"production_path", ""},
                                        {"removed_sounds", Array{}}, {"time_range", nullptr}, {"type", "vocal_separation"}});
        // These ids are the only link from the segment to the five entries just added; both sides
        // must use the same variables.
        const Array refs{speed_id, canvas_id, animation_id, mapping_id, separation_id};
        const std::uint64_t length = 1000000 + (rng() % 4000000);
        // Out of every five segments two are video, two text and one audio; a count of 10 gives 4,
        // 4 and 2. Each kind has its own time cursor, advanced by the segment's length, so the
        // segments of a track follow one another without gaps or overlaps.
        switch (n % 5) {
            case 0:
            case 1:
                videos.emplace_back(video_material(rng, material_id, n));
                video_segments.emplace_back(segment_record(rng, material_id, video_at, length, refs, 0.0));
                video_at += length;
                break;
            case 2:
            case 3:
                texts.emplace_back(text_material(rng, material_id, n));
                text_segments.emplace_back(segment_record(rng, material_id, text_at, length, refs, -0.72));
                text_at += length;
                break;
            default:
                audios.emplace_back(audio_material(rng, material_id, n));
                audio_segments.emplace_back(segment_record(rng, material_id, audio_at, length, refs, 0.0));
                audio_at += length;
                break;
        }
    }
    // Takes the segments by value so that the finished arrays can be moved in, and draws the track
    // id from the same generator as everything else.
    const auto track = [&](const char* type, Array segments) {
        return Object{{"attribute", 0}, {"flag", 0}, {"id", uuid(rng)}, {"is_default_name", true}, {"name", ""},
                      {"segments", std::move(segments)}, {"type", type}};
    };
    Object materials{{"audio_effects", Array{}}, {"audio_fades", Array{}}, {"audios", std::move(audios)},
                     {"beats", Array{}}, {"canvases", std::move(canvases)}, {"drafts", std::move(drafts)},
                     {"effects", Array{}}, {"images", Array{}}, {"material_animations", std::move(animations)},
                     {"sound_channel_mappings", std::move(mappings)}, {"speeds", std::move(speeds)},
                     {"stickers", Array{}}, {"text_templates", Array{}}, {"texts", std::move(texts)},
                     {"transitions", Array{}}, {"video_effects", Array{}}, {"videos", std::move(videos)},
                     {"vocal_separations", std::move(separations)}};
    // The cursors advance independently, so the draft lasts as long as its longest track. A count
    // of 0 still gives a valid draft, with three empty tracks and a duration of 0.
    const Value draft = Object{
        {"canvas_config", Object{{"height", 1080}, {"ratio", "original"}, {"width", 1920}}},
        {"color_space", 0},
        {"duration", std::max({video_at, text_at, audio_at})},
        {"fps", 30.0},
        {"id", uuid(rng)},
        {"materials", std::move(materials)},
        {"name", ""},
        {"new_version", "110.0.0"},
        {"platform", Object{{"app_id", 3704}, {"app_source", "lv"}, {"app_version", "5.9.0"}, {"os", "windows"}}},
        {"tracks", Array{track("video", std::move(video_segments)), track("text", std::move(text_segments)),
                         track("audio", std::move(audio_segments))}},
        {"version", 360000}};
    return json::write_compact(draft);
}

namespace {

// Every string of `value` that names one of `ids` gets the round's suffix.
void rename_ids(Value& value, const std::unordered_set<std::string>& ids, const std::string& suffix) {
    // Only a string that equals an id as a whole is changed; an id embedded in a longer string,
    // such as the JSON text in `content`, stays as it is, and so do object keys. Because
    // references are strings too, `material_id` and `extra_material_refs` follow the renamed
    // materials without being named here.
    if (json::bj::string* text = value.if_string()) {
        if (ids.contains(std::string(text->data(), text->size()))) text->append(suffix);
    } else if (Array* array = value.if_array()) {
        for (Value& item : *array) rename_ids(item, ids, suffix);
    } else if (Object* object = value.if_object()) {
        for (auto& member : *object) rename_ids(member.value(), ids, suffix);
    }
}

// Reads a time that may be stored as any JSON number. Missing, negative and non-numeric values
// count as 0 and fractions are cut off: -5 gives 0 and 2.9 gives 2.
std::uint64_t whole_number(const Value* value) {
    if (value == nullptr) return 0;
    if (const std::uint64_t* u = value->if_uint64()) return *u;
    if (const std::int64_t* i = value->if_int64()) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
    if (const double* d = value->if_double()) return *d > 0 ? static_cast<std::uint64_t>(*d) : 0;
    return 0;
}

// Takes the ids of the list's direct elements only. Ids deeper inside, such as those of keyframes,
// are not collected and therefore repeat unchanged in every copy.
void collect_ids(const Value& list, std::unordered_set<std::string>& ids) {
    if (!list.is_array()) return;
    for (const Value& item : list.get_array()) {
        const Value* id = json::member(item, "id");
        // Short ids ("", "0") would rename unrelated strings.
        if (id != nullptr && id->is_string() && id->get_string().size() >= 8) ids.emplace(id->get_string());
    }
}

}  // namespace

// Returns no value if the text does not parse to an object, if `materials` is not an object or
// `tracks` not an array, or if there is no segment at all. Otherwise the original content stays in
// front and the copies are appended behind it.
std::optional<std::string> grow_draft_text(std::string_view draft_text, std::size_t target_bytes) {
    auto parsed = json::parse(draft_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Object& root = parsed->as_object();
    // `contains` is asked first because `[]` would insert a missing key, which could also move the
    // members that these pointers refer to.
    Object* materials = root.contains("materials") ? root["materials"].if_object() : nullptr;
    Array* tracks = root.contains("tracks") ? root["tracks"].if_array() : nullptr;
    if (materials == nullptr || tracks == nullptr) return std::nullopt;
    std::unordered_set<std::string> ids;
    std::uint64_t length = 0;
    std::size_t segments = 0;
    for (const Value& track : *tracks) {
        const Value* list = json::member(track, "segments");
        if (list == nullptr || !list->is_array()) continue;
        collect_ids(*list, ids);
        // `length` becomes the latest segment end over all tracks, which is the distance by which
        // each further round is shifted.
        for (const Value& segment : list->get_array()) {
            ++segments;
            const Value* range = json::member(segment, "target_timerange");
            if (range == nullptr) continue;
            length = std::max(length, whole_number(json::member(*range, "start")) +
                                          whole_number(json::member(*range, "duration")));
        }
    }
    if (segments == 0) return std::nullopt;
    for (const auto& bucket : *materials) collect_ids(bucket.value(), ids);
    // A declared duration beyond the last segment wins, so trailing empty time is repeated too.
    // The minimum of 1 keeps the shift from being zero.
    length = std::max(length, whole_number(json::member(*parsed, "duration")));
    length = std::max<std::uint64_t>(length, 1);
    // One round's share of the text: its materials and its segments.
    std::size_t round_bytes = 0;
    // An estimate from the compact size of what a round adds; the id suffixes are not counted, so
    // the result lands near the target rather than exactly on it.
    for (const auto& bucket : *materials) round_bytes += json::write_compact(bucket.value()).size();
    for (const Value& track : *tracks) {
        if (const Value* list = json::member(track, "segments")) round_bytes += json::write_compact(*list).size();
    }
    const std::size_t base = draft_text.size();
    round_bytes = std::max<std::size_t>(round_bytes, 1);
    // Rounds up and includes the original as round 0. With a base of 1000 bytes, 400 per round and
    // a target of 2000, (1000 + 399) / 400 is 3, so there are 4 rounds. A target not above the
    // base gives 1 round and no copies.
    const std::size_t rounds = target_bytes > base ? 1 + (target_bytes - base + round_bytes - 1) / round_bytes : 1;
    // Snapshots taken before anything is appended. Copying from the live lists would pick up
    // earlier copies as well, and would read from an array while it grows.
    const Object first_materials = *materials;
    std::vector<Array> first_segments;
    for (const Value& track : *tracks) {
        const Value* list = json::member(track, "segments");
        // Tracks without a segment list get an empty entry, so that index `t` means the same track
        // in both containers below.
        first_segments.push_back(list != nullptr && list->is_array() ? list->get_array() : Array{});
    }
    for (std::size_t round = 1; round < rounds; ++round) {
        // Materials and segments of a round share one suffix, so a copied segment refers to the
        // materials copied in the same round, not to the originals.
        const std::string suffix = "-" + std::to_string(round);
        for (const auto& bucket : first_materials) {
            if (!bucket.value().is_array()) continue;
            Array& list = (*materials)[bucket.key()].as_array();
            for (const Value& material : bucket.value().get_array()) {
                Value copy = material;
                rename_ids(copy, ids, suffix);
                list.push_back(std::move(copy));
            }
        }
        for (std::size_t t = 0; t < tracks->size(); ++t) {
            Object* track = (*tracks)[t].if_object();
            if (track == nullptr || first_segments[t].empty()) continue;
            Array& list = (*track)["segments"].as_array();
            for (const Value& segment : first_segments[t]) {
                Value copy = segment;
                rename_ids(copy, ids, suffix);
                Value* range = copy.is_object() ? copy.as_object().if_contains("target_timerange") : nullptr;
                if (range != nullptr && range->is_object() && range->as_object().contains("start")) {
                    Value& start = range->as_object()["start"];
                    // With a length of 10000000, a segment at 2000000 lands at 32000000 in round
                    // 3. No segment ends after `length`, so one round never reaches into the next.
                    // A segment without a `start` is copied unshifted.
                    start = whole_number(&start) + round * length;
                }
                list.push_back(std::move(copy));
            }
        }
    }
    // Set last, since adding a missing `duration` can move the members of `root` and invalidate
    // `materials` and `tracks`. Four rounds of 10000000 give 40000000, the end of the last round.
    root["duration"] = length * rounds;
    return json::write_compact(*parsed);
}

}  // namespace tarvo::testing
