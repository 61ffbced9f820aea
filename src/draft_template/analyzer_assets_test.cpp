/*
 * Checks the role, capacity and grouping rules on small drafts put together with DraftBuilder. The
 * role and capacity tests call their functions directly with values on both sides of each limit,
 * while most grouping tests go through classify, which builds a draft and its index and runs the
 * whole classification. Results are mostly compared as compact JSON text, so a missing member, a
 * null and an empty string can be told apart. Failures are checked by their exact message, because
 * the conflicting asset_ref is part of it.
 */
#include <gtest/gtest.h>

#include "draft/draft_model.h"
#include "draft_template/analyzer_builders.h"
#include "support/draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

using draft::at_pointer;
using draft::member;
using draft::string_or_empty;
using testing::DraftBuilder;

// A null pointer becomes "<missing>", which keeps an absent member apart from a JSON null.
std::string write(const Value* value) { return value == nullptr ? "<missing>" : json::write_compact(*value); }

// The draft is returned beside the result, so it lives as long as the groups built from it.
struct Classified {
    Value draft;
    Result<Value> groups;
};

// The repairs list is local and dropped at the end, so merged masks cannot be observed through
// this helper.
Classified classify(const DraftBuilder& builder, const Array& resources = {}) {
    Classified out{builder.build(), Value()};
    const Value& materials = *member(out.draft, "materials");
    const auto index = DraftMaterialIndex::build(&materials);
    Repairs repairs;
    out.groups = classify_template_assets(out.draft, materials, index,
                                          std::span<const Value>(resources.data(), resources.size()), "slug", repairs);
    return out;
}

// Every case runs in a draft of 10000000 with subtitles at 0 to 1000000, 3000000 to 5000000 and
// 9000000 to 10000000. The full-coverage threshold is therefore 9900000.
TEST(InferTextRole, DecidesByCoverageOverlapAndPosition) {
    struct Case {
        const char* name;
        std::uint64_t start, duration;
        double y;
        std::string role, policy;
    };
    // The third case starts 1 past the margin, so coverage fails; it overlaps the first subtitle
    // and has y 0.5, which shows that emphasis wins over title. The fourth runs from 5000000 and
    // only touches the second subtitle's end, while the fifth starts 1 earlier and overlaps it.
    // The case without length sits at 7000000, between subtitles and past the opening window, so
    // no rule applies.
    const Case cases[] = {
        {"covers the draft", 50000, 9900000, 0.0, "", "full_timeline"},
        {"starts at the margin", 100000, 9900000, 0.0, "", "full_timeline"},
        {"starts past the margin", 100001, 9899999, 0.5, "emphasis", "bound_subtitle"},
        {"touches a subtitle only", 5000000, 1000000, 0.0, "", ""},
        {"overlaps a subtitle by 1 us", 5000000 - 1, 1000000, 0.5, "emphasis", "bound_subtitle"},
        {"no length", 5000000 + 2000000, 0, 0.5, "", ""},
        {"high after 5 s", 5000000 + 1000000, 1000000, 0.15, "", ""},
        {"low in the opening", 6500000, 100000, 0.149, "", ""},
    };
    for (const Case& c : cases) {
        DraftBuilder builder;
        builder.duration(10000000);
        const std::string a = builder.add_text("a"), b = builder.add_text("b"), s = builder.add_text("c");
        const std::string element = builder.add_text("元素");
        const std::size_t subtitles = builder.add_track("text");
        builder.add_segment(subtitles, a, 3000000, 2000000).add_segment(subtitles, b, 0, 1000000).add_segment(
            subtitles, s, 9000000, 1000000);
        // The element gets a track of its own type, so its segment is not counted among the
        // subtitles it is compared with.
        const std::size_t own = builder.add_track("sticker");
        builder.add_segment(own, element, c.start, c.duration,
                            Object{{"clip", Object{{"transform", Object{{"y", c.y}}}}}});
        const Value draft = builder.build();
        const auto index = DraftMaterialIndex::build(member(draft, "materials"));
        const TextRoleInference role = infer_text_role(draft, index, element);
        EXPECT_EQ(role.text_role, c.role) << c.name;
        EXPECT_EQ(role.duration_policy, c.policy) << c.name;
    }
    // The title rule: high in the frame, starting no later than 5 s.
    DraftBuilder builder;
    // At 20000000 the draft is far longer than the element, which rules out full coverage. The
    // start of 5000000 and the y of 0.15 are both exactly at their inclusive limits. The lone
    // segment's track must not count as subtitles, or the element would overlap itself and become
    // emphasis.
    builder.duration(20000000);
    const std::string element = builder.add_text("标题");
    const std::size_t track = builder.add_track("text");
    builder.add_segment(track, element, 5000000, 1000000, Object{{"clip", Object{{"transform", Object{{"y", 0.15}}}}}});
    const Value draft = builder.build();
    const TextRoleInference title = infer_text_role(draft, DraftMaterialIndex::build(member(draft, "materials")), element);
    EXPECT_EQ(title.text_role, "title");
    EXPECT_EQ(title.classification_confidence, "medium");
    EXPECT_EQ(title.classification_reason, "元素位于画面上方且在片头出现，按视频标题处理。");
}

