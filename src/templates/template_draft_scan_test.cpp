/*
 * Runs scan_draft_texts_and_media over small hand-written drafts and large generated ones, and
 * compares the records with what the drafts should yield. Most checks reduce the records to a line
 * of places, which shows at once which segments were taken and in which order; a few look at the
 * members themselves. One shared draft holds the odd cases, while the generated drafts try deep
 * nesting and levels large enough to be scanned in runs.
 */
#include "templates/template_draft_scan.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using testing::parse_json;

struct Scan {
    std::vector<json::Value> texts;
    std::vector<json::Value> media;
};

// The fixed path "root" is the start of the places and skip keys used below, and the fixed reason
// marks the records of the outermost draft.
Scan scan(const json::Value& draft, const std::unordered_set<std::string>& skip = {}) {
    Scan out;
    scan_draft_texts_and_media(draft, out.texts, out.media, "root", skip, kRuleExcluded);
    return out;
}

// "draft_path|track|segment|material_id" of every record.
std::string places(const std::vector<json::Value>& records) {
    // The part before each ";" has the form of a segment locator key, so a place that is seen here
    // can be put into a skip set as it stands.
    std::string out;
    for (const json::Value& r : records) {
        out += std::string(r.at("draft_path").as_string()) + "|" + std::to_string(r.at("track_index").as_uint64()) +
               "|" + std::to_string(r.at("segment_index").as_uint64()) + "|" +
               std::string(r.at("material_id").as_string()) + ";";
    }
    return out;
}

// Holds the odd input in one draft: ids with spaces around them, ids used twice, a blank text,
// sizes of zero, a numeric material_id, and segments that are no array. The audio track and the
// one without a type give no records but still count, so the first video track has index 3. Of the
// nested entries, the first has no draft, the second holds a string, and the third holds a real
// draft with another inside.
const char* kDraft = R"({
  "materials": {
    "texts": [
      {"id": "t1", "content": "{\"text\":\"标题文字\"}", "type": "SubTitle", "clip": {"transform": {"y": 0.4}}},
      {"id": "blank", "content": "   "},
      {"id": "t2", "content": "first"},
      {"id": "t2", "content": "second", "transform": {"y": "-0.25"}},
      {"id": " spaced ", "content": "never found"}
    ],
    "videos": [
      {"id": "v1", "type": "video", "material_name": null, "name": "clip", "width": 1920, "height": 1080},
      {"id": "both", "type": "video", "name": "from videos"}
    ],
    "images": [
      {"id": "p1", "type": "photo", "name": "clip", "width": 1000, "height": 1000},
      {"id": "both", "type": "photo", "name": "from images", "width": 1920, "height": 0}
    ],
    "drafts": [
      {"id": "n0"},
      {"id": "n1", "draft": "not an object"},
      {"id": "n2", "draft": {
        "materials": {"texts": [{"id": "inner", "content": "里面"}], "drafts": [{"draft": {"materials": {},
          "tracks": [{"type": "text", "segments": [{"material_id": "gone"}]}]}}]},
        "tracks": [{"type": "text", "segments": [{"material_id": "inner"}]}]}}
    ]
  },
  "tracks": [
    {"type": "TEXT", "segments": [
      {"material_id": "blank"},
      {"material_id": " t1 ", "target_timerange": {"start": 1500, "duration": 1499}},
      {"material_id": "t2", "target_timerange": {"start": -5, "duration": 2000.0}},
      {"material_id": "spaced"},
      {"material_id": "missing"}
    ]},
    {"type": "audio", "segments": [{"material_id": "v1"}]},
    {"segments": [{"material_id": "t1"}]},
    {"type": "Video", "segments": [
      {"material_id": "v1", "target_timerange": {"start": 0, "duration": 3000000}},
      {"material_id": "p1"},
      {"material_id": "both"},
      {"material_id": 7}
    ]},
    {"type": "video", "segments": "no array"}
  ]
})";

