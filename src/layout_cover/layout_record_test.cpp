/*
 * Checks how a layout template folder becomes a record, from the enumeration parsers up to the
 * rewritten layout.json. The first tests feed JSON fragments straight to the parsers and the draft
 * walkers, most of them through tables whose rows pair an input with its expected result. The
 * LayoutRecordTest tests write real template folders under a temporary parent and run
 * build_layout_template_record on them, so they cover the same parsing joined with file lookup,
 * precedence and warnings. Warnings gather in one fixture vector during a test, which is why the
 * counts depend on the order of the builds.
 */
#include "layout_cover/layout_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/fs.h"
#include "support/json_helpers.h"
#include "support/layout_package_fixture.h"
#include "support/temp_data_root.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;

// Gives a string's bare text, so it can be compared with path::string(). Other types come back as
// JSON text, so a null path shows up as "null" in the failure message.
std::string text_of(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : json::write_compact(v); }
using testing::parse_json;
using testing::write_text_file;

// Copies the elements in their order, so comparisons built on it check the sequence as well as the
// contents. The value has to be an array of strings.
std::vector<std::string> texts_of(const json::Value& value) {
    std::vector<std::string> out;
    for (const auto& v : value.as_array()) out.emplace_back(v.as_string());
    return out;
}

// Each row runs one parser on one JSON text. Rows with an unknown text, a wrong type or no value
// at all pin the default of that parser.
TEST(LayoutEnumerations, CanonicalValuesAliasesAndDefaults) {
    using Parser = std::function<std::string(const json::Value*)>;
    // Binds the fallback so that the parser fits the one-argument signature of the table. With
    // "top" bound, "Middle" giving "top" and not "middle" shows that case is significant.
    const Parser position_top = [](const json::Value* v) { return parse_layout_position(v, "top"); };
    // The fallback is the opposite of what the with_aroll aliases must give, so an alias that was
    // not recognised would fail its row. The broll_only aliases bind "with_aroll" for the same
    // reason.
    const Parser scene_broll = [](const json::Value* v) { return parse_scene_type(v, "broll_only"); };
    struct Case {
        const char* name;
        Parser parser;
        const char* input_json;  // nullptr: no value
        const char* expected;
    };
    // The ideographic space U+3000 is trimmed like an ordinary blank. The plus sign in the
    // template mode alias is listed in its ASCII and its full-width form because matching is byte
    // for byte and the two differ in UTF-8.
    const Case cases[] = {
        {"position canonical", position_top, R"("bottom")", "bottom"},
        {"position unspecified stays", position_top, R"("unspecified")", "unspecified"},
        {"position 上方", position_top, R"("上方")", "top"},
        {"position 中间", position_top, R"("中间")", "middle"},
        {"position 下方", position_top, R"("下方")", "bottom"},
        {"position case matters", position_top, R"("Middle")", "top"},
        {"position blanks trimmed", position_top, "\"\u3000 middle \"", "middle"},
        {"position no value", position_top, nullptr, "top"},
        {"position number", position_top, "3", "top"},
        {"position two words", position_top, R"("top bottom")", "top"},
        {"scene 有 A-roll", scene_broll, R"("有 A-roll")", "with_aroll"},
        {"scene 有A-roll", scene_broll, R"("有A-roll")", "with_aroll"},
        {"scene 有口播人物", scene_broll, R"("有口播人物")", "with_aroll"},
        {"scene 无 A-roll", [](const json::Value* v) { return parse_scene_type(v, "with_aroll"); }, R"("无 A-roll")",
         "broll_only"},
        {"scene 纯素材", [](const json::Value* v) { return parse_scene_type(v, "with_aroll"); }, R"("纯素材")",
         "broll_only"},
        {"scene 无口播人物", [](const json::Value* v) { return parse_scene_type(v, "with_aroll"); }, R"("无口播人物")",
         "broll_only"},
        {"scene default", scene_broll, R"("")", "broll_only"},
        {"orientation 竖屏", parse_layout_orientation, R"("竖屏")", "portrait"},
        {"orientation 横屏", parse_layout_orientation, R"("横屏")", "landscape"},
        {"orientation 通用", parse_layout_orientation, R"("通用")", "any"},
        {"orientation default", parse_layout_orientation, R"("LANDSCAPE")", "portrait"},
        {"mode 仅画面", parse_template_mode, R"("仅画面")", "visual_only"},
        {"mode 不带字幕", parse_template_mode, R"("不带字幕")", "visual_only"},
        {"mode 自带字幕", parse_template_mode, R"("自带字幕")", "visual_with_text"},
        {"mode 画面+字幕", parse_template_mode, R"("画面+字幕")", "visual_with_text"},
        {"mode 画面＋字幕", parse_template_mode, R"("画面＋字幕")", "visual_with_text"},
        {"mode default", parse_template_mode, "true", "visual_only"},
        {"subtitle 保留", parse_standard_subtitle_mode, R"("保留")", "keep"},
        {"subtitle 保留普通字幕", parse_standard_subtitle_mode, R"("保留普通字幕")", "keep"},
        {"subtitle 隐藏", parse_standard_subtitle_mode, R"("隐藏")", "hide"},
        {"subtitle 隐藏普通字幕", parse_standard_subtitle_mode, R"("隐藏普通字幕")", "hide"},
        {"subtitle 替代普通字幕", parse_standard_subtitle_mode, R"("替代普通字幕")", "hide"},
        {"subtitle default", parse_standard_subtitle_mode, nullptr, "hide"},
        {"priority 常用", parse_ai_usage_priority, R"("常用")", "common"},
        {"priority 偶尔用", parse_ai_usage_priority, R"("偶尔用")", "occasional"},
        {"priority 少用", parse_ai_usage_priority, R"("少用")", "rare"},
        {"priority canonical", parse_ai_usage_priority, R"(" rare ")", "rare"},
        {"priority default", parse_ai_usage_priority, R"("often")", "occasional"},
        {"requirement 不限制", parse_material_orientation_requirement, R"("不限制")", "any"},
        {"requirement 必须竖屏", parse_material_orientation_requirement, R"("必须竖屏")", "require_portrait"},
        {"requirement 强制竖屏", parse_material_orientation_requirement, R"("强制竖屏")", "require_portrait"},
        {"requirement 必须横屏", parse_material_orientation_requirement, R"("必须横屏")", "require_landscape"},
        {"requirement 强制横屏", parse_material_orientation_requirement, R"("强制横屏")", "require_landscape"},
        {"requirement 必须方图", parse_material_orientation_requirement, R"("必须方图")", "require_square"},
        {"requirement 强制方图", parse_material_orientation_requirement, R"("强制方图")", "require_square"},
        {"requirement 必须方形", parse_material_orientation_requirement, R"("必须方形")", "require_square"},
        {"requirement 建议竖屏", parse_material_orientation_requirement, R"("建议竖屏")", "prefer_portrait"},
        {"requirement 建议横屏", parse_material_orientation_requirement, R"("建议横屏")", "prefer_landscape"},
        {"requirement canonical", parse_material_orientation_requirement, R"("prefer_landscape")", "prefer_landscape"},
        {"requirement default", parse_material_orientation_requirement, R"("square")", "any"},
    };
    for (const auto& c : cases) {
        // The value needs a name because the parser receives its address. For a row without input
        // it is only a filler, and the parser gets nullptr.
        const json::Value value = c.input_json ? parse_json(c.input_json) : json::Value();
        EXPECT_EQ(c.parser(c.input_json ? &value : nullptr), c.expected) << c.name;
    }
    // Zero and one have kinds of their own; 4 stands for the counts above one.
    EXPECT_EQ(layout_kind_for_slot_count(0), "no_broll");
    EXPECT_EQ(layout_kind_for_slot_count(1), "single_broll");
    EXPECT_EQ(layout_kind_for_slot_count(4), "multi_broll");
}

