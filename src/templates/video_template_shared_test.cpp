/*
 * Runs the shared template helpers on small JSON drafts, hand-built records and a temporary preset
 * folder, and compares exact results. The scan tests fix how a segment becomes a record and how
 * its locator key is spelled; the fold tests then use the same keys and nested drafts. Many inputs
 * hold negative, fractional, missing or duplicate values, so the expected numbers also pin how odd
 * input is read. The folder test writes its files step by step, so its checks must stay in order.
 */
#include "templates/video_template_shared.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::parse_json;

// Takes the two output lists of one scan. The scan appends, so a fresh Scan per call keeps earlier
// records out of the counts.
struct Scan {
    std::vector<Value> texts, media;
};

// Fixes the path to "root" and the reason to "fixed_content", which is why the expected top-level
// records carry these two values.
Scan scan(const char* draft, const std::unordered_set<std::string>& skip = {}) {
    Scan out;
    scan_draft_texts_and_media(parse_json(draft), out.texts, out.media, "root", skip, "fixed_content");
    return out;
}

// Segments are numbered by their place in the track, even past those that yield no record: the
// blank text at 0 is dropped, so t1 keeps segment_index 1. Track types match in any case, and " t1
// " finds the id t1. The audio track and the track without a type add nothing, though both point
// at t1.
TEST(DraftScan, TextAndMediaRecords) {
    const Scan out = scan(R"({
      "materials": {
        "texts": [{"id": "t1", "content": "{\"text\":\"第一\"}", "type": "Subtitle", "transform": {"y": "0.25"}},
                  {"id": "blank", "content": "   "},
                  {"id": "t2", "content": "旧"}, {"id": "t2", "content": "新"}],
        "videos": [{"id": "v1", "material_name": null, "name": "clip", "width": 1920, "height": 1080},
                   {"id": "both", "type": "video", "name": "as video"}],
        "images": [{"id": "both", "type": "photo", "name": "as image", "width": 1000, "height": 1000}]
      },
      "tracks": [
        {"type": "TEXT", "segments": [
          {"material_id": "blank"},
          {"material_id": " t1 ", "target_timerange": {"start": 1500, "duration": 1499}},
          {"material_id": "t2", "target_timerange": {"start": -3, "duration": 2000.0}, "clip": {"transform": {"y": -0.5}}},
          {"material_id": "missing"}]},
        {"type": "Video", "segments": [{"material_id": "v1"}, {"material_id": "both"}]},
        {"type": "audio", "segments": [{"material_id": "t1"}]},
        {"segments": [{"material_id": "t1"}]}
      ]})");
    ASSERT_EQ(out.texts.size(), 2u);
    // Draft times are divided by 1000 and rounded to the nearest: 1500 gives 2 and 1499 gives 1.
    // The y given as a string becomes a number, and the material type is lower-cased.
    EXPECT_EQ(out.texts[0], parse_json(R"({"material_id": "t1", "track_index": 0, "segment_index": 1,
        "draft_path": "root", "start_ms": 2, "duration_ms": 1, "y": 0.25, "material_type": "subtitle",
        "original_text": "第一", "sample_text": "第一", "sample_chars": 2, "suggest_chars": "1-2字",
        "enabled": false, "exclude_reason": "fixed_content"})"));
    // Two materials share the id t2, and the later one supplies the text.
    EXPECT_EQ(out.texts[1].at("original_text"), "新");
    EXPECT_EQ(out.texts[1].at("segment_index"), 2);
    // The negative start reads as 0. The duration 2000.0 also gives 0, not 2, because a
    // floating-point number is not taken as an integer here.
    EXPECT_EQ(out.texts[1].at("start_ms"), 0);
    EXPECT_EQ(out.texts[1].at("duration_ms"), 0);
    EXPECT_EQ(out.texts[1].at("y"), -0.5);
    EXPECT_EQ(out.texts[1].at("material_type"), "text");
    ASSERT_EQ(out.media.size(), 2u);
    // A null material_name gives an empty string; it does not fall back to name, which holds
    // "clip". Without a target_timerange the times are 0.
    EXPECT_EQ(out.media[0], parse_json(R"({"material_id": "v1", "track_index": 1, "segment_index": 0,
        "draft_path": "root", "start_ms": 0, "duration_ms": 0, "material_type": "video", "material_name": "",
        "width": 1920, "height": 1080, "orientation": "landscape", "min_duration_ms": 0, "enabled": false,
        "exclude_reason": "fixed_content"})"));
    // The id "both" occurs under videos and images, and the image entry wins. Its equal sides
    // count as portrait, not landscape.
    EXPECT_EQ(out.media[1].at("material_type"), "photo");
    EXPECT_EQ(out.media[1].at("material_name"), "as image");
    EXPECT_EQ(out.media[1].at("orientation"), "portrait");
}

