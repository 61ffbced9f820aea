/*
 * Runs the hot template analysis over small drafts and real ones and compares what comes back.
 * Most tests write a draft, sometimes with a manifest, into a temporary template folder, analyse
 * that folder and look at chosen keys of the resulting object. Slot lists are flattened into one
 * string by a helper, so a single comparison checks place, number and order together. Another
 * helper produces text tracks of a given length, for the tests where the number of slots decides
 * which draft is used. The last two tests read stored editor drafts, so their expected values
 * depend on those files staying unchanged.
 */
#include "templates/hot_template_analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fs.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "templates/template_test_support.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::parse_json;
using testing::write_text_file;

// A template folder named `name` holding the draft and, when given, its manifest <name>.json.
fs::path template_folder(const std::string& draft, const std::string& manifest = {},
                         const std::string& name = "demo") {
    // The manifest takes the folder's own name, so the folder "demo" gets demo.json beside
    // preset_draft. An empty manifest string means no file is written, which differs from a file
    // that does not parse; the manifest test uses both.
    const fs::path folder = make_temp_dir("hot") / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", draft);
    if (!manifest.empty()) write_text_file(folder / (name + ".json"), manifest);
    return folder;
}

// A failed analysis is recorded without stopping the test, and the caller gets an empty object.
// Later complaints about absent keys then follow from the first error reported. The slug "demo"
// and the name "演示" are fixed here and show up again in the expected output.
json::Object analyze(const std::string& draft, const std::string& manifest = {}) {
    auto result = analyze_hot_template_draft(template_folder(draft, manifest), "demo", "演示");
    if (!result) {
        ADD_FAILURE() << result.error();
        return {};
    }
    return std::move(*result);
}

// "<draft_path>|<track>|<segment>|<index>" of every slot of a list.
std::string slots(const json::Object& analysis, std::string_view key) {
    // Entries keep the order of the list and each ends with a semicolon, so an empty list gives
    // "". For example "root|0|1|2;" is the second segment of the first track, numbered 2: track
    // and segment count from 0, index from 1.
    std::string out;
    for (const json::Value& s : analysis.at(key).as_array()) {
        out += std::string(s.at("draft_path").as_string()) + "|" + std::to_string(s.at("track_index").as_uint64()) +
               "|" + std::to_string(s.at("segment_index").as_uint64()) + "|" + std::to_string(s.at("index").as_uint64());
        // Only entries that carry a reason get a fifth field, so a slot that was wrongly given one
        // would change the string and fail the comparison.
        if (const auto* reason = s.as_object().if_contains("exclude_reason")) out += "|" + std::string(reason->as_string());
        out += ";";
    }
    return out;
}