// One input runs through both list functions to show what normalising adds to plain parsing.
TEST(LayoutPositions, ListsAreParsedSortedAndFreedOfRepeats) {
    // Of the seven elements four survive: "下方" becomes "bottom", then come "top", "bottom" and
    // "top". "left", the number 3 and "unspecified" are dropped.
    const auto list = parse_json(R"(["下方", "top", "bottom", "left", 3, "top", "unspecified"])").as_array();
    EXPECT_EQ(parse_position_list(list), (std::vector<std::string>{"bottom", "top", "bottom", "top"}));
    EXPECT_EQ(normalize_position_list(list), (std::vector<std::string>{"top", "bottom"}));
    const std::vector<std::string> detected{"middle"};
    const json::Value empty = parse_json("[]");
    const json::Value not_array = parse_json(R"("top")");
    // An empty array is a real override meaning that nothing is occupied, so "middle" must not
    // come back. Code that treats empty as absent would lose that choice.
    EXPECT_TRUE(effective_occupied_positions(&empty, detected).empty());
    // A bare string is no override even when its text is a valid position, so the detected list is
    // used, as it is for a null pointer.
    EXPECT_EQ(effective_occupied_positions(&not_array, detected), detected);
    EXPECT_EQ(effective_occupied_positions(nullptr, detected), detected);
}

