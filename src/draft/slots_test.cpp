/*
 * Checks the slot, music and line-variant functions by feeding them small drafts and comparing the
 * Values they append or return. The slot tests mostly assemble drafts with DraftBuilder, where the
 * index returned by add_track is the one segments are then added to. The other draft tests start
 * from JSON text, with playing and music_chain supplying the repeated shapes. The collecting
 * functions append to the caller's vector, so a vector that is checked again has to be empty
 * before the next call. Whole results are compared as compact JSON, single fields through `at`.
 */
#include "support/json_helpers.h"
#include "draft/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/draft_fixtures.h"

namespace tarvo::draft {
namespace {

using testing::DraftBuilder;

Value parse(std::string_view text) { return testing::parse_json(text); }

std::string compact(const Value& v) { return json::write_compact(v); }

// Two of the seven segments become slots. The track type is matched without regard to case but is
// not trimmed, so `Text` counts and ` text` does not. A segment's material id is trimmed, and an
// id that is blank or names no material gives nothing.
TEST(CollectDraftSlots, TextSlotsFollowTrackTypeAndAttributes) {
    DraftBuilder draft;
    const std::string hello = draft.add_text("你好世界你好世界你好");
    const std::string other = draft.add_text("abcdefghij");
    const std::size_t upper = draft.add_track("Text");
    draft.add_segment(upper, " " + hello + " ", 1500, 2500);
    // The integer 4 as `track_attribute` leaves out this one segment; the rest of the track is
    // still read.
    draft.add_segment(upper, other, 0, 1000, Object{{"track_attribute", 4}});
    draft.add_segment(upper, "not-a-text", 0, 1000);
    draft.add_segment(upper, "  ", 0, 1000);
    const std::size_t blank_type = draft.add_track(" text");
    draft.add_segment(blank_type, hello, 0, 1000);
    // The integer 4 as `attribute` of the track leaves out the whole track, although its segment
    // would qualify by itself.
    const std::size_t excluded = draft.add_track("text", Object{{"attribute", 4}});
    draft.add_segment(excluded, hello, 0, 1000);
    // Neither 4.0 on the track nor the string "4" on the segment excludes anything, because the
    // value has to be an integer. This segment therefore becomes the second slot.
    const std::size_t float_attribute = draft.add_track("text", Object{{"attribute", 4.0}});
    draft.add_segment(float_attribute, other, 0, 1000, Object{{"track_attribute", "4"}});

    std::vector<Value> texts, media;
    collect_draft_slots(draft.value(), texts, media, "root");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(media.empty());
    // Microseconds are rounded to the nearest millisecond with halves going up: 1500 gives 2 and
    // 2500 gives 3, where truncation would give 1 and 2.
    EXPECT_EQ(compact(texts[0]), compact(Object{{"draft_path", "root"},
                                                {"duration_ms", 3},
                                                {"material_id", hello},
                                                {"original_text", "你好世界你好世界你好"},
                                                {"segment_index", 0},
                                                {"start_ms", 2},
                                                {"suggest_chars", "9-10字"},
                                                {"track_index", 0}}));
    // Tracks that give no slot still count, so track_index is the position in the draft and not
    // among the accepted tracks.
    EXPECT_EQ(texts[1].at("track_index").as_uint64(), 3u);
    // Ten Latin letters suggest 4-5 where the ten Chinese characters above suggest 9-10, so a
    // letter weighs about half a character.
    EXPECT_EQ(texts[1].at("suggest_chars").as_string(), "4-5字");
}

TEST(CollectDraftSlots, MediaSlotsSizesNamesAndCompoundClips) {
    struct Case {
        Object material;
        bool slot;
        const char* orientation;
    };
    // Landscape needs an integer width greater than the height; a square, a missing size or the
    // float 1920.0 ends up as portrait. A compound clip is known by its trimmed name: 复合片段 alone
    // or directly followed by ASCII digits gives no slot, while a space, a letter or the
    // full-width １ after it makes an ordinary clip. `name` is read when `material_name` is absent.
    const Case cases[] = {
        {Object{{"material_name", "clip"}, {"width", 1920}, {"height", 1080}}, true, "landscape"},
        {Object{{"material_name", "clip"}, {"width", 1080}, {"height", 1920}}, true, "portrait"},
        {Object{{"material_name", "clip"}, {"width", 1080}, {"height", 1080}}, true, "portrait"},
        {Object{{"material_name", "clip"}}, true, "portrait"},
        {Object{{"material_name", "clip"}, {"width", 1920.0}, {"height", 1080}}, true, "portrait"},
        {Object{{"material_name", "复合片段"}}, false, ""},
        {Object{{"material_name", " 复合片段12 "}}, false, ""},
        {Object{{"name", "复合片段3"}}, false, ""},
        {Object{{"material_name", "复合片段 1"}}, true, "portrait"},
        {Object{{"material_name", "复合片段a"}}, true, "portrait"},
        {Object{{"material_name", "复合片段１"}}, true, "portrait"},
    };
    for (const Case& c : cases) {
        // A fresh draft for each case holds one material and one segment, so media contains that
        // case's slot or nothing.
        DraftBuilder draft;
        Object material = c.material;
        material["id"] = "v";
        draft.add_material("videos", std::move(material));
        draft.add_segment(draft.add_track("video"), "v", 0, 2000000);
        std::vector<Value> texts, media;
        collect_draft_slots(draft.value(), texts, media, "root");
        // The assertion has to be fatal, since media[0] is read right after it and must not come
        // from an empty vector.
        ASSERT_EQ(media.size(), c.slot ? 1u : 0u) << compact(Value(c.material));
        if (c.slot) {
            EXPECT_EQ(media[0].at("orientation").as_string(), c.orientation) << compact(Value(c.material));
        }
    }
}

// Two materials share the id `same` and the one in `images` is used, so type, name and size come
// from the picture: 10 by 5 makes it landscape.
TEST(CollectDraftSlots, ImagesWinOverVideosAndNestedHostsAreSkippedAtTheRoot) {
    DraftBuilder draft;
    draft.add_material("videos", Object{{"id", "same"}, {"type", "video"}, {"material_name", "v"}});
    draft.add_material("images", Object{{"id", "same"}, {"type", "photo"}, {"name", " picture "}, {"width", 10},
                                        {"height", 5}});
    draft.add_material("videos", Object{{"id", "host"}, {"material_name", "host clip"}, {"type", 3}});
    draft.add_nested_draft("nested-1", Object{});
    const std::size_t track = draft.add_track("VIDEO");
    draft.add_segment(track, "same", 0, 1000000);
    // This segment is a host because one of its extra refs, once trimmed, is the id of a nested
    // draft.
    draft.add_segment(track, "host", 1000000, 1000000, Object{{"extra_material_refs", Array{"x", " nested-1 "}}});

    std::vector<Value> texts, media;
    collect_draft_slots(draft.value(), texts, media, "root");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(compact(media[0]), compact(Object{{"draft_path", "root"},
                                                {"duration_ms", 1000},
                                                {"height", 5},
                                                {"material_id", "same"},
                                                {"material_name", "picture"},
                                                {"material_type", "photo"},
                                                {"min_duration_ms", 1000},
                                                {"orientation", "landscape"},
                                                {"segment_index", 0},
                                                {"start_ms", 0},
                                                {"track_index", 0},
                                                {"width", 10}}));

    media.clear();
    // The draft is unchanged and only the path differs, so the path argument decides whether hosts
    // are skipped. Below the root the host becomes the second slot, and its numeric type 3 is
    // replaced by `video`.
    collect_draft_slots(draft.value(), texts, media, "root.drafts[0]");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[1].at("material_type").as_string(), "video");