// A draft level with `n` text slots on one track (ids prefixed), as JSON members.
std::string text_level(const std::string& prefix, int n, const std::string& extra_tracks = {}) {
    // The result is a run of members without outer braces, so the caller wraps it in an object and
    // may add further members after a comma. Prefix "a" with n = 2 gives the texts a0 and a1,
    // reading 文字a0 and 文字a1, each placed by one segment of track 0. Text in extra_tracks follows
    // the first track directly and so has to begin with a comma.
    std::string texts, segments;
    for (int i = 0; i < n; ++i) {
        const std::string id = prefix + std::to_string(i);
        texts += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","content":"文字)" + id + R"("})";
        segments += (i ? "," : "") + std::string(R"({"material_id":")") + id + R"("})";
    }
    return R"("materials":{"texts":[)" + texts + R"(]},"tracks":[{"type":"text","segments":[)" + segments + "]}" +
           extra_tracks + "]";
}

// Two of the folders must give the same message: one lacks the draft file, the other has a
// directory under that name. The third holds JSON cut off inside an array, which exists and can be
// read but fails in the parser.
TEST(HotTemplateAnalysis, FailsOnlyBeforeTheDraftIsParsed) {
    const fs::path missing = make_temp_dir("hot") / "demo";
    fs::create_directories(missing / "preset_draft");
    const fs::path folder_named = make_temp_dir("hot") / "demo";
    // A directory bearing the file's name has to count as a missing draft, not as one that could
    // not be read.
    fs::create_directories(folder_named / "preset_draft" / "draft_content.json");
    const fs::path bad = template_folder("{\"tracks\": [");
    struct Case {
        fs::path folder;
        std::string error_prefix;
    };
    const Case cases[] = {
        {missing, "预设缺少 preset_draft/draft_content.json，无法分析为爆款模板。"},
        {folder_named, "预设缺少 preset_draft/draft_content.json，无法分析为爆款模板。"},
        {bad, "解析模板 draft_content.json 失败："},
    };
    for (const Case& c : cases) {
        const auto result = analyze_hot_template_draft(c.folder, "demo", "演示");
        ASSERT_FALSE(result) << c.folder;
        // Only the start of the message is compared, because the parse error continues with the
        // parser's own wording.
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_GT(result.error().size(), c.error_prefix.size() - 1);
    }
    // A draft of any other shape is analysed.
    for (const char* shape : {"[]", "null", "\"text\"", "{}"}) {
        // Arrays, null and strings are valid JSON without any members, so they must give the same
        // zero duration, portrait orientation and empty slot list as an empty object.
        const json::Object a = analyze(shape);
        EXPECT_EQ(a.at("duration_ms"), 0) << shape;
        EXPECT_EQ(a.at("orientation"), "portrait") << shape;
        EXPECT_TRUE(a.at("text_slots").as_array().empty()) << shape;
    }
}

TEST(HotTemplateAnalysis, FixedKeysOfAnEmptyDraft) {
    const json::Object a = analyze("{}");
    // Comparing the whole text pins the complete set of keys as well as their values: adding,
    // dropping or renaming one breaks this test. The grouping policy is present even though there
    // is nothing to group.
    EXPECT_EQ(json::write_compact(a),
              R"({"duration_ms":0,"excluded_media_slots":[],"excluded_text_slots":[],"media_slots":[],)"
              R"("orientation":"portrait","resources":[],"runtime":{"generator_hint":"由 Agent 按 Skill SOP )"
              R"(检查 Python 环境并调用本地工具包完成模板替换。","skill_name":"tarvo-hot-template-skill"},)"
              R"("schema_version":1,"template_bgm":{"count":0,"has_bgm":false,"materials":[]},)"
              R"("template_bgm_resources":[],"template_name":"演示","template_slug":"demo","text_group_hints":[],)"
              R"("text_group_summary":[],"text_grouping_policy":{"basis":"start_ms","enabled":true,"meaning":)"
              R"("start_ms 相同或误差不超过 threshold_ms 的启用文字槽，视为同一个一级内容组；该字段只辅助 Agent )"
              R"(理解文案结构，不改变最终替换槽位。","threshold_ms":5},"text_slots":[]})");
}

TEST(HotTemplateAnalysis, TopLevelWithoutSlotsStillListsItsCandidates) {
    // Attribute-4 tracks give no slot, but the scan still reports their segments.
    const json::Object a = analyze(R"({"materials":{"texts":[{"id":"a","content":"只读"}],
        "videos":[{"id":"v","name":"片头","width":10,"height":20}]},"tracks":[
        {"type":"text","attribute":4,"segments":[{"material_id":"a"}]},
        {"type":"video","segments":[{"material_id":"v","track_attribute":4}]}]})");
    EXPECT_EQ(slots(a, "text_slots"), "");
    EXPECT_EQ(slots(a, "media_slots"), "");
    // Each excluded list has its own numbering from 1, while the track index counts tracks of both
    // kinds. That is why the video entry reads track 1 but index 1.
    EXPECT_EQ(slots(a, "excluded_text_slots"), "root|0|0|1|rule_excluded;");
    EXPECT_EQ(slots(a, "excluded_media_slots"), "root|1|0|1|rule_excluded;");
    EXPECT_EQ(a.at("excluded_text_slots").as_array()[0].at("enabled"), false);
    EXPECT_EQ(a.at("duration_ms"), 0);
}