TEST(InferTextCapacity, CategoriesFollowTheSampleLength) {
    struct Case {
        std::string text;
        std::string name;
        std::string expected;  // capacity, min, max, max_chars, display_name
    };
    // Lengths 6, 7 and 17 sit at the category limits. The 17 "x" are below the floor of 40, so the
    // maximum is 40, while 45 "y" raise it to 45. "ab 中文" has four characters without the space
    // and a width of 0.5 + 0.5 + 1 + 1 = 3.0. The display name appears only where the name is
    // empty or looks generated and there is a sample to show.
    const Case cases[] = {
        {"", "", "none 0 0 0.0 <missing>"},
        {"一二三四五六", "贴纸", "keyword 1 6 6.0 <missing>"},
        {"一二三四五六七", "", "short_phrase 2 18 7.0 \"一二三四五六七\""},
        {std::string(17, 'x'), "0f8fad5b-d9cb-469f-a165-70867728950e", "long_text 4 40 8.5 \"xxxxxxxxxxxxxxxxx\""},
        {std::string(45, 'y'), "readable", "long_text 4 45 22.5 <missing>"},
        {"ab 中文", "0f8fad5bd9cb469fa16570867728950e", "keyword 1 6 3.0 \"ab 中文\""},
    };
    for (const Case& c : cases) {
        DraftBuilder builder;
        builder.add_material("texts", Object{{"id", "t"}, {"content", c.text}});
        const Value draft = builder.build();
        const auto index = DraftMaterialIndex::build(member(draft, "materials"));
        Value asset = Object{{"material_id", "t"}, {"name", c.name}};
        infer_text_capacity(asset, index);
        // All five results are joined into one string, so a failure shows the whole outcome of the
        // case at once.
        const std::string got = std::string(string_or_empty(member(asset, "text_capacity"))) + " " +
                                write(member(asset, "recommended_min_chars")) + " " +
                                write(member(asset, "recommended_max_chars")) + " " + write(member(asset, "max_chars")) +
                                " " + write(member(asset, "display_name"));
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_TRUE(member(asset, "text_usage_auto_inferred")->as_bool());
    }
    // A value that is not an object must come back unchanged rather than raise an error.
    Value not_an_object = "text";
    infer_text_capacity(not_an_object, DraftMaterialIndex());
    EXPECT_EQ(write(&not_an_object), "\"text\"");
}