// A nested draft's own children come before its next sibling. Path indexes are positions in the
// drafts array, so the entry without a draft still takes 0 and n1 becomes drafts[1]. The string in
// n3 yields no record.
TEST(DraftScan, NestedDraftsDepthFirstAndTheSkipSet) {
    const char* draft = R"({
      "materials": {"texts": [{"id": "a", "content": "顶层"}, {"id": "b", "content": "第二"}],
        "drafts": [
          {"id": "no-draft"},
          {"id": "n1", "draft": {"materials": {"texts": [{"id": "x", "content": "一层"}],
            "drafts": [{"draft": {"materials": {"texts": [{"id": "y", "content": "两层"}]},
                                  "tracks": [{"type": "text", "segments": [{"material_id": "y"}]}]}}]},
            "tracks": [{"type": "text", "segments": [{"material_id": "x"}]}]}},
          {"id": "n2", "draft": {"materials": {"texts": [{"id": "z", "content": "兄弟"}]},
            "tracks": [{"type": "text", "segments": [{"material_id": "z"}]}]}},
          {"id": "n3", "draft": "not an object"}]},
      "tracks": [{"type": "text", "segments": [{"material_id": "a"}, {"material_id": "b"}]}]})";
    const Scan all = scan(draft);
    std::vector<std::string> order;
    for (const Value& t : all.texts) {
        order.push_back(std::string(t.at("draft_path").as_string()) + ":" + std::string(t.at("original_text").as_string()) +
                        ":" + std::string(t.at("exclude_reason").as_string()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"root:顶层:fixed_content", "root:第二:fixed_content",
                                               "root.drafts[1]:一层:nested_compound",
                                               "root.drafts[1].drafts[0]:两层:nested_compound",
                                               "root.drafts[2]:兄弟:nested_compound"}));
    // A locator key reads draft_path|track_index|segment_index|material_id. These two keys drop b
    // and z, leaving three of five records, so the skip set works on nested levels too.
    const Scan skipped = scan(draft, {"root|0|1|b", "root.drafts[2]|0|0|z"});
    EXPECT_EQ(skipped.texts.size(), 3u);
    EXPECT_TRUE(scan(R"({"tracks": [{"type": "text", "segments": [{"material_id": "a"}]}]})").texts.empty());
}

TEST(SlotOrders, StartTitleAndLineLength) {
    std::vector<Value> slots{parse_json(R"({"start_ms": 3000, "track_index": 1, "id": 1})"),
                             parse_json(R"({"start_ms": 0, "track_index": 2, "id": 2})"),
                             parse_json(R"({"track_index": 1, "id": 3})"),
                             parse_json(R"({"start_ms": 0, "track_index": -1, "id": 4})"),
                             parse_json(R"({"start_ms": 0, "track_index": 2.5, "id": 5})")};
    // Track indexes -1 and 2.5 read as 0, as does the missing start of id 3. Ids 4 and 5 therefore
    // tie and keep their input order, ahead of track 1, track 2 and the start at 3000.
    sort_by_start_order(slots);
    std::vector<std::int64_t> ids;
    for (const Value& s : slots) ids.push_back(s.at("id").as_int64());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 5, 3, 2, 1}));

    const auto line = [](std::string text, std::uint64_t start, std::uint64_t duration, std::optional<double> y,
                         std::uint64_t segment = 0) {
        VideoTemplateTextSegment r;
        r.text = std::move(text);
        r.start_ms = start;
        r.duration_ms = duration;
        r.y = y;
        r.segment_index = segment;
        return r;
    };
    std::vector<VideoTemplateTextSegment> titles{line("no y", 0, 100, {}), line("y .5", 0, 100, 0.5),
                                                 line("y .2", 0, 100, 0.2), line("short", 0, 100, 0.1000001),
                                                 line("long", 0, 900, 0.1000004), line("later", 10, 100, -1.0)};
    // Both 0.1000001 and 0.1000004 round to the vertical key 100000, so the longer duration goes
    // first. A missing y sorts after the present ones, but only within the same start: "later" has
    // the smallest y and still comes last.
    sort_by_title_line_order(titles);
    std::vector<std::string> texts;
    for (const auto& t : titles) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"long", "short", "y .2", "y .5", "no y", "later"}));

    std::vector<VideoTemplateTextSegment> lines{line("欢迎来到这里", 0, 1, {}), line("Hello world", 0, 1, {}),
                                                line("你好", 9, 1, {}, 2), line("再见", 9, 1, {}, 1),
                                                line("早安", 5, 1, {}, 7)};
    // "Hello world" ranks between two and six visible characters, so its letters are not counted
    // singly. Among the two-character lines the start decides, then the segment index.
    sort_by_line_length_order(lines);
    texts.clear();
    for (const auto& t : lines) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"早安", "再见", "你好", "Hello world", "欢迎来到这里"}));
    EXPECT_EQ(vertical_key(std::nullopt), INT64_MAX);
    EXPECT_EQ(vertical_key(1e300), INT64_MAX);
    EXPECT_EQ(vertical_key(-1e300), INT64_MIN);
    // The scaled value is -0.5, which rounds away from zero.
    EXPECT_EQ(vertical_key(-0.0000005), -1);
}