    media.clear();
    // This draft has no materials, so the id `a` leads nowhere and no slot appears.
    collect_draft_slots(parse(R"({"tracks":[{"type":"video","segments":[{"material_id":"a"}]}]})"), texts, media,
                        "root");
    EXPECT_TRUE(media.empty());
}

TEST(CollectExtraMaterialRefs, TrimmedCandidatesNamedByOwnSegments) {
    const Value draft = parse(R"({"tracks":[
        {"segments":[{"extra_material_refs":[" a ","b",3]},{"extra_material_refs":"c"}]},
        {"segments":[{"extra_material_refs":["d"]}]}],
        "materials":{"drafts":[{"id":"n","draft":{"tracks":[{"segments":[{"extra_material_refs":["e"]}]}]}}]}})");
    // `a` matches after trimming and `d` comes from the second track. `c` is missing because its
    // refs are a plain string instead of an array, `e` because it sits in a nested draft, and `z`
    // because no segment names it. `b` is named but is not a candidate.
    const auto found = collect_extra_material_refs(draft, {"a", "c", "d", "e", "z"});
    EXPECT_EQ(found, (std::unordered_set<std::string>{"a", "d"}));
    EXPECT_TRUE(collect_extra_material_refs(draft, {}).empty());
}

TEST(ListDraftAudioMaterials, MusicTypesOncePerIdAcrossNestedDrafts) {
    const Value draft = parse(R"({"materials":{
        "audios":[{"id":" m1 ","type":" Music ","name":"song","path":"/a.mp3","duration":5},
                  {"id":"s","type":"sound"},{"id":"b","type":"  "},{"id":"  ","type":"bgm"},
                  {"id":"x","type":"extract_music","music_id":7}],
        "drafts":[{"id":" ","draft":{"materials":{"audios":[{"id":"m1","type":"bgm"},{"id":"n1","type":"bgm"}]}}},
                  {"id":"nested","draft":{"materials":{"audios":[{"id":"n2","type":"music"}],
                      "drafts":[{"draft":{"materials":{"audios":[{"id":"n3","type":"music"}]}}}]}}},
                  {"id":"no-draft"}]}})");
    std::vector<Value> out;
    list_draft_audio_materials(draft, out, "root", 0);
    // The five are m1, x, n1, n2 and n3, with a draft's own materials ahead of those in its nested
    // drafts. The sound, the blank type and the blank id are left out, and the nested m1 is
    // dropped because the root has already listed that id.
    ASSERT_EQ(out.size(), 5u);
    // Id and type are trimmed and the type is lower-cased. Fields the material lacks are written
    // as null, not omitted.
    EXPECT_EQ(compact(out[0]), compact(Object{{"draft_path", "root"},
                                              {"duration_us", 5},
                                              {"material_id", "m1"},
                                              {"music_id", nullptr},
                                              {"name", "song"},
                                              {"nested_depth", 0},
                                              {"path", "/a.mp3"},
                                              {"resource_id", nullptr},
                                              {"type", "music"}}));
    EXPECT_EQ(out[1].at("material_id").as_string(), "x");
    EXPECT_EQ(out[1].at("music_id").as_int64(), 7);
    // A nested draft appears in the path under its id, or under its position when the id is blank
    // or absent, as here and at the innermost level.
    EXPECT_EQ(out[2].at("draft_path").as_string(), "root.drafts[0]");
    EXPECT_EQ(out[2].at("material_id").as_string(), "n1");
    EXPECT_EQ(out[3].at("draft_path").as_string(), "root.drafts[nested]");
    EXPECT_EQ(out[4].at("draft_path").as_string(), "root.drafts[nested].drafts[0]");
    EXPECT_EQ(out[4].at("nested_depth").as_uint64(), 2u);
}