TEST(HotTemplateAnalysis, ChoiceOfTheSlotDraft) {
    // This top level yields no slot of its own, since the material "host" is not defined in the
    // drafts it is joined to. Its segment does refer to a nested draft, as " X " with spaces
    // around it, and that must still match the id "X".
    const std::string empty_top = R"("tracks":[{"type":"video","segments":[{"material_id":"host",
        "extra_material_refs":[" X "]}]}])";
    struct Case {
        const char* label;
        std::string draft;
        std::string text_slots;
    };
    // The cases go from counting to referencing. With 3 against 5 slots the second draft wins, and
    // with 2 against 2 the later one does. Once the top level refers to X, counting no longer
    // matters: X wins with 1 slot against 4, and even with none against 4. In the third case the
    // path says drafts[2] because the number is the position in the array, counting elements that
    // have no draft or no id.
    const Case cases[] = {
        {"the richer nested draft",
         "{\"materials\":{\"drafts\":[{\"draft\":{" + text_level("a", 3) + "}},{\"draft\":{" + text_level("b", 5) +
             "}}]}}",
         "root.drafts[1]|0|0|1;root.drafts[1]|0|1|2;root.drafts[1]|0|2|3;root.drafts[1]|0|3|4;root.drafts[1]|0|4|5;"},
        {"the later of equals",
         "{\"materials\":{\"drafts\":[{\"draft\":{" + text_level("a", 2) + "}},{\"draft\":{" + text_level("b", 2) +
             "}}]}}",
         "root.drafts[1]|0|0|1;root.drafts[1]|0|1|2;"},
        {"the referenced draft over a richer one",
         "{\"materials\":{\"drafts\":[{\"id\":\"A\",\"draft\":{}},{\"id\":\"B\"},{\"id\":\"X\",\"draft\":{" +
             text_level("x", 1) + "}},{},{\"id\":\"R\",\"draft\":{" + text_level("r", 4) + "}}]}," + empty_top + "}",
         "root.drafts[2]|0|0|1;"},
        {"the referenced draft even without slots",
         "{\"materials\":{\"drafts\":[{\"id\":\"X\",\"draft\":{}},{\"id\":\"R\",\"draft\":{" + text_level("r", 4) +
             "}}]}," + empty_top + "}",
         ""},
        {"no nested draft has a slot", R"({"materials":{"drafts":[{"draft":{}},{"id":"q"}]}})", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(slots(analyze(c.draft), "text_slots"), c.text_slots) << c.label;
}

TEST(HotTemplateAnalysis, NestedTextsAreExcludedWhenTheTopLevelHasSlots) {
    // One usable text at the top level, "a", is enough to keep the nested draft from supplying
    // slots. Text "c" is ruled out by its segment's attribute, and the two nested texts are
    // reported as excluded.
    const std::string draft = R"({"materials":{"texts":[{"id":"a","content":"主标题"},{"id":"c","content":"x"}],
        "videos":[{"id":"cmp","name":"复合片段12"},{"id":"v","name":"镜头"}],
        "drafts":[{"id":"N","draft":{)" + text_level("n", 2) + R"(}}]},
      "tracks":[{"type":"text","segments":[
          {"material_id":"a","target_timerange":{"start":3000000,"duration":1000000}},
          {"material_id":"c","track_attribute":4}]},
        {"type":"video","segments":[{"material_id":"cmp"},{"material_id":"v","extra_material_refs":["N"]}]}]})";
    const json::Object a = analyze(draft);
    EXPECT_EQ(slots(a, "text_slots"), "root|0|0|1;");
    // The unnamed compound clip and the segment hosting the nested draft give no slot.
    EXPECT_EQ(slots(a, "media_slots"), "");
    // None of the three excluded texts has a time range, so their places decide the order. All are
    // on track 0, and the segment index counts before the draft path: nested segment 0, then root
    // segment 1, then nested segment 1. The numbering runs on across both drafts.
    EXPECT_EQ(slots(a, "excluded_text_slots"),
              "root.drafts[0]|0|0|1|nested_compound;root|0|1|2|rule_excluded;root.drafts[0]|0|1|3|nested_compound;");
    EXPECT_EQ(slots(a, "excluded_media_slots"), "root|1|0|1|rule_excluded;root|1|1|2|rule_excluded;");
    // Draft times are in microseconds and the analysis gives milliseconds: a start of 3000000 plus
    // a duration of 1000000 ends at 4000000, which is 4000 ms.
    EXPECT_EQ(a.at("duration_ms"), 4000);
    const json::Value& slot = a.at("text_slots").as_array()[0];
    EXPECT_EQ(slot.at("original_text"), "主标题");
    // The original text has three characters, and the suggested range has that length as its upper
    // end.
    EXPECT_EQ(slot.at("suggest_chars"), "2-3字");
    EXPECT_EQ(slot.at("enabled"), true);
}