TEST(TemplateDraftScan, RecordsOfTextAndVideoTracksThenNestedDraftsDepthFirst) {
    const json::Value draft = parse_json(kDraft);
    const Scan out = scan(draft);
    // " t1 " is found because the segment's id is trimmed; "spaced" is not, because the material's
    // id keeps its spaces. The innermost draft is visited as well, but its segment names no
    // material and leaves no record.
    EXPECT_EQ(places(out.texts), "root|0|1|t1;root|0|2|t2;root.drafts[2]|0|0|inner;");
    // The fourth segment's material_id is a number and gives no record.
    EXPECT_EQ(places(out.media), "root|3|0|v1;root|3|1|p1;root|3|2|both;");

    const json::Value& title = out.texts[0];
    // The times are in thousandths of a millisecond and rounded to the nearest: 1500 becomes 2 and
    // 1499 becomes 1. The type "SubTitle" comes out lowered, and the id without its spaces. The
    // expected members stand in key order, not in the order the scan sets them.
    EXPECT_EQ(json::write_compact(title),
              R"({"draft_path":"root","duration_ms":1,"enabled":false,"exclude_reason":"rule_excluded",)"
              R"("material_id":"t1","material_type":"subtitle","original_text":"标题文字","sample_chars":4,)"
              R"("sample_text":"标题文字","segment_index":1,"start_ms":2,"suggest_chars":"3-4字","track_index":0,)"
              R"("y":0.4})");
    // The later of two materials with one id; y from the material; bad times read 0.
    EXPECT_EQ(out.texts[1].at("original_text"), "second");
    // The draft gives this offset as the string "-0.25"; the record holds a number.
    EXPECT_EQ(out.texts[1].at("y"), -0.25);
    EXPECT_EQ(out.texts[1].at("start_ms"), 0);
    EXPECT_EQ(out.texts[1].at("duration_ms"), 0);
    EXPECT_EQ(out.texts[1].at("material_type"), "text");
    // Neither the segment nor the material has an offset, so the member is there but null.
    EXPECT_TRUE(out.texts[2].at("y").is_null());
    EXPECT_EQ(out.texts[2].at("exclude_reason"), "nested_compound");

    // The name is empty although the material has "name": "clip", because a material_name that is
    // present, even as null, settles it.
    EXPECT_EQ(json::write_compact(out.media[0]),
              R"({"draft_path":"root","duration_ms":3000,"enabled":false,"exclude_reason":"rule_excluded",)"
              R"("height":1080,"material_id":"v1","material_name":"","material_type":"video","min_duration_ms":3000,)"
              R"("orientation":"landscape","segment_index":0,"start_ms":0,"track_index":3,"width":1920})");
    EXPECT_EQ(out.media[1].at("material_type"), "photo");
    EXPECT_EQ(out.media[1].at("material_name"), "clip");
    // 1000x1000: a square is not wider than high, so it counts as portrait.
    EXPECT_EQ(out.media[1].at("orientation"), "portrait");
    // The id "both" is in videos and in images, and the image's entry wins.
    EXPECT_EQ(out.media[2].at("material_name"), "from images");
    // The width is 1920 but the height 0, and without a height the medium cannot be landscape.
    EXPECT_EQ(out.media[2].at("orientation"), "portrait");
}

TEST(TemplateDraftScan, SkipSetLeavesPlacedSegmentsOut) {
    const json::Value draft = parse_json(kDraft);
    // The first three keys each remove a record, one of them in a nested draft. The last has the
    // id with its spaces, while the locator key uses the trimmed id, so t1 stays.
    const Scan out = scan(draft, {"root|0|2|t2", "root.drafts[2]|0|0|inner", "root|3|1|p1", "root|0|1| t1 "});
    EXPECT_EQ(places(out.texts), "root|0|1|t1;");
    EXPECT_EQ(places(out.media), "root|3|0|v1;root|3|2|both;");
}

TEST(TemplateDraftScan, DraftsWithoutMaterialsOrTracks) {
    struct Case {
        const char* draft;
        const char* texts;
    };
    // The first draft has tracks but no materials and gives nothing. The second has materials but
    // no tracks of its own, and its nested draft must still be reached. A root that is an array or
    // null is passed over without an error.
    const Case cases[] = {
        {R"({"tracks":[{"type":"text","segments":[{"material_id":"a"}]}]})", ""},
        {R"({"materials":{"drafts":[{"draft":{"materials":{"texts":[{"id":"a","content":"x"}]},
             "tracks":[{"type":"text","segments":[{"material_id":"a"}]}]}}]}})",
         "root.drafts[0]|0|0|a;"},
        {"[1, 2]", ""},
        {"null", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(places(scan(parse_json(c.draft)).texts), c.texts) << c.draft;
}