// A draft whose one track plays `audio` through one segment.
std::string playing(const std::string& audio, const std::string& segment_extra = "",
                    const std::string& materials_extra = "") {
    // segment_extra is pasted right after the material id and so must start with a comma;
    // materials_extra is the whole content of the materials object and must not.
    return R"({"tracks":[{"segments":[{"material_id":")" + audio + "\"" + segment_extra + R"(}]}],
               "materials":{)" + materials_extra + "}}";
}

TEST(FindDraftMusic, ActiveMusicOnly) {
    struct Case {
        const char* name;
        std::string draft;
        std::size_t found;
    };
    const std::string song = R"("audios":[{"id":"a","type":"music","music_id":" 7 ","name":" Song "}])";
    // Each case after the first spoils one condition for hearing the music. Flags may be numbers,
    // so `enabled` 0 disables the material. In `no ids` a blank music_id and a numeric resource_id
    // do not identify the music, although the listing above keeps a numeric music_id.
    const Case cases[] = {
        {"heard", playing("a", "", song), 1},
        {"muted segment", playing("a", R"(,"mute":true)", song), 0},
        {"silent segment", playing("a", R"(,"volume":0)", song), 0},
        {"hidden track", R"({"tracks":[{"visible":false,"segments":[{"material_id":"a"}]}],"materials":{)" + song + "}}", 0},
        {"disabled material", playing("a", "", R"("audios":[{"id":"a","type":"music","music_id":"7","enabled":0}])"), 0},
        {"sound", playing("a", "", R"("audios":[{"id":"a","type":"sound","music_id":"7"}])"), 0},
        {"no ids", playing("a", "", R"("audios":[{"id":"a","type":"bgm","music_id":" ","resource_id":4}])"), 0},
        {"unused", playing("b", "", song), 0},
        {"tracks not an array", R"({"tracks":{},"materials":{)" + song + "}}", 0},
    };
    for (const Case& c : cases) {
        std::vector<Value> out;
        find_draft_music(parse(c.draft), out, "root", 0);
        EXPECT_EQ(out.size(), c.found) << c.name;
    }
    std::vector<Value> out;
    find_draft_music(parse(playing("a", "", song)), out, "root", 0);
    // Id and name are trimmed. The absent resource_id is left out here, whereas
    // list_draft_audio_materials writes null for it.
    EXPECT_EQ(compact(out[0]),
              compact(Object{{"draft_path", "root"}, {"material_id", "a"}, {"music_id", "7"}, {"name", "Song"},
                             {"type", "music"}}));
}