TEST(ClassifyTemplateAssets, BuildsAssetRecordsFromMaterialsAndResources) {
    DraftBuilder builder;
    // Has an effect_id and a music_id but no resource_id, so it shows the order of the fallback:
    // the top level gets "E1", while identity keeps the empty string.
    builder.add_material("effects", Object{{"id", "E"}, {"type", "filter"}, {"effect_id", "E1"}, {"music_id", "M1"},
                                           {"duration", 5000000}});
    // The duration is written as a floating-point number on purpose; it is expected to come out as
    // 0 below.
    builder.add_material("effects", Object{{"id", "F"}, {"type", "effect"}, {"duration", 5000000.0}});
    // Two equal stickers must merge into one asset instead of failing as a conflict.
    builder.add_material("stickers", Object{{"id", "S"}, {"name", "星"}});
    builder.add_material("stickers", Object{{"id", "S"}, {"name", "星"}});
    // Both entries name the sticker S, so it gets two refs in this order and the package_path of
    // the first. The reference whose material_id is the number 5 must be ignored.
    const Array resources{
        Object{{"id", "r1"}, {"package_path", "Resources/_ai_package/a.png"}, {"sha256", "h"}, {"size", 3},
               {"references", Array{Object{{"material_id", "S"}, {"source_field", "/path"}}}}},
        Object{{"id", "r2"}, {"package_path", "Resources/_ai_package/b.png"},
               {"references", Array{Object{{"material_id", "S"}}, Object{{"material_id", 5}}}}},
    };
    const auto result = classify(builder, resources);
    ASSERT_TRUE(result.groups) << result.groups.error();
    const Value& groups = *result.groups;
    const Value& filter = at_pointer(&groups, "/effects")->as_array().at(0);
    // The keys are expected in alphabetical order, which is not the order the record is built in.
    EXPECT_EQ(write(&filter),
              R"({"asset_ref":"filter:slug:E","category_id":"","duration_us":5000000,"effect_id":"E1",)"
              R"("identity":{"bucket":"effects","category_id":"","effect_id":"E1","material_id":"E","music_id":"M1",)"
              R"("resource_id":""},"kind":"filter","material_id":"E","music_id":"M1","name":"","package_path":null,)"
              R"("resource_id":"E1","resource_refs":[],"source_pointer":"/materials/effects/E","type":"filter"})");
    EXPECT_EQ(write(at_pointer(&groups, "/effects/1/duration_us")), "0");
    ASSERT_EQ(at_pointer(&groups, "/stickers")->as_array().size(), 1u);
    // The second entry lacks sha256, size and source_field, which appear as null, while
    // is_directory is false in both.
    EXPECT_EQ(write(at_pointer(&groups, "/stickers/0/resource_refs")),
              R"([{"is_directory":false,"package_path":"Resources/_ai_package/a.png","resource_ref":"r1","sha256":"h",)"
              R"("size":3,"source_field":"/path"},{"is_directory":false,"package_path":"Resources/_ai_package/b.png",)"
              R"("resource_ref":"r2","sha256":null,"size":null,"source_field":null}])");
    EXPECT_EQ(write(at_pointer(&groups, "/stickers/0/package_path")), R"("Resources/_ai_package/a.png")");
    EXPECT_EQ(write(at_pointer(&groups, "/stickers/0/text_capacity")), R"("none")");
}

