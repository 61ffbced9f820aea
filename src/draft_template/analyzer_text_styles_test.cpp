/*
 * Checks how text materials of a draft become widths, readable text, style presets, slots and
 * snapshots. Most tests put materials and track segments into a DraftBuilder, build the draft,
 * index its materials and compare the results of the analyzer with literal values. The index is
 * made from the same draft that is analysed, so material ids found through segments resolve in it.
 * Expected JSON is compared as compact text, which pins member order and number spelling as well
 * as values.
 */
#include <gtest/gtest.h>

#include "app/digest.h"
#include "draft/draft_model.h"
#include "draft_template/analyzer_builders.h"
#include "support/draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

using draft::at_pointer;
using draft::string_or_empty;
using testing::DraftBuilder;

// The content member is itself JSON written into a string, so the analyzer has to parse it a
// second time. Only the number of runs matters to the callers: each run has the same range and
// size.
Object styled(std::string_view text, std::size_t runs) {
    Array styles;
    for (std::size_t i = 0; i < runs; ++i) styles.emplace_back(Object{{"range", Array{0, 1}}, {"size", 8}});
    return Object{{"content", json::write_compact(Object{{"text", text}, {"styles", std::move(styles)}})}};
}

// Comparing written text keeps 4.0 and 4 apart, which a numeric comparison would treat as equal.
std::string write(const Value& value) { return json::write_compact(value); }

TEST(TextWidthUnits, CountsHalfForAsciiAndNothingForSpace) {
    EXPECT_DOUBLE_EQ(text_width_units(""), 0.0);
    // Five ASCII letters at 0.5 and two full characters at 1 give 4.5; the space adds nothing.
    EXPECT_DOUBLE_EQ(text_width_units("abcde 中文"), 4.5);
    EXPECT_DOUBLE_EQ(text_width_units("\u3000\u3000"), 0.0);
    // Tab and no-break space count as space, while é is outside ASCII and counts as a full unit:
    // 0.5 + 1 = 1.5.
    EXPECT_DOUBLE_EQ(text_width_units("a\t\u00a0é"), 1.5);
}