TEST(HotTemplateAnalysis, SlotsInStartOrderNumberedWithContentGroups) {
    // The starts are 3000 ms for "a", 0 for "b" and "e", and 4 ms for "c". None of the segments
    // has a duration, so each ends where it starts.
    const json::Object a = analyze(R"({"materials":{"texts":[{"id":"a","content":"一"},{"id":"b","content":"二"},
        {"id":"c","content":"三"},{"id":"e","content":"  "}]},"tracks":[
        {"type":"text","segments":[{"material_id":"a","target_timerange":{"start":3000000}}]},
        {"type":"text","segments":[{"material_id":"b","target_timerange":{"start":0}},
                                   {"material_id":"e","target_timerange":{"start":0}}]},
        {"type":"text","segments":[{"material_id":"c","target_timerange":{"start":4000}}]}]})");
    // The blank text is still a slot (its suggestion is the default); the scan never lists it.
    EXPECT_EQ(slots(a, "text_slots"), "root|1|0|1;root|1|1|2;root|2|0|3;root|0|0|4;");
    EXPECT_EQ(a.at("text_slots").as_array()[1].at("suggest_chars"), "8-12字");
    EXPECT_EQ(slots(a, "excluded_text_slots"), "");
    // Slots 1, 2 and 3 start at 0, 0 and 4 ms, within the threshold of 5, and form one group whose
    // end is the latest of theirs, 4. Slot 4 starts at 3000 ms and is alone, and a lone slot gives
    // no group, so there is one hint and one summary line.
    EXPECT_EQ(json::write_compact(a.at("text_group_hints")),
              R"([{"basis":"same_or_near_start_ms","end_ms":4,"group_id":"time_group_0",)"
              R"("role":"同一出现时间的一级内容组","slot_indices":[1,2,3],"start_ms":0,"threshold_ms":5}])");
    EXPECT_EQ(json::write_compact(a.at("text_group_summary")), R"(["第1组：slots 1,2,3"])");
}