// The draft mixes marked objects with and without a usable id, a nested draft and a marked object
// outside "materials". The markers are found in material_name, name, path and media_path, and the
// lower-case "tarvo_broll" in a path counts too.
TEST(LayoutSlots, MarkersIdsNumberingAndDraftPaths) {
    const auto draft = parse_json(R"({
      "materials": {
        "videos": [
          {"id": "A", "material_name": "TARVO_AROLL", "type": "video"},
          {"material_name": "TARVO_BROLL no id"},
          {"id": 7, "material_name": "TARVO_BROLL numeric id"},
          {"id": "B1", "name": "x", "path": "/m/tarvo_broll_01.mp4"},
          {"id": "both", "material_name": "TARVO_BROLL TARVO_AROLL"},
          {"id": "N", "material_name": null, "name": "TARVO_BROLL by name"}
        ],
        "drafts": [{"draft": {"materials": {"videos": [{"id": "inner", "material_name": "TARVO_BROLL"}]}}}],
        "images": [{"id": "img", "media_path": "x/Tarvo_Broll.png"}]
      },
      "extra": {"id": "loose", "name": "TARVO_AROLL loose"}
    })");
    // Both lists start empty, so numbering starts at 001 in each and runs separately for A-roll
    // and B-roll.
    std::vector<LayoutTemplateSlot> aroll;
    std::vector<LayoutTemplateSlot> broll;
    detect_layout_slots(draft, "root", aroll, broll);

    ASSERT_EQ(aroll.size(), 3u);
    // "extra" sorts before "materials"; a loose object's draft is the root.
    EXPECT_EQ(aroll[0].material_id, "loose");
    // The number follows the walk and not the text of the draft: "loose" is written last but is
    // visited first, which leaves "aroll_002" for "A".
    EXPECT_EQ(aroll[0].slot_id, "aroll_001");
    EXPECT_EQ(aroll[0].material_path, "root.extra");
    EXPECT_EQ(aroll[0].draft_path, "root");
    EXPECT_EQ(aroll[1].material_id, "A");
    EXPECT_EQ(aroll[1].slot_id, "aroll_002");
    EXPECT_EQ(aroll[1].material_type, "video");
    // Array indexes are path parts of their own, counted from zero over all elements, marked or
    // not.
    EXPECT_EQ(aroll[1].material_path, "root.materials.videos.0");
    EXPECT_EQ(aroll[1].draft_path, "root");
    // An object carrying both markers lands in the A-roll list alone; the B-roll count of four
    // below confirms it.
    EXPECT_EQ(aroll[2].material_id, "both");

    ASSERT_EQ(broll.size(), 4u);
    // "drafts" sorts before "images" and "videos".
    EXPECT_EQ(broll[0].material_id, "inner");
    EXPECT_EQ(broll[0].slot_id, "broll_001");
    // A material in a nested draft gets the path of that inner draft, not the root. The path stops
    // just before the inner "materials", as it does for "A", where only "root" remains.
    EXPECT_EQ(broll[0].draft_path, "root.materials.drafts.0.draft");
    EXPECT_EQ(broll[1].material_id, "img");
    EXPECT_EQ(broll[1].material_type, "");
    EXPECT_EQ(broll[2].material_id, "B1");
    EXPECT_EQ(broll[2].slot_id, "broll_003");  // the objects without a string id used no number
    // Without a material_name member the name "x" is taken, although the marker itself was found
    // in the path.
    EXPECT_EQ(broll[2].material_name, "x");
    EXPECT_EQ(broll[3].material_id, "N");
    EXPECT_EQ(broll[3].material_name, "");  // a null material_name hides the name

    // 999 blank entries stand in for slots already found, so the next number is 1000. Three digits
    // are a minimum width, and the id grows to four without being cut.
    std::vector<LayoutTemplateSlot> many(999);
    std::vector<LayoutTemplateSlot> none;
    detect_layout_slots(parse_json(R"({"id": "k", "name": "TARVO_AROLL"})"), "root", many, none);
    EXPECT_EQ(many.back().slot_id, "aroll_1000");
}