// The cases run through the fallback order: a referenced material wins over the material's own
// content, and a source that is blank or does not parse passes the turn to the next one. Content
// that is a number gives empty text instead of an error. Results come back trimmed, as "  里面  "
// does.
TEST(ReadMaterialText, FollowsReferencesThenOwnMembers) {
    DraftBuilder builder;
    builder.add_material("texts", Object{{"id", "inner"}, {"content", "  里面  "}});
    builder.add_material("texts", Object{{"id", "empty"}, {"content", ""}});
    const Value draft = builder.build();
    const auto index = DraftMaterialIndex::build(draft::member(draft, "materials"));
    struct Case {
        Object material;
        std::string expected;
    };
    const Case cases[] = {
        {{{"text_info_resources", Array{Object{{"text_material_id", "inner"}}}}, {"content", "自己"}}, "里面"},
        {{{"text_info_resources", Array{Object{{"text_material_id", "empty"}}}}, {"content", "自己"}}, "自己"},
        {{{"content", R"({"text":"  "})"}, {"base_content", "底稿"}}, "底稿"},
        {{{"content", R"({"text":" 正文 "})"}}, "正文"},
        {{{"content", "{broken"}, {"text", "后备"}}, "后备"},
        {{{"content", 5}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(read_material_text(Value(c.material), index), c.expected) << write(c.material);
}

TEST(BuildTextStylePresets, ReadsEachSampleAsItsMaterialTextReads) {
    // A sample's width and highlight come from its material's strings as the
    // material's text is read: the margins of the JSON, repeated keys and
    // texts that are no JSON object alike.
    struct Case {
        Object material;
        bool highlight;
    };
    const std::string two = R"([{"range":[0,1]},{"range":[1,2]}])";
    // Highlight needs a styles array with more than one entry in content that parses as a JSON
    // object. JSON whitespace around the object is accepted, but an ideographic space makes it
    // plain text, and of repeated keys the last one wins. An object with two members under styles
    // is not two runs. Styles still count when text is a number and the width comes from
    // base_content.
    const Case cases[] = {
        {{{"content", R"({"text":"中文 ab","styles":)" + two + "}"}}, true},
        {{{"content", " \n{\"text\":\"边距\",\"styles\":" + two + "}\t"}}, true},
        {{{"content", "\u3000{\"text\":\"全角边距\",\"styles\":" + two + "}"}}, false},
        {{{"content", "{\"text\":\"全角边距\",\"styles\":" + two + "}\u3000"}}, false},
        {{{"content", R"({"text":"后者","styles":[1],"styles":)" + two + R"(,"text":"后者赢"})"}}, true},
        {{{"content", R"({"text":"一段","styles":{"a":1,"b":2}})"}}, false},
        {{{"content", R"({"text":5,"styles":)" + two + "}"}, {"base_content", R"({"text":"底稿"})"}}, true},
        {{{"content", R"({"text":"  "})"}, {"base_content", "  底稿 "}}, false},
        {{{"content", R"({"text":"断)"}, {"text", "后备"}}, false},
        {{{"content", "{\"text\":\"大数\",\"n\":1e999}"}, {"text", "后备"}}, false},
        {{{"content", "<size=8>标记</size>"}}, false},
    };
    for (const Case& c : cases) {
        Object material = c.material;
        material["text_color"] = "#abc";
        // A subtitle track holds three texts or more: three copies, one look.
        DraftBuilder builder;
        const std::size_t track = builder.add_track("text");
        std::string id;
        for (int i = 0; i < 3; ++i) {
            id = builder.add_material("texts", material);
            builder.add_segment(track, id, 0, 1000000);
        }
        const Value draft = builder.build();
        const auto index = DraftMaterialIndex::build(draft::member(draft, "materials"));
        const auto result = build_text_style_presets(draft, index);
        // Fatal on purpose: the next line indexes the first preset, which must exist.
        ASSERT_EQ(result.presets.size(), 1u) << write(material);
        const Value& preset = result.presets[0];
        // The expected width is computed from read_material_text instead of being written into
        // each case, so this ties max_chars to that reader. Any of the three ids would do, as the
        // copies hold the same content.
        const double width = text_width_units(read_material_text(*index.find(id)->material, index));
        EXPECT_EQ(draft::member(preset, "max_chars")->to_number<double>(), width) << write(material);
        EXPECT_EQ(draft::member(preset, "supports_keyword_highlight")->as_bool(), c.highlight) << write(material);
    }
}

// A snapshot keeps the look without the words: text becomes empty and each range becomes [0,0],
// but the number of style entries stays. Content that cannot be parsed becomes an empty string, a
// missing clip becomes null, and missing reference and keyframe lists become empty arrays.
TEST(ParseTextMaterialContent, ClearsTextAndRangesAndDropsId) {
    const Value material = Object{{"id", "x"}, {"content", R"({"text":"你好","styles":[{"range":[0,2]},{"range":[1,2]}]})"}};
    const Value segment = Object{{"clip", Object{{"alpha", 1}}}};
    const Value snapshot = parse_text_material_content(segment, material);
    EXPECT_EQ(write(snapshot),
              R"({"clip":{"alpha":1},"common_keyframes":[],"extra_material_refs":[],)"
              R"("material":{"content":{"styles":[{"range":[0,0]},{"range":[0,0]}],"text":""}}})");
    const Value unparsable = parse_text_material_content(Object{}, Object{{"content", "{nope"}});
    EXPECT_EQ(write(unparsable),
              R"({"clip":null,"common_keyframes":[],"extra_material_refs":[],"material":{"content":""}})");
}

// Slot ids read slot:track:segment:material, with both positions counted from zero in the draft.
TEST(BuildTextStylePresets, FilesSlotsByBucketAndTrackKind) {
    DraftBuilder builder;
    const std::string a = builder.add_text("一"), b = builder.add_text("二"), c = builder.add_text("三");
    const std::string video = builder.add_video("v", 1, 1);
    const std::string music = builder.add_audio("music"), sound = builder.add_audio("sound");
    const std::string voice = builder.add_audio("extract_music");
    const std::size_t two = builder.add_track("text");
    // The unknown material yields no slot but keeps its position, so the second text is slot 0:2.
    // It does not count towards the three texts of a subtitle track either: three segments with
    // two known texts are filed as titles.
    builder.add_segment(two, a, 0, 1).add_segment(two, "unknown", 0, 1).add_segment(two, b, 0, 1);
    const std::size_t three = builder.add_track("text");
    builder.add_segment(three, a, 0, 1).add_segment(three, b, 0, 1).add_segment(three, c, 0, 1);
    const std::size_t media = builder.add_track("video");
    builder.add_segment(media, video, 0, 1);
    const std::size_t audio = builder.add_track("audio");
    // Of the three audio segments only the extract_music one is a voiceover slot, and it keeps its
    // segment position 2.
    builder.add_segment(audio, music, 0, 1).add_segment(audio, sound, 0, 1).add_segment(audio, voice, 0, 1);
    const Value draft = builder.build();
    const auto index = DraftMaterialIndex::build(draft::member(draft, "materials"));
    const auto result = build_text_style_presets(draft, index);
    const Value slots = result.slots();

    auto ids = [&](std::string_view group) {
        std::vector<std::string> out;
        for (const Value& slot : draft::elements(draft::member(slots, group))) {
            out.emplace_back(string_or_empty(draft::member(slot, "slot_id")));
        }
        return out;
    };
    EXPECT_EQ(ids("title"), (std::vector<std::string>{"slot:0:0:" + a, "slot:0:2:" + b}));
    EXPECT_EQ(ids("subtitle"), (std::vector<std::string>{"slot:1:0:" + a, "slot:1:1:" + b, "slot:1:2:" + c}));
    EXPECT_EQ(ids("video"), std::vector<std::string>{"slot:2:0:" + video});
    EXPECT_EQ(ids("voiceover"), std::vector<std::string>{"slot:3:2:" + voice});
    ASSERT_EQ(result.presets.size(), 1u);
    const Value& preset = result.presets[0];
    // Only the subtitle track feeds the presets. Counting the title track as well would give 5
    // samples, not 3.
    EXPECT_EQ(draft::json_u64(draft::member(preset, "sample_count")), 3u);
    EXPECT_EQ(string_or_empty(draft::member(preset, "display_name")), "一");
}

TEST(BuildTextStylePresets, StyleRefIsTheDigestOfTheCanonicalSignature) {
    DraftBuilder builder;
    // The text colour is set here but does not appear in the expected signature, so it must not
    // change the style_ref.
    const std::string id = builder.add_material(
        "texts", Object{{"id", "t"}, {"content", "字"}, {"font_id", "F1"}, {"font_size", 8.0}, {"text_color", "#fff"}});
    builder.add_material("material_animations",
                         Object{{"id", "anim"},
                                {"type", "sticker_animation"},
                                {"animations", Array{Object{{"type", "out"}, {"name", "b"}, {"resource_id", "2"}},
                                                     Object{{"type", "in"}, {"name", "a"}, {"resource_id", "1"}}}}});
    const std::size_t track = builder.add_track("text");
    for (int i = 0; i < 3; ++i) {
        // Scale lists y before x, and the animations above list the out entry first; the signature
        // must come out in canonical order whatever order the draft uses.
        builder.add_segment(track, id, i * 1000000, 1000000,
                            Object{{"clip", Object{{"scale", Object{{"y", 1}, {"x", 1.5}}}}},
                                   {"extra_material_refs", Array{"anim"}}});
    }
    const Value draft = builder.build();
    const auto result = build_text_style_presets(draft, DraftMaterialIndex::build(draft::member(draft, "materials")));
    // This text is hashed byte for byte, so a change in member order, in the spelling of 8.0 or 1,
    // or in which absent members are null and which are empty strings changes the style_ref of
    // existing looks.
    const std::string signature =
        R"({"animations":[{"name":"a","resource_id":"1","type":"in"},{"name":"b","resource_id":"2","type":"out"}],)"
        R"("background_color":"","background_style":null,"border_color":"","border_width":null,)"
        R"("font_resource_id":"F1","font_size":8.0,"font_title":"","line_max_width":null,"rotation":null,)"
        R"("scale":{"x":1.5,"y":1},"subtitle_role":"primary","transform":null})";
    ASSERT_EQ(result.presets.size(), 1u);
    // The reference keeps the first 16 hex digits of the digest, which is 64 bits.
    EXPECT_EQ(string_or_empty(draft::member(result.presets[0], "style_ref")),
              "subtitle_style:" + sha256_hex(signature).substr(0, 16));
    EXPECT_EQ(string_or_empty(draft::member(result.presets[0], "animation_label")), "带动画");
}

// Seven samples on one subtitle track are grouped by signature, and each group sums up its
// samples: count, width range, highlight colours and languages.
TEST(BuildTextStylePresets, AccumulatesSamplesOfOneLook) {
    DraftBuilder builder;
    Object empty = styled("", 1);
    Object two_runs = styled("ab c", 2);
    two_runs["text_color"] = "#ff0";
    Object other_color = styled("重点文字", 3);
    other_color["text_color"] = "#0ff";
    Object bigger = styled("大", 1);
    bigger["font_size"] = 8.0;
    Object smaller = styled("小", 1);
    smaller["font_size"] = 8;
    Object english = styled("Hi", 1);
    english["language"] = "en";
    Object sub_type = styled("Yo", 1);
    sub_type["sub_type"] = 5;
    std::vector<std::string> ids;
    // The order of this list is the order of the segments, which the display name and the colour
    // list checked below depend on.
    for (Object* material : {&empty, &two_runs, &other_color, &bigger, &smaller, &english, &sub_type}) {
        ids.push_back(builder.add_material("texts", *material));
    }
    const std::size_t track = builder.add_track("text");
    for (const std::string& id : ids) builder.add_segment(track, id, 0, 1000000);
    const Value draft = builder.build();
    const auto result = build_text_style_presets(draft, DraftMaterialIndex::build(draft::member(draft, "materials")));

    // The first three share one look, 8 and 8.0 are two looks, and the two secondary lines a fifth.
    ASSERT_EQ(result.presets.size(), 4u);
    const Value* shared = nullptr;
    const Value* secondary = nullptr;
    for (const Value& preset : result.presets) {
        const std::uint64_t count = draft::json_u64(draft::member(preset, "sample_count"));
        if (count == 3) shared = &preset;
        if (string_or_empty(at_pointer(&preset, "/style_signature/subtitle_role")) == "secondary") secondary = &preset;
    }
    ASSERT_NE(shared, nullptr);
    // The first sample of the look has empty text, so the placeholder name is used although later
    // samples have words.
    EXPECT_EQ(string_or_empty(draft::member(*shared, "display_name")), "未命名字幕");
    // The three widths are 0, 1.5 for "ab c" and 4 for the four full characters, so the range runs
    // from 0.0 to 4.0.
    EXPECT_EQ(write(*draft::member(*shared, "recommended_min_chars")), "0.0");
    EXPECT_EQ(write(*draft::member(*shared, "recommended_max_chars")), "4.0");
    EXPECT_EQ(write(*draft::member(*shared, "max_chars")), "4.0");
    EXPECT_EQ(write(*draft::member(*shared, "keyword_highlight_colors")), R"(["#ff0","#0ff"])");
    EXPECT_TRUE(draft::member(*shared, "supports_keyword_highlight")->as_bool());
    ASSERT_NE(secondary, nullptr);
    // A language of en and a sub_type of 5 each make a line secondary, and both lines share one
    // look despite their different languages.
    EXPECT_EQ(draft::json_u64(draft::member(*secondary, "sample_count")), 2u);
    EXPECT_EQ(draft::member(*secondary, "language_variants")->as_array().size(), 2u);
    // Ascending style_ref.
    for (std::size_t i = 1; i < result.presets.size(); ++i) {
        EXPECT_LT(string_or_empty(draft::member(result.presets[i - 1], "style_ref")),
                  string_or_empty(draft::member(result.presets[i], "style_ref")));
    }
}

// Used materials come first, by their earliest start time; unused ones follow with no start
// offset. A material with an empty id gets no slot.
TEST(CollectTextTemplateSlots, OrdersByFirstUseAndMeasuresLines) {
    DraftBuilder builder;
    builder.add_material("texts", Object{{"id", "late"}, {"content", "<b>你好</b>\\n世界"}});
    builder.add_material("texts", Object{{"id", "unused"}, {"content", R"({"text":"  "})"}});
    builder.add_material("texts", Object{{"id", "ref-only"}, {"content", nullptr}, {"text", "不看"}});
    builder.add_material("texts", Object{{"id", ""}, {"content", "无名"}});
    builder.add_material("text_templates", Object{{"id", "tpl-unused"}, {"text", "模板"}});
    builder.add_material("texts", Object{{"id", "track1"}, {"content", "{broken <i>x</i>"}});
    const std::size_t first = builder.add_track("text");
    const std::size_t second = builder.add_track("text");
    builder.add_segment(first, "late", 1999999, 1);
    // The segment's own material does not exist in the draft; the slot comes from the extra
    // reference. It starts together with track1, and the earlier track goes first.
    builder.add_segment(second, "other", 500000, 1, Object{{"extra_material_refs", Array{"ref-only"}}});
    builder.add_segment(first, "track1", 500000, 1);
    const std::vector<Value> slots = collect_text_template_slots(builder.value());

    std::vector<std::string> order;
    for (const Value& slot : slots) order.emplace_back(string_or_empty(draft::member(slot, "material_id")));
    EXPECT_EQ(order, (std::vector<std::string>{"track1", "ref-only", "late", "unused", "tpl-unused"}));
    // Tags are stripped and the broken JSON is taken as plain text. "{broken x" has eight ASCII
    // characters besides the space, so its width is 4.0.
    EXPECT_EQ(write(slots[0]),
              R"({"display_name":"{broken x","kind":"text","line_max_chars":[4.0],"material_id":"track1",)"
              R"("max_chars":4.0,"recommended_max_chars":4.0,"sample_chars":4.0,"sample_text":"{broken x",)"
              R"("slot_index":0,"start_offset_ms":500})");
    EXPECT_EQ(string_or_empty(draft::member(slots[1], "display_name")), "可替换文字");
    // The content holds a backslash followed by n, not a real newline, and still splits into two
    // lines of two characters.
    EXPECT_EQ(write(*draft::member(slots[2], "line_max_chars")), "[2.0,2.0]");
    EXPECT_EQ(write(*draft::member(slots[2], "sample_chars")), "4.0");
    // Microseconds are cut down to milliseconds, not rounded: 1999999 gives 1999.
    EXPECT_EQ(draft::json_u64(draft::member(slots[2], "start_offset_ms")), 1999u);
    EXPECT_EQ(write(*draft::member(slots[3], "line_max_chars")), "[]");
    EXPECT_TRUE(draft::member(slots[4], "start_offset_ms")->is_null());
    EXPECT_EQ(string_or_empty(draft::member(slots[4], "kind")), "text_template");
}

}  // namespace
}  // namespace tarvo::draft_template