TEST(FindDraftMusic, FollowsUsedNestedDraftsAndDropsRepeats) {
    const std::string nested_a =
        R"({"tracks":[{"segments":[{"material_id":"x"}]}],"materials":{"audios":[{"id":"x","type":"music","music_id":"7","name":"7"}]}})";
    const std::string nested_b =
        R"({"tracks":[{"segments":[{"material_id":"y"}]}],"materials":{"audios":[{"id":"y","type":"bgm","music_id":"7","name":""}]}})";
    const std::string nested_c =
        R"({"tracks":[{"segments":[{"material_id":"z"}]}],"materials":{"audios":[{"id":"z","type":"bgm","music_id":"7","name":"other"}]}})";
    // The first segment reaches A through its material id and B through its extra refs, the second
    // reaches C. D is used only by a muted segment and E by none, so neither is followed.
    Object root = parse(R"({"tracks":[{"segments":[{"material_id":"A","extra_material_refs":["B"]},
                                                   {"material_id":"C"},{"material_id":"D","mute":1}]}]})")
                      .as_object();
    root["materials"] = Object{{"drafts", Array{Object{{"id", "A"}, {"draft", parse(nested_a)}},
                                                Object{{"id", "B"}, {"draft", nested_b}},
                                                Object{{"id", "C"}, {"draft", parse(nested_c)}},
                                                Object{{"id", "D"}, {"draft", parse(nested_c)}},
                                                Object{{"id", "E"}, {"draft", parse(nested_c)}}}}};
    std::vector<Value> out;
    find_draft_music(root, out, "root", 0);
    // A's name merely repeats its music id and becomes empty. That makes B, with the same id and
    // an empty name, a repeat, although its type and material id differ. C shares the id but has
    // another name and stays, so id and name together decide what a repeat is.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].at("draft_path").as_string(), "root.drafts[A]");
    EXPECT_EQ(out[0].at("name").as_string(), "");
    EXPECT_EQ(out[1].at("draft_path").as_string(), "root.drafts[C]");
    EXPECT_EQ(out[1].at("name").as_string(), "other");
}