// Positive y lies towards the top of the picture and negative y towards the bottom. The rows place
// the limit of the middle band above 0.1 and no further out than 0.18, on both sides.
TEST(LayoutOccupiedPositions, ScaleAndOffsetRules) {
    struct Case {
        const char* clip;  // JSON, or nullptr for a segment without a clip
        bool aroll_mode;
        std::vector<std::string> expected;
    };
    // In A-roll mode a clip at full scale on both axes yields nothing, while y scale 0.8 alone
    // makes it count. Outside that mode the full-scale clip does count. An offset that is no
    // number acts like zero and gives "middle"; a missing clip acts like a centred one at full
    // scale.
    const Case cases[] = {
        {R"({"scale": {"x": 1, "y": 1}, "transform": {"y": 0.5}})", true, {}},
        {R"({"scale": {"x": 0.5, "y": 0.5}, "transform": {"y": 0.5}})", true, {"top"}},
        {R"({"scale": {"x": 0.5, "y": 0.5}, "transform": {"y": -0.2}})", true, {"bottom"}},
        {R"({"scale": {"x": 0.5, "y": 0.5}, "transform": {"y": 0.1}})", true, {"middle"}},
        {R"({"scale": {"x": 1, "y": 0.8}, "transform": {"y": 0.18}})", true, {"top"}},
        {R"({"scale": {"x": -0.5}, "transform": {"y": -0.18}})", true, {"bottom"}},
        {R"({"scale": {"x": 1, "y": 1}, "transform": {"y": "high"}})", false, {"middle"}},
        {nullptr, false, {"middle"}},
        {nullptr, true, {}},
    };
    for (const auto& c : cases) {
        json::Object segment;
        segment["material_id"] = "m";
        // The member is left out entirely for a null row, which is a different input from a clip
        // holding JSON null.
        if (c.clip) segment["clip"] = parse_json(c.clip);
        std::vector<std::string> positions;
        detect_occupied_positions(json::Value(segment), {"m"}, c.aroll_mode, positions);
        EXPECT_EQ(positions, c.expected) << (c.clip ? c.clip : "no clip") << " aroll=" << c.aroll_mode;
    }
    // Order of first appearance, each band once; ids outside the set and an
    // empty set count for nothing.
    const auto track = parse_json(R"([
      {"material_id": "t", "clip": {"transform": {"y": -0.5}}},
      {"material_id": "t", "clip": {"transform": {"y": 0.5}}},
      {"material_id": "t", "clip": {"transform": {"y": 0.6}}},
      {"material_id": "other", "clip": {"transform": {"y": 0.0}}}
    ])");
    // Offsets -0.5, 0.5 and 0.6 give "bottom", "top" and "top" again, so two bands remain. The
    // segment of "other" would add "middle" if the id filter failed.
    std::vector<std::string> positions;
    detect_occupied_positions(track, {"t"}, false, positions);
    EXPECT_EQ(positions, (std::vector<std::string>{"bottom", "top"}));
    positions.clear();
    detect_occupied_positions(track, {}, false, positions);
    EXPECT_TRUE(positions.empty());

    // Both the nested and the outer "texts" array contribute. The numeric id 3 and the bare string
    // "y" are passed over without stopping the walk.
    std::set<std::string> ids;
    collect_text_material_ids(parse_json(R"({"a": {"texts": [{"id": "x"}, {"id": 3}, "y"]}, "texts": [{"id": "z"}]})"),
                              ids);
    EXPECT_EQ(ids, (std::set<std::string>{"x", "z"}));
}

// GoogleTest makes a new fixture object for each test, so warnings start empty every time but pile
// up over the builds within one test.
class LayoutRecordTest : public ::testing::Test {
protected:
    fs::path parent = testing::make_temp_dir("layout-record");
    std::vector<std::string> warnings;

