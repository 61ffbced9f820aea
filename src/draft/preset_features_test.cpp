/*
 * Checks collect_preset_draft_features on drafts put together with DraftBuilder and on small JSON
 * literals. The collect() helper starts from empty accumulators, so its results belong to one
 * draft with its nested ones; the flag test also calls the function directly, to pass in features
 * that are already set.
 */
#include "draft/preset_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/draft_fixtures.h"

namespace tarvo::draft {
namespace {

using testing::DraftBuilder;

struct Collected {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> ends;
    std::vector<std::string> fonts;
    PresetDraftFeatures features;
};

Collected collect(const Value& draft) {
    Collected c;
    collect_preset_draft_features(draft, c.texts, c.ends, c.fonts, c.features);
    return c;
}

// Segments are added out of order on purpose: by track, by start and by material, the order of
// adding differs from the expected order of the texts.
TEST(PresetDraftFeatures, TextsInStartTrackSegmentOrderThenNestedDrafts) {
    DraftBuilder nested;
    nested.add_segment(nested.add_track("text"), nested.add_text("nested first"), 0, 1000000);

    DraftBuilder draft;
    const std::string a = draft.add_text("A", Object{{"font_title", "A"}, {"font_name", "B"}});
    const std::string b = draft.add_text("B", Object{{"font_title", "B"}, {"font_name", "A"}});
    // Adds no font: " A " trims to the "A" already listed, and the empty name is skipped.
    const std::string c = draft.add_text("C", Object{{"font_title", " A "}, {"font_name", ""}});
    const std::string blank = draft.add_text(" \u3000 ");
    const std::size_t t0 = draft.add_track("TEXT");
    const std::size_t t1 = draft.add_track("text");
    draft.add_segment(t1, a, 0, 1000000);
    // First in its track's array but starting at 2000 ms, so its text comes after those of the two
    // segments that start at 0.
    draft.add_segment(t0, c, 2000000, 1000000, Object{{"clip", Object{{"transform", Object{{"y", -0.5}}}}}});
    draft.add_segment(t0, b, 0, 1000000, Object{{"clip", Object{{"transform", Object{{"y", 1}}}}}});
    // Blank text, and a `y` that is a string and not a number: neither a text nor a position comes
    // from it.
    draft.add_segment(t0, blank, 5000000, 400, Object{{"clip", Object{{"transform", Object{{"y", "0.3"}}}}}});
    // No material has this id, yet the segment's position and end still count.
    draft.add_segment(t0, "unknown", 5000000, 500, Object{{"clip", Object{{"transform", Object{{"y", 0.25}}}}}});
    draft.add_nested_draft("n", nested.build(), Object{{"mute", true}});

    const Collected got = collect(draft.value());
    // B and A both start at 0; B is on track 0, A on track 1.
    EXPECT_EQ(got.texts, (std::vector<std::string>{"B", "A", "C", "nested first"}));
    EXPECT_EQ(got.fonts, (std::vector<std::string>{"B", "A"}));
    // Array order within the track, not start order: -0.5 belongs to the segment at 2000 ms.
    EXPECT_EQ(got.features.text_ys, (std::vector<double>{-0.5, 1.0, 0.25}));
    // 400 µs rounds to 0 ms and ends nothing; 500 µs ends 1 ms after its start.
    EXPECT_EQ(got.ends, (std::vector<std::uint64_t>{3000, 1000, 5001, 1000, 1000}));
}

TEST(PresetDraftFeatures, FlagsFromNonEmptyBuckets) {
    struct Case {
        const char* materials;
        bool animation, effect, sticker, audio;
    };
    // One filled bucket of the two is enough for the effect flag. `stickers` as an object does not
    // count, though it has a member.
    const Case cases[] = {
        {R"({"effects":[],"video_effects":[{}]})", false, true, false, false},
        {R"({"effects":[{}]})", false, true, false, false},
        {R"({"stickers":{"a":1}})", false, false, false, false},
        {R"({"stickers":[{}],"audios":[{}],"material_animations":[{}]})", true, false, true, true},
        {R"({"audios":[]})", false, false, false, false},
    };
    for (const Case& c : cases) {
        const Value draft = Object{{"materials", json::parse(c.materials).value()}};
        const Collected got = collect(draft);
        EXPECT_EQ(got.features.has_animation, c.animation) << c.materials;
        EXPECT_EQ(got.features.has_effect, c.effect) << c.materials;
        EXPECT_EQ(got.features.has_sticker, c.sticker) << c.materials;
        EXPECT_EQ(got.features.has_audio, c.audio) << c.materials;
    }
    // A flag that an earlier draft set stays on.
    Collected c;
    c.features.has_sticker = true;
    collect_preset_draft_features(Value(Object{{"materials", Object{}}}), c.texts, c.ends, c.fonts, c.features);
    EXPECT_TRUE(c.features.has_sticker);
}

// The segment lasts 9000 µs, which is 9 ms and would give an end; the missing `materials` alone
// keeps it out.
TEST(PresetDraftFeatures, ADraftWithoutMaterialsContributesNothing) {
    const Value draft = json::parse(R"({"tracks":[{"type":"video","segments":[{"target_timerange":{"start":0,"duration":9000}}]}]})")
                      .value();
    const Collected got = collect(draft);
    EXPECT_TRUE(got.ends.empty());
    EXPECT_TRUE(got.texts.empty());
}

}  // namespace
}  // namespace tarvo::draft