// Music at the bottom of a chain of nested drafts, each used by its parent.
Value music_chain(std::size_t levels) {
    Value draft = parse(
        R"({"tracks":[{"segments":[{"material_id":"m"}]}],"materials":{"audios":[{"id":"m","type":"music","music_id":"9"}]}})");
    // The chain is built from the bottom up: each round wraps the current draft in a parent whose
    // segment uses it through the id `n`. music_chain(2) thus has its music two levels below the
    // outermost draft.
    for (std::size_t i = 0; i < levels; ++i) {
        Value parent = parse(R"({"tracks":[{"segments":[{"material_id":"n"}]}],"materials":{"drafts":[{"id":"n"}]}})");
        parent.at("materials").at("drafts").at(0).as_object()["draft"] = std::move(draft);
        draft = std::move(parent);
    }
    return draft;
}

TEST(FindDraftMusic, ReadsAtMostSixteenLevelsBelowTheDocument) {
    std::vector<Value> out;
    find_draft_music(music_chain(16), out, "root", 0);
    EXPECT_EQ(out.size(), 1u);
    out.clear();
    // One level past the limit the music is simply not found; no error is raised.
    find_draft_music(music_chain(17), out, "root", 0);
    EXPECT_TRUE(out.empty());
    // A draft given as text costs one level of its own.
    out.clear();
    find_draft_music(Value(json::write_compact(music_chain(16))), out, "root", 0);
    EXPECT_TRUE(out.empty());
    // 15 levels plus the one for the text make 16, just within the limit. out needs no clearing,
    // having just been seen empty.
    find_draft_music(Value(json::write_compact(music_chain(15))), out, "root", 0);
    EXPECT_EQ(out.size(), 1u);
    out.clear();
    // Text that does not parse gives no entries and must not throw.
    find_draft_music(Value("{not json"), out, "root", 0);
    EXPECT_TRUE(out.empty());
}

// Times are in milliseconds. The defaults place the line on track 0 of the root draft, so a
// second-language line passes a track of its own.
VideoTemplateTextSegment line(std::string text, std::uint64_t start, std::uint64_t duration, std::uint64_t track = 0,
                              std::uint64_t segment = 0, std::string path = "root") {
    VideoTemplateTextSegment record;
    record.text = std::move(text);
    record.draft_path = std::move(path);
    record.start_ms = start;
    record.duration_ms = duration;
    record.track_index = track;
    record.segment_index = segment;
    return record;
}

TEST(AttachSecondaryVariants, PairsEachLineWithItsSecondLanguageLine) {
    const std::vector<VideoTemplateTextSegment> records{line("第一句", 0, 1000), line("第二句", 2000, 1000),
                                                        line("第三句", 5000, 1000)};
    // Pairing tolerates small shifts: 100 against 0 and 2150 against 2000 still pair. The third
    // line has exactly the right time but belongs to another draft, so it stays unpaired.
    const std::vector<std::vector<VideoTemplateTextSegment>> second{
        {line("first", 100, 900, 1, 0), line("second", 2150, 1000, 1, 1), line("third", 5000, 1000, 1, 2, "root.drafts[0]")}};
    std::vector<std::size_t> positions;
    const auto build = [&](std::size_t position, std::size_t size, const VideoTemplateTextSegment& record) -> Value {
        positions.push_back(position);
        // A builder result that is not an object must still be attached unchanged as
        // `secondary_variant`.
        if (record.text == "second") return Value("not an object");
        return Object{{"index", position + 1}, {"size", size}, {"text", record.text}};
    };
    const std::vector<Value> variants = attach_secondary_variants(records, 3, second, build, 4);
    ASSERT_EQ(variants.size(), 3u);
    // Counting starts at 4, so the first line gets index 5, and its secondary variant shares that
    // position.
    EXPECT_EQ(compact(variants[0]), compact(Object{{"index", 5},
                                                   {"secondary_variant", Object{{"index", 5}, {"size", 3}, {"text", "first"}}},
                                                   {"size", 3},
                                                   {"text", "第一句"}}));
    EXPECT_EQ(variants[1].at("secondary_variant").as_string(), "not an object");
    EXPECT_FALSE(variants[2].as_object().contains("secondary_variant"));
    // A paired line calls the builder twice with one position, hence 4 and 5 twice, and 6 once for
    // the unpaired third line.
    EXPECT_EQ(positions, (std::vector<std::size_t>{4, 4, 5, 5, 6}));
}

}  // namespace
}  // namespace tarvo::draft