    // Builds the record of parent/name without write-back, so a layout.json written here stays as
    // given. An empty text means that the file is not written, not that it is written empty. The
    // companion is the JSON file named after the folder.
    json::Object build(const std::string& name, const std::string& layout_json = "", int aroll = 1, int broll = 2,
                       const std::string& companion = "") {
        const auto folder = parent / name;
        // An existing folder is reused as it stands, and the slot counts are then ignored. Tests
        // rely on this to add files first and build afterwards; a test that wants other counts
        // needs another name.
        if (!fs::exists(folder)) testing::write_layout_template(parent, name, aroll, broll);
        if (!layout_json.empty()) write_text_file(folder / "layout.json", layout_json);
        if (!companion.empty()) write_text_file(folder / (name + ".json"), companion);
        auto record = build_layout_template_record(folder, warnings, false);
        // A fatal ASSERT cannot be used in a function that returns a value, so a missing record is
        // reported here and an empty object is returned in its place.
        EXPECT_TRUE(record.has_value());
        return record.value_or(json::Object());
    }
};

// Pins the value each member takes when no metadata supplies one, along with what is derived from
// the folder name and the draft.
TEST_F(LayoutRecordTest, FolderWithOnlyADraftGetsEveryDefault) {
    const auto record = build("pip-left");
    // The id is the folder name with its hyphen turned into an underscore, while the display name
    // keeps the hyphen.
    EXPECT_EQ(record.at("layout_id"), "pip_left");
    EXPECT_EQ(record.at("name"), "pip-left");
    EXPECT_EQ(record.at("enabled"), true);
    EXPECT_EQ(record.at("ai_auto_use"), false);
    EXPECT_EQ(record.at("ai_usage_priority"), "occasional");
    EXPECT_EQ(record.at("material_fit_note"), "");
    EXPECT_EQ(record.at("ai_description"), "");
    EXPECT_EQ(record.at("material_orientation_requirement"), "any");
    EXPECT_EQ(record.at("template_mode"), "visual_only");
    // This is "keep" although parse_standard_subtitle_mode defaults to "hide": the member follows
    // template_mode, and a visual_only template brings no text to replace the subtitles.
    EXPECT_EQ(record.at("standard_subtitle_mode"), "keep");
    EXPECT_EQ(record.at("orientation"), "portrait");
    EXPECT_EQ(record.at("is_default"), false);
    EXPECT_EQ(record.at("recommended_subtitle_position"), "top");
    EXPECT_EQ(record.at("fallback_subtitle_position"), "middle");
    // Null says that no override is set. An empty array would be an override, so the two must stay
    // distinct.
    EXPECT_TRUE(record.at("aroll_occupied_positions_override").is_null());
    EXPECT_TRUE(record.at("layout_text_occupied_positions_override").is_null());
    EXPECT_EQ(record.at("scene_type"), "with_aroll");
    // Only the B-roll slots are counted here; the A-roll slot has its own member and also makes
    // the scene with_aroll.
    EXPECT_EQ(record.at("slot_count"), 2);
    EXPECT_EQ(record.at("layout_kind"), "multi_broll");
    EXPECT_EQ(record.at("aroll_slot_count"), 1);
    EXPECT_EQ(record.at("broll_slot_count"), 2);
    // These bands come from where the fixture's draft puts its A-roll and text segments, so
    // changing write_layout_template can break them.
    EXPECT_EQ(texts_of(record.at("detected_aroll_occupied_positions")), std::vector<std::string>{"top"});
    EXPECT_EQ(texts_of(record.at("detected_layout_text_occupied_positions")), std::vector<std::string>{"bottom"});
    EXPECT_TRUE(record.at("cover_path").is_null());
    EXPECT_EQ(text_of(record.at("layout_config_file")), (parent / "pip-left" / "layout.json").string());
    // Declared member order: the reply keeps it.
    std::vector<std::string> keys;
    for (const auto& kv : record) keys.emplace_back(kv.key());
    // First, 28th, last and total together guard the order. Adding a member changes the total, and
    // one inserted before "slots" shifts index 27 as well.
    EXPECT_EQ(keys.front(), "layout_id");
    EXPECT_EQ(keys[27], "slots");
    EXPECT_EQ(keys.back(), "updated_at");
    EXPECT_EQ(keys.size(), 31u);
    EXPECT_TRUE(warnings.empty());

    // Without an A-roll slot the default scene type flips to broll_only.
    EXPECT_EQ(build("only-broll", "", 0, 1).at("scene_type"), "broll_only");
}