TEST(HotTemplateAnalysis, DurationAndOrientationFromTheManifest) {
    // Without a usable manifest the duration is the latest slot end. The text ends at 1000 + 2000
    // = 3000 ms and the video at 500 + 4000 = 4500 ms, so the fallback is 4500. The video material
    // has no width or height.
    const std::string draft = R"({"materials":{"texts":[{"id":"a","content":"x"}],"videos":[{"id":"v"}]},
        "tracks":[{"type":"text","segments":[{"material_id":"a","target_timerange":{"start":1000000,"duration":2000000}}]},
        {"type":"video","segments":[{"material_id":"v","target_timerange":{"start":500000,"duration":4000000}}]}]})";
    struct Case {
        std::string manifest;
        std::uint64_t duration;
        const char* orientation;
    };
    // The manifest's duration is already in milliseconds and is taken as it is. Zero counts as a
    // real value and replaces 4500, whereas a negative number, a fraction and a number written as
    // a string are ignored. A manifest that does not parse behaves like an absent one instead of
    // failing the analysis.
    const Case cases[] = {
        {R"({"rough_cut_duration":15000,"width":1920,"height":1080})", 15000, "landscape"},
        {R"({"rough_cut_duration":0,"width":1080,"height":1920})", 0, "portrait"},
        {R"({"rough_cut_duration":-1})", 4500, "portrait"},
        {R"({"rough_cut_duration":1.5})", 4500, "portrait"},
        {R"({"rough_cut_duration":"15000"})", 4500, "portrait"},
        {"not json", 4500, "portrait"},
        {"", 4500, "portrait"},
    };
    for (const Case& c : cases) {
        const json::Object a = analyze(draft, c.manifest);
        EXPECT_EQ(a.at("duration_ms").as_uint64(), c.duration) << c.manifest;
        EXPECT_EQ(a.at("orientation"), c.orientation) << c.manifest;
    }
}

TEST(HotTemplateAnalysis, ResourcesAndMusic) {
    const json::Object a = analyze(R"({"materials":{"stickers":[{"path":"Resources/b.png"},{"path":"x/Resources/b.png"},
        {"path":"Resources/a.png"}],"audios":[{"id":"m1","type":"music","name":"夏日","music_id":"123"}]},
        "tracks":[{"type":"audio","segments":[{"material_id":"m1"}]}]})");
    // Two paths lead to the same b.png below a Resources folder and are listed once. The names
    // come out sorted, not in draft order: a.png is last in the draft but first here.
    EXPECT_EQ(json::write_compact(a.at("resources")), R"(["a.png","b.png"])");
    const json::Object& bgm = a.at("template_bgm").as_object();
    // One audio material of type "music", placed on an audio track, makes the count 1 and sets the
    // flag; its music_id is carried over to the separate resource list.
    EXPECT_EQ(bgm.at("count"), 1);
    EXPECT_EQ(bgm.at("has_bgm"), true);
    ASSERT_EQ(a.at("template_bgm_resources").as_array().size(), 1u);
    EXPECT_EQ(a.at("template_bgm_resources").as_array()[0].at("music_id"), "123");
}

// The drafts saved by the editor itself.
fs::path real_drafts() {
    return testing::real_drafts_dir();
}