TEST(TemplateDraftScan, DeepNestingIsWalkedWithoutRecursion) {
    // Built directly: far deeper than any parser would accept.
    constexpr int kDepth = 3000;
    // The innermost level is the only one with a text, so the walk has to get all the way down to
    // find anything.
    json::Value draft = parse_json(R"({"materials":{"texts":[{"id":"a","content":"底"}]},
        "tracks":[{"type":"text","segments":[{"material_id":"a"}]}]})");
    // Each round wraps the draft so far in one more level. Values are moved, not copied, so the
    // cost of a round does not grow with the depth.
    for (int i = 0; i < kDepth; ++i) {
        json::Object element;
        element["draft"] = std::move(draft);
        json::Array drafts;
        drafts.push_back(std::move(element));
        json::Object materials;
        materials["drafts"] = std::move(drafts);
        json::Object level;
        level["materials"] = std::move(materials);
        draft = std::move(level);
    }
    const Scan out = scan(draft);
    ASSERT_EQ(out.texts.size(), 1u);
    std::string path = "root";
    for (int i = 0; i < kDepth; ++i) path += ".drafts[0]";
    // The path gains one ".drafts[0]" for each of the 3000 levels, so a level missed or visited
    // twice would change it.
    EXPECT_EQ(out.texts[0].at("draft_path").as_string(), path);
}

// A level of thousands of segments is scanned in runs side by side: the
// records and their order are those of a scan one segment after another.
TEST(ScanDraftTextsAndMedia, ALargeLevelKeepsTrackAndSegmentOrder) {
    // Text and video segments count together against the threshold of 4000: 40 gives 80 places and
    // one pass, 3001 gives 6002 places and runs.
    for (const std::size_t count : {std::size_t{40}, std::size_t{3001}}) {
        json::Array texts, videos, text_segments, video_segments, other_segments;
        std::unordered_set<std::string> skip;
        std::string expected_texts, expected_media;
        for (std::size_t s = 0; s < count; ++s) {
            const std::string n = std::to_string(s);
            // Every eleventh text is blank, every seventh place skipped, every
            // fifth segment names no known material.
            texts.push_back(json::Object{{"id", "t" + n}, {"content", s % 11 == 0 ? " " : "line " + n}});
            videos.push_back(json::Object{{"id", "v" + n}, {"type", "video"}, {"width", 10}, {"height", 20}});
            const std::string text_id = s % 5 == 4 ? "none" : "t" + n;
            const std::string video_id = s % 5 == 3 ? "none" : "v" + n;
            text_segments.push_back(json::Object{{"material_id", text_id}});
            video_segments.push_back(json::Object{{"material_id", video_id}});
            // The audio track names videos that do exist, so scanning it by mistake would add
            // places with track index 1.
            other_segments.push_back(json::Object{{"material_id", "v" + n}});
            // The key holds the id the segment really names. Where that is "none", no record would
            // have come anyway, so the key has no effect.
            if (s % 7 == 6) skip.insert("root|0|" + n + "|" + text_id);
            if (s % 7 == 2) skip.insert("root|2|" + n + "|" + video_id);
            // Traced for a few numbers: 0 has a blank text but keeps its medium, 2 keeps its text
            // but has its medium skipped, 4 names no known text but keeps its medium, and 6 has
            // its text skipped but keeps its medium.
            if (s % 11 != 0 && s % 5 != 4 && s % 7 != 6) expected_texts += "root|0|" + n + "|" + text_id + ";";
            if (s % 5 != 3 && s % 7 != 2) expected_media += "root|2|" + n + "|" + video_id + ";";
        }
        json::Object materials{{"texts", std::move(texts)}, {"videos", std::move(videos)}};
        // The audio track lies between the other two, so the video track has index 2, as in the
        // expected places.
        json::Array tracks{json::Object{{"type", "text"}, {"segments", std::move(text_segments)}},
                           json::Object{{"type", "audio"}, {"segments", std::move(other_segments)}},
                           json::Object{{"type", "video"}, {"segments", std::move(video_segments)}}};
        const json::Value draft(json::Object{{"materials", std::move(materials)}, {"tracks", std::move(tracks)}});
        const Scan found = scan(draft, skip);
        EXPECT_EQ(places(found.texts), expected_texts) << count;
        EXPECT_EQ(places(found.media), expected_media) << count;
        // Calling back() on an empty list is undefined, so the test has to stop here in that case.
        ASSERT_FALSE(found.texts.empty());
        // Places alone would not show a record joined with another segment's material; here the
        // text must carry the number of its own segment.
        EXPECT_EQ(found.texts.back().at("sample_text").as_string(),
                  "line " + std::to_string(found.texts.back().at("segment_index").as_uint64()));
    }
}

}  // namespace
}  // namespace tarvo::templates