// Each row writes a layout.json, and a companion where given, then checks a single member, mostly
// to settle which source wins.
TEST_F(LayoutRecordTest, LayoutJsonAndCompanionFeedTheMembers) {
    struct Case {
        const char* layout_json;
        const char* companion;
        const char* key;
        const char* expected_json;
    };
    // Blank texts fall through to the next source, but a present orientation of the wrong type
    // blocks the companion and gives the default. The companion's ai_description beats the older
    // "description" of layout.json unless it is blank. A slot_count of 7 is capped at 4 and 0 is
    // kept, while -1, 2.5 and "3" give way to the two detected slots. A root that is no object
    // acts like an empty one.
    const Case cases[] = {
        {R"({"layout_id": "  "})", "", "layout_id", R"("t")"},
        {R"({"layout_id": " word "})", "", "layout_id", R"(" word ")"},
        {R"({"name": ""})", R"({"name": "  名字 "})", "name", R"("名字")"},
        {R"({"template_mode": "画面+字幕"})", "", "standard_subtitle_mode", R"("hide")"},
        {R"({"template_mode": "画面+字幕"})", "", "template_mode", R"("visual_with_text")"},
        {R"({"template_mode": "仅画面", "standard_subtitle_mode": "hide"})", "", "standard_subtitle_mode",
         R"("keep")"},
        {R"({"slot_count": 7})", "", "slot_count", "4"},
        {R"({"slot_count": 7})", "", "layout_kind", R"("multi_broll")"},
        {R"({"slot_count": -1})", "", "slot_count", "2"},
        {R"({"slot_count": 2.5})", "", "slot_count", "2"},
        {R"({"slot_count": "3"})", "", "slot_count", "2"},
        {R"({"slot_count": 0})", "", "layout_kind", R"("no_broll")"},
        {R"({"ai_auto_use": "yes", "ai_editing_ready": true})", "", "ai_auto_use", "false"},
        {R"({"ai_editing_ready": true})", "", "ai_auto_use", "true"},
        {R"({"orientation": 1})", R"({"orientation": "横屏"})", "orientation", R"("portrait")"},
        {R"({})", R"({"orientation": "横屏"})", "orientation", R"("landscape")"},
        {R"({"recommended_subtitle_position": "unspecified"})", "", "recommended_subtitle_position",
         R"("unspecified")"},
        {R"({"recommended_subtitle_position": "Middle"})", "", "recommended_subtitle_position", R"("top")"},
        {R"({"aroll_occupied_positions_override": ["下方", "top", "bottom", "x", 3, "top"]})", "",
         "aroll_occupied_positions", R"(["top", "bottom"])"},
        {R"({"aroll_occupied_positions_override": []})", "", "aroll_occupied_positions", "[]"},
        {R"({"aroll_occupied_positions_override": "top"})", "", "aroll_occupied_positions_override", "null"},
        {R"({"aroll_occupied_positions_override": "top"})", "", "aroll_occupied_positions", R"(["top"])"},
        {R"({"description": " 旧说明 "})", R"({"ai_description": " "})", "ai_description", R"("旧说明")"},
        {R"({"description": "旧"})", R"({"ai_description": "伴随"})", "ai_description", R"("伴随")"},
        {R"({"material_fit_note": " "})", R"({"material_fit_note": " 适合 "})", "material_fit_note", R"("适合")"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"name\": \"带 BOM\"}", "", "name", R"("带 BOM")"},
        {"[1, 2]", "", "enabled", "true"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every row gets a folder of its own, since build would otherwise reuse the files of the
        // row before. The names run "t", "t2", "t3", so the blank layout_id row has to stay first
        // to get "t".
        const std::string folder = "t" + std::string(++n > 1 ? std::to_string(n) : "");
        const auto record = build(folder, c.layout_json, 1, 2, c.companion);
        // The folder-derived id of the first case is the folder name itself.
        EXPECT_EQ(json::write_compact(record.at(c.key)), json::write_compact(parse_json(c.expected_json)))
            << c.layout_json << " / " << c.key;
    }
}

// A folder without a draft is skipped silently, whereas a draft that does not parse costs one
// warning.
TEST_F(LayoutRecordTest, MissingOrBrokenDraftsAndMediaFiles) {
    fs::create_directories(parent / "empty");
    EXPECT_FALSE(build_layout_template_record(parent / "empty", warnings, false));
    EXPECT_TRUE(warnings.empty());
    write_text_file(parent / "broken" / "preset_draft" / "draft_content.json", "{not json");
    EXPECT_FALSE(build_layout_template_record(parent / "broken", warnings, false));
    // Fatal because the next check reads warnings[0].
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "布局模板 draft_content.json 解析失败：" +
                               (parent / "broken" / "preset_draft" / "draft_content.json").string());

    testing::write_layout_template(parent, "media", 0, 1);
    write_text_file(parent / "media" / "media.png", "p");
    write_text_file(parent / "media" / "media.jpg", "j");
    write_text_file(parent / "media" / "media.mov", "m");
    // The jpg wins although the png was written first: the order of the extensions decides, not
    // the age of the files.
    EXPECT_EQ(text_of(build("media").at("cover_path")), (parent / "media" / "media.jpg").string());
    EXPECT_EQ(text_of(build("media").at("preview_path")), (parent / "media" / "media.mov").string());
    fs::create_directories(parent / "media" / "media.jpeg");  // a folder counts as existing
    // Every build looks at the disk again, so the new entry is found, and jpeg is tried before
    // jpg.
    EXPECT_EQ(text_of(build("media").at("cover_path")), (parent / "media" / "media.jpeg").string());
}

