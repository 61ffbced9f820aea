/*
 * Checks how nested drafts become titles or highlights and how the semantic catalogue counts
 * subtitles and lists loose materials. Small helpers build nested drafts, host segments, slots and
 * styles, so that each case differs from the others only in the durations, roles and ids under
 * test. The catalogue tests compare compact JSON text, which fixes the number formats and member
 * order as well as the values.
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

// A nested draft with `texts` text materials, lasting `duration`.
Value compound(std::size_t texts, std::uint64_t duration, bool with_video = false) {
    DraftBuilder builder;
    builder.duration(duration);
    for (std::size_t i = 0; i < texts; ++i) builder.add_text("字");
    if (with_video) builder.add_video("v", 1, 1);
    // Each nested draft carries the same sticker id, so the tests can check both the sticker count
    // and the collected member ids.
    builder.add_material("stickers", Object{{"id", "inner-sticker"}});
    return builder.build();
}

// A main draft with one host segment per (compound id, start, duration).
Value main_with_hosts(std::initializer_list<std::tuple<std::string, std::uint64_t, std::uint64_t>> hosts) {
    DraftBuilder builder;
    const std::size_t track = builder.add_track("video");
    for (const auto& [id, start, duration] : hosts) {
        // The id in `extra_material_refs` is what ties a host segment to its nested draft when the
        // opening clip is looked up.
        builder.add_segment(track, id, start, duration, Object{{"extra_material_refs", Array{Value(id)}}});
    }
    return builder.build();
}

std::vector<std::string> refs(const Array& presets) {
    std::vector<std::string> out;
    for (const Value& preset : presets) out.emplace_back(string_or_empty(member(preset, "preset_ref")));
    return out;
}

TEST(CollectCompoundPresets, OpeningCompoundIsTheTitle) {
    struct Case {
        const char* name;
        std::uint64_t first_start, first_host, second_start, second_host;
        std::vector<std::string> titles, highlights;
    };
    // Both nested drafts last 4000000, so only the host segments decide. In the second case a
    // start of 200000 still counts as the opening and the host of 5000000 beats 3000000. In the
    // third, 250000 is too late, and the fallback finds no title either, because twice 4000000 is
    // less than the main duration of 20000000.
    const Case cases[] = {
        {"the opening one", 0, 3000000, 900000, 3000000, {"compound:a"}, {"compound:b"}},
        {"the longer host of two at the opening", 0, 3000000, 200000, 5000000, {"compound:b"}, {"compound:a"}},
        {"none at the opening", 250000, 3000000, 900000, 3000000, {}, {"compound:a", "compound:b"}},
    };
    for (const Case& c : cases) {
        DraftBuilder root;
        root.add_nested_draft("a", compound(2, 4000000)).add_nested_draft("b", compound(1, 4000000));
        const Value main = main_with_hosts({{"a", c.first_start, c.first_host}, {"b", c.second_start, c.second_host}});
        const CompoundPresets presets = collect_compound_presets(root.value(), main, 20000000);
        EXPECT_EQ(refs(presets.title_presets), c.titles) << c.name;
        EXPECT_EQ(refs(presets.highlight_presets), c.highlights) << c.name;
    }
}

TEST(CollectCompoundPresets, FallbackTitlesAndDroppedEntries) {
    // There are no host segments, so titles come from the duration rule. "half" reaches it
    // exactly, 2 × 5000000 against 10000000. "four-texts" has one slot too many. "long-video" is
    // no title because of its video and no highlight because 12000000 exceeds 10000000, while
    // "short-video" fits as a highlight.
    DraftBuilder root;
    root.add_material("drafts", Object{{"id", "no-draft"}});
    root.add_nested_draft("half", compound(1, 5000000), Object{{"name", "一半"}});
    root.add_nested_draft("four-texts", compound(4, 5000000));
    root.add_nested_draft("long-video", compound(1, 12000000, true));
    root.add_nested_draft("short-video", compound(1, 1000000, true));
    const Value main = main_with_hosts({});
    const CompoundPresets presets = collect_compound_presets(root.value(), main, 10000000);
    EXPECT_EQ(refs(presets.title_presets), std::vector<std::string>{"compound:half"});
    EXPECT_EQ(refs(presets.highlight_presets), std::vector<std::string>{"compound:short-video"});
    const Value& title = presets.title_presets[0];
    // The entry without a draft yields no preset but still occupies position 0, so "half" keeps
    // index 1.
    EXPECT_EQ(string_or_empty(member(title, "draft_path")), "root.drafts[1]");
    EXPECT_EQ(string_or_empty(member(title, "display_name")), "一半");
    EXPECT_EQ(draft::json_u64(member(title, "text_count")), 1u);
    EXPECT_EQ(draft::json_u64(member(title, "sticker_count")), 1u);
    EXPECT_TRUE(presets.members.contains("inner-sticker"));
    // A main duration of 0 and no opening compound: no titles at all.
    EXPECT_TRUE(collect_compound_presets(root.value(), main, 0).title_presets.empty());
}

// A subtitle slot as the text-style builder files it.
Value slot(std::string_view style_ref, std::string_view role, std::uint64_t start, std::uint64_t duration) {
    return Object{{"style_ref", style_ref}, {"subtitle_role", role},
                  {"target_timerange", Object{{"start", start}, {"duration", duration}}}};
}

Value style(std::string_view style_ref, std::string_view first_role, Value sample_count = Value(nullptr)) {
    Object preset{{"style_ref", style_ref},
                  {"display_name", style_ref},
                  {"language_variants", Array{Object{{"subtitle_role", first_role}, {"language", "x"}}}}};
    // A null count leaves the member out altogether, which the catalogue treats as 1, whereas an
    // explicit 0 drops the style.
    if (!sample_count.is_null()) preset["sample_count"] = sample_count;
    return preset;
}

TEST(BuildSemanticCatalog, PairsBilingualLinesAndCountsTheRest) {
    // Four primary lines of A, each beside a secondary one. The first two match in time and style.
    // The third starts at 40 against 41, and Z in the fourth has no style preset, so neither
    // counts as bilingual.
    const Array slots{slot("A", "primary", 0, 10), slot("B", "secondary", 0, 10),
                      slot("A", "primary", 20, 10), slot("B", "secondary", 20, 10),
                      slot("A", "primary", 40, 10), slot("B", "secondary", 41, 10),
                      slot("A", "primary", 60, 10), slot("Z", "secondary", 60, 10)};
    const Array styles{style("A", "primary"), style("B", "secondary"), style("C", "primary", Value(0)),
                       style("D", "primary")};
    DraftBuilder main;
    main.add_material("stickers", Object{{"id", "s"}, {"name", "星"}});
    main.add_audio("music");
    main.add_material("audios", Object{{"id", "no-type"}});
    // One draft serves as both root and main. It holds no nested drafts, so no member ids hide its
    // sticker or its untyped audio from the standalone list.
    const Value catalog = build_semantic_catalog(main.value(), main.value(), 0, Object{{"subtitle", slots}}, styles);

    std::vector<std::string> presets;
    for (const Value& preset : at_pointer(&catalog, "/normal_subtitle_presets")->as_array()) {
        presets.emplace_back(std::string(string_or_empty(member(preset, "preset_ref"))) + " " +
                             json::write_compact(*member(preset, "sample_count")));
    }
    // A: 4 uses, 2 in pairs; B only serves as a member; C has no sample; D was never used.
    EXPECT_EQ(presets, (std::vector<std::string>{"normal:A 2", "normal:D 1", "normal:bilingual:A:B 2"}));
    // The members appear in alphabetical order, not in the order the builder sets them. Of four
    // primaries two are paired, which gives the ratio 0.5 and leaves two monolingual.
    EXPECT_EQ(json::write_compact(*member(catalog, "subtitle_policy")),
              R"({"bilingual_count":2,"bilingual_ratio":0.5,"capacity_policy":"smallest_fitting_observed_max",)"
              R"("monolingual_count":2,"overflow_policy":"split_subtitle","total_primary_count":4,"truncate_text":false})");
    EXPECT_EQ(json::write_compact(*member(catalog, "standalone_elements")),
              R"([{"classification_source":"main_timeline_material","display_name":"星","element_ref":"sticker:s",)"
              R"("kind":"sticker"},{"classification_source":"main_timeline_material","display_name":"",)"
              R"("element_ref":"sound_effect:no-type","kind":"sound_effect"}])");
    EXPECT_EQ(string_or_empty(member(catalog, "highlight_source")), "none");
    EXPECT_EQ(json::write_compact(*member(catalog, "rules")),
              R"({"compound_presets_are_atomic":true,"frontend_must_not_regroup_by_timing":true,)"
              R"("media_images_and_videos_share_material_slots":true})");
}

TEST(BuildSemanticCatalog, EmptyTemplateHasZeroCounts) {
    const Value empty = DraftBuilder().build();
    // The slots object has no "subtitle" member at all, which must read as an empty list.
    const Value catalog = build_semantic_catalog(empty, empty, 0, Object{}, Array{});
    // The text is "0.0" and not "0": the ratio stays a floating-point number even when there is
    // nothing to divide.
    EXPECT_EQ(json::write_compact(*at_pointer(&catalog, "/subtitle_policy/bilingual_ratio")), "0.0");
    EXPECT_EQ(json::write_compact(*at_pointer(&catalog, "/subtitle_policy/total_primary_count")), "0");
    EXPECT_TRUE(at_pointer(&catalog, "/analysis_issues")->as_array().empty());
    EXPECT_EQ(draft::json_u64(member(catalog, "schema_version")), 1u);
}

}  // namespace
}  // namespace tarvo::draft_template