// Both runs read the same folder and must agree byte for byte, which rules out output that varies
// from run to run. The fixed strings of each case then pin which slots were found, because two
// equal runs could still both be wrong.
TEST(HotTemplateAnalysis, RealDraftsAreAnalysedTheSameOnEveryRun) {
    struct Case {
        const char* file;
        const char* text_slots;  // draft_path|track|segment|index of each
        const char* media_slots;
        std::uint64_t duration_ms;  // the latest slot end, without a manifest
        const char* first_slot;     // the first text slot, else the first media slot
    };
    const Case cases[] = {
        {"helloint-subtitles-v0/draft_content.json",
         "root|1|0|1;root|1|1|2;root|1|2|3;root|1|3|4;root|1|4|5;root|1|5|6;root|1|6|7;root|1|7|8;", "root|0|0|1;",
         24933,
         R"({"draft_path":"root","duration_ms":2333,"enabled":true,"index":1,)"
         R"("material_id":"01535614-309D-43a6-AB54-2C35DCC57A04","original_text":"everybody was saying the tv business was over",)"
         R"("segment_index":0,"start_ms":7433,"suggest_chars":"17-19字","track_index":1})"},
        {"jy590-photo-group-anim/draft_content.json", "", "root|0|0|1;root|0|1|2;root|0|2|3;root|0|3|4;", 20000,
         R"({"draft_path":"root","duration_ms":5000,"enabled":true,"height":1536,"index":1,)"
         R"("material_id":"2C5783F0-EFAD-4e31-A361-71100755D120","material_name":"26f1ef1b26db4090b81524d0472bf147.jpeg",)"
         R"("material_type":"photo","min_duration_ms":5000,"orientation":"portrait","segment_index":0,"start_ms":0,)"
         R"("track_index":0,"width":1024})"},
        {"jy590-photo-group-anim-v1/v1_draft_content.json", "", "root|0|0|1;", 5000, nullptr},
        {"jy590-blank/v1_draft_content.json", "", "", 0, nullptr},
    };
    for (const Case& c : cases) {
        const fs::path source = real_drafts() / c.file;
        auto text = read_file(source);
        // An unreadable draft ends the whole test, so the cases after it do not run either.
        ASSERT_TRUE(text) << text.error();
        const fs::path folder = template_folder(*text);
        // The folder is written without a manifest, so the expected durations are worked out from
        // the slots alone.
        const auto first = analyze_hot_template_draft(folder, "real", "真实");
        const auto second = analyze_hot_template_draft(folder, "real", "真实");
        ASSERT_TRUE(first && second) << c.file;
        EXPECT_EQ(json::write_pretty(*first), json::write_pretty(*second)) << c.file;
        EXPECT_EQ(slots(*first, "text_slots"), c.text_slots) << c.file;
        EXPECT_EQ(slots(*first, "media_slots"), c.media_slots) << c.file;
        // Every slot is a placed segment: none of them comes back as excluded.
        EXPECT_EQ(slots(*first, "excluded_text_slots"), "") << c.file;
        EXPECT_EQ(slots(*first, "excluded_media_slots"), "") << c.file;
        EXPECT_EQ(first->at("duration_ms").as_uint64(), c.duration_ms) << c.file;
        // A null first_slot skips this check. The blank draft needs that: it has neither text nor
        // media slots, so there would be no first element to take.
        if (c.first_slot != nullptr) {
            const json::Array& texts = first->at("text_slots").as_array();
            const json::Value& slot = texts.empty() ? first->at("media_slots").as_array().at(0) : texts.at(0);
            EXPECT_EQ(json::write_compact(slot), c.first_slot) << c.file;
        }
    }
}

// Early versions keep styled text as tag markup: the slots read the text
// shown on screen, and their capacities are those of the plain draft.
TEST(HotTemplateAnalysis, EarlyTextMarkupGivesTheShownTexts) {
    const auto text = read_file(real_drafts() / "helloint-subtitles-v0" / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value plain = json::parse(*text).value();
    // Both folders start from the same stored draft, one with its original bytes and one after
    // rewriting, so a difference in the slots can only come from how the text is stored or written
    // out.
    const json::Value marked = testing_support::with_early_text_markup(plain);
    const auto from_plain = analyze_hot_template_draft(template_folder(*text), "real", "真实");
    const auto from_marked = analyze_hot_template_draft(template_folder(json::write_compact(marked)), "real", "真实");
    ASSERT_TRUE(from_plain && from_marked);
    const json::Array& plain_slots = from_plain->at("text_slots").as_array();
    const json::Array& marked_slots = from_marked->at("text_slots").as_array();
    // The fixed count keeps two empty lists from passing as equal. Both size checks stop the test
    // on failure, because the loop below indexes the two arrays with the same i.
    ASSERT_EQ(marked_slots.size(), 8u);
    ASSERT_EQ(marked_slots.size(), plain_slots.size());
    for (std::size_t i = 0; i < marked_slots.size(); ++i) {
        EXPECT_EQ(marked_slots[i].at("original_text"), plain_slots[i].at("original_text")) << i;
        EXPECT_EQ(marked_slots[i].at("suggest_chars"), plain_slots[i].at("suggest_chars")) << i;
    }
    // The real draft test expects this same range for the first slot, so the two have to change
    // together.
    EXPECT_EQ(marked_slots[0].at("suggest_chars"), "17-19字");
}

}  // namespace
}  // namespace tarvo::templates