// Rewrites a layout.json that uses older and unknown keys, then reads it back to prove that
// normalising loses nothing the record holds.
TEST_F(LayoutRecordTest, WriteBackNormalisesAndReadsBackTheSameRecord) {
    testing::write_layout_template(parent, "round", 1, 1);
    write_text_file(parent / "round" / "layout.json",
                    R"({"ai_editing_ready": true, "description": "说明", "extra": 1,
                        "layout_text_occupied_positions_override": ["bottom", "上方"]})");
    auto first = build_layout_template_record(parent / "round", warnings, true);
    ASSERT_TRUE(first);
    const auto text = read_file(parent / "round" / "layout.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("}\n"));
    EXPECT_FALSE(text->ends_with("\n\n"));
    const auto stored = parse_json(*text).as_object();
    // The older keys are gone because their values moved to ai_auto_use and ai_description, which
    // the second build confirms below.
    EXPECT_FALSE(stored.contains("ai_editing_ready"));
    EXPECT_FALSE(stored.contains("description"));
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_FALSE(stored.contains("layout_config_file"));
    // An unset override is left out of the file instead of being stored as null, unlike in the
    // record.
    EXPECT_FALSE(stored.contains("aroll_occupied_positions_override"));
    EXPECT_EQ(stored.at("schema_version"), 2);
    EXPECT_EQ(text_of(stored.at("draft_content_file")), (parent / "round" / "preset_draft" / "draft_content.json").string());
    // Keys in byte order.
    EXPECT_LT(text->find("\"ai_auto_use\""), text->find("\"ai_description\""));
    // find returns npos for a missing key, which is larger than any size, so this checks that
    // updated_at was written.
    EXPECT_LT(text->find("\"updated_at\""), text->size());

    auto second = build_layout_template_record(parent / "round", warnings, false);
    ASSERT_TRUE(second);
    // Removed from both records so that the comparison does not depend on when each was built.
    first->erase("updated_at");
    second->erase("updated_at");
    // The ordered writer keeps the member order, so a change of order fails here as well as a
    // change of value.
    EXPECT_EQ(json::write_compact_ordered(json::Value(*first)), json::write_compact_ordered(json::Value(*second)));
    EXPECT_EQ(second->at("ai_auto_use"), true);
    EXPECT_EQ(second->at("ai_description"), "说明");
    EXPECT_EQ(texts_of(second->at("layout_text_occupied_positions")), (std::vector<std::string>{"top", "bottom"}));
    EXPECT_TRUE(warnings.empty());

    // A failed rewrite is a warning; the record still comes back.
    detail::set_atomic_write_fault(parent / "round" / "layout.json", AtomicWriteStep::commit, "disk full");
    auto third = build_layout_template_record(parent / "round", warnings, true);
    // Cleared before the fatal check below, which could leave the test early with the fault still
    // set.
    detail::clear_atomic_write_fault();
    EXPECT_TRUE(third);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, which leaves the wording of the cause open.
    EXPECT_TRUE(warnings[0].starts_with("写入 JSON 失败：" + (parent / "round" / "layout.json").string() + "，"))
        << warnings[0];
}

}  // namespace
}  // namespace tarvo::layout_cover