TEST(AnalysisFolds, EndsKeysAndNestedDrafts) {
    const Value slots = parse_json(R"([{"start_ms": 1000}, {"start_ms": -5, "duration_ms": 10},
                                       {"start_ms": 1000.0, "duration_ms": 1200}])");
    const Value groups = parse_json(R"([{"variants": [{"start_ms": 2000, "duration_ms": 500,
        "draft_path": "root", "track_index": 1, "segment_index": 2, "material_id": "m"}]}, {"name": "no variants"}])");
    // The variant ending at 2000 + 500 = 2500 beats the slots, and the group without variants is
    // passed over.
    EXPECT_EQ(max_segment_end_ms(0, slots.as_array(), groups.as_array()), 2500u);
    EXPECT_EQ(max_segment_end_ms(9000, slots.as_array(), {}), 9000u);
    std::unordered_set<std::string> keys;
    collect_locator_keys(keys, slots.as_array(), groups.as_array(), groups.as_array());
    // Three slots without locator fields collapse into one key: the path defaults to "root" and
    // the other parts stay empty. Passing the same groups twice adds no second key.
    EXPECT_EQ(keys, (std::unordered_set<std::string>{"root|||", "root|1|2|m"}));

    const Value drafts = parse_json(R"([
      {"id": "skip-me"},
      {"draft": {"materials": {"texts": [{"id": "a", "content": "一"}, {"id": "b", "content": "二"}]},
                 "tracks": [{"type": "text", "segments": [{"material_id": "a"}, {"material_id": "b"}, {"material_id": "a"}]}]}},
      {"draft": {"materials": {"texts": [{"id": "a", "content": "一"}]},
                 "tracks": [{"type": "text", "segments": [{"material_id": "a"}, {"material_id": "a"}, {"material_id": "a"}]}]}},
      {"draft": {"materials": {"texts": [{"id": "a", "content": "一"}]},
                 "tracks": [{"type": "text", "segments": [{"material_id": "a"}, {"material_id": "a"}]}]}}])");
    // The count is of text segments, not of materials: drafts[1] and drafts[2] both reach 3,
    // though the latter has a single text. The tie goes to the later one.
    const NestedTextDraft picked = pick_nested_text_draft(drafts.as_array(), {});
    EXPECT_EQ(picked.label, "root.drafts[2]");
    EXPECT_EQ(picked.count, 3u);
    const Value zero = parse_json(R"([{"draft": 1}, {"draft": []}])");
    // An empty array in place of a draft counts 0 records, which ties with the initial 0 and is
    // therefore still picked.
    EXPECT_EQ(pick_nested_text_draft(zero.as_array(), {}).label, "root.drafts[1]");
}

TEST(PresetFolderLookups, ManifestAndMedia) {
    const fs::path folder = testing::make_temp_dir("preset");
    EXPECT_EQ(read_preset_manifest(folder, "p"), json::Object{});
    testing::write_text_file(folder / "b.JSON", R"({"name": "b"})");
    testing::write_text_file(folder / "c.json", R"({"name": "c"})");
    EXPECT_EQ(read_preset_manifest(folder, "p").at("name"), "b");
    testing::write_text_file(folder / "p.json", "{broken");
    // An unreadable p.json ends the search with an empty object; b.JSON is not tried instead.
    EXPECT_EQ(read_preset_manifest(folder, "p"), json::Object{});

    testing::write_text_file(folder / "p.png", "");
    testing::write_text_file(folder / "p.jpg", "");
    constexpr std::string_view kCover[] = {"jpeg", "jpg", "png"};
    // The order of the extension list decides, not the order of writing: jpeg has no entry, so jpg
    // wins over png. The files are empty, as only their presence matters.
    EXPECT_EQ(find_media_file_by_extensions(folder, "p", kCover), folder / "p.jpg");
    EXPECT_EQ(find_media_file_by_extensions(folder, "q", kCover), std::nullopt);
}

}  // namespace
}  // namespace tarvo::templates