// Follows references from two sides: the template names t2 inside its material and t1 through its
// segment, while t1 names an animation and t2 through its segment.
TEST(ClassifyTemplateAssets, TextsOfShortTextTracksAndTheirDependencies) {
    DraftBuilder builder;
    const std::string t1 = builder.add_text("一"), t2 = builder.add_text("二");
    builder.add_material("text_templates",
                         Object{{"id", "TT"}, {"name", "模板"}, {"text_info_resources",
                                                              Array{Object{{"text_material_id", t2}}}}});
    builder.add_material("material_animations", Object{{"id", "anim"}, {"type", "sticker_animation"}});
    // One font serves both texts, so t1 would receive it twice, once directly and once through t2,
    // if refs were not merged by resource_ref.
    const Array resources{Object{{"id", "font"}, {"package_path", "Resources/_ai_package/f.ttf"},
                                 {"references", Array{Object{{"material_id", t1}}, Object{{"material_id", t2}}}}}};
    const std::size_t track = builder.add_track("text");
    builder.add_segment(track, t1, 0, 1, Object{{"extra_material_refs", Array{"anim", t2}}});
    // A second segment with the same text gives an equal record, which must not add another asset.
    builder.add_segment(track, t1, 5, 1);
    const std::size_t template_track = builder.add_track("text");
    builder.add_segment(template_track, "TT", 0, 1, Object{{"extra_material_refs", Array{t1}}});
    const auto result = classify(builder, resources);
    ASSERT_TRUE(result.groups) << result.groups.error();
    const Array& texts = at_pointer(&*result.groups, "/text_templates")->as_array();
    ASSERT_EQ(texts.size(), 2u);  // the text template, then t1 once
    EXPECT_EQ(write(member(texts[0], "dependency_ids")), json::write_compact(Array{Value(t1), Value(t2)}));
    EXPECT_EQ(write(member(texts[0], "reuse_mode")), R"("clone_whole_template")");
    EXPECT_EQ(write(member(texts[1], "asset_ref")), "\"text_template:slug:" + t1 + "\"");
    EXPECT_EQ(write(member(texts[1], "reuse_mode")), R"("clone_segment")");
    // The text's own id comes last because it is added after the collected references. The
    // animation is a dependency but not a text, so the editable list checked next leaves it out.
    EXPECT_EQ(write(member(texts[1], "dependency_ids")), json::write_compact(Array{Value(t2), "anim", Value(t1)}));
    EXPECT_EQ(write(member(texts[1], "editable_text_material_ids")), json::write_compact(Array{Value(t2), Value(t1)}));
    EXPECT_EQ(member(texts[1], "resource_refs")->as_array().size(), 1u);  // the font once
    EXPECT_EQ(write(member(texts[1], "classification_source")), R"("code")");
}

// The three plain texts form a track that counts as subtitles, so is_template_text_track rejects
// it and the group stays empty although the draft has text materials.
TEST(ClassifyTemplateAssets, StandardSubtitleTracksGiveNoTextAssets) {
    DraftBuilder builder;
    const std::size_t track = builder.add_track("text");
    for (int i = 0; i < 3; ++i) builder.add_segment(track, builder.add_text("x"), i, 1);
    const auto result = classify(builder);
    ASSERT_TRUE(result.groups);
    EXPECT_TRUE(at_pointer(&*result.groups, "/text_templates")->as_array().empty());
}

TEST(ClassifyTemplateAssets, ConflictingDuplicatesFailAndKindsFollowTheBucket) {
    Value draft = DraftBuilder().build();
    Object& materials = draft.as_object()["materials"].as_object();
    // Without ids both stickers get the reference "sticker:slug:", and their different names make
    // the repeat a conflict.
    materials["stickers"] = Array{Object{{"name", "a"}}, Object{{"name", "b"}}};
    const auto index = DraftMaterialIndex::build(member(draft, "materials"));
    Repairs repairs;
    EXPECT_EQ(classify_template_assets(draft, *member(draft, "materials"), index, {}, "slug", repairs).error(),
              "模板素材 asset_ref 重复且内容冲突：sticker:slug:");

    // A text template and a text sharing one id give one text asset_ref with two contents.
    DraftBuilder builder;
    // The template pass makes "text_template:slug:X" first; the segment then finds X in "texts"
    // and makes the same reference with another bucket, source pointer and reuse mode.
    builder.add_material("text_templates", Object{{"id", "X"}, {"name", "模板"}});
    builder.add_material("texts", Object{{"id", "X"}, {"content", "字"}});
    builder.add_segment(builder.add_track("text"), "X", 0, 1);
    EXPECT_EQ(classify(builder).groups.error(), "模板文字素材 asset_ref 重复且内容冲突：text_template:slug:X");
    // Passing an object selects the overload that reads the type from the material. Only the exact
    // type "music" becomes "bgm".
    EXPECT_EQ(asset_kind_for_bucket("audios", Object{{"type", "extract_music"}}), "audio");
    EXPECT_EQ(asset_kind_for_bucket("audios", Object{{"type", "music"}}), "bgm");
    EXPECT_EQ(asset_kind_for_bucket("common_mask", Object{}), "mask");
    EXPECT_EQ(asset_kind_for_bucket("videos", Object{}), "asset");
}

}  // namespace
}  // namespace tarvo::draft_template
