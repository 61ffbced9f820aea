/*
 * Builds small drafts with DraftBuilder, turns them into events and compares ids, order and single
 * members. Materials are added first, then tracks and segments that refer to them by id; the order
 * in which tracks and segments are added gives the numbers in the expected event ids. Most checks
 * go through events_of and ids, while the volume test changes the built draft by hand before the
 * analysis.
 */
#include <gtest/gtest.h>

#include "draft/draft_model.h"
#include "draft_template/analyzer_builders.h"
#include "support/draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

using draft::member;
using draft::string_or_empty;
using testing::DraftBuilder;

// Without a repairs list the messages go to a local one and are dropped. The fixed slug is the
// middle part of the expected asset references.
Array events_of(const DraftBuilder& builder, Repairs* repairs = nullptr) {
    const Value draft = builder.build();
    Repairs local;
    return build_template_events(draft, DraftMaterialIndex::build(member(draft, "materials")), "slug",
                                 repairs != nullptr ? *repairs : local);
}

std::vector<std::string> ids(const Array& events) {
    std::vector<std::string> out;
    for (const Value& event : events) out.emplace_back(string_or_empty(member(event, "event_id")));
    return out;
}

// The extra fields of a segment that refers to these materials, in the order given.
Object refs(std::initializer_list<std::string_view> list) {
    Array array;
    for (const std::string_view id : list) array.emplace_back(id);
    return Object{{"extra_material_refs", std::move(array)}};
}

TEST(BuildTemplateEvents, DecorationsOfAVideoCarryItsTimeRange) {
    DraftBuilder builder;
    const std::string mask = builder.add_material("masks", Object{{"id", "mask"}});
    const std::string transition = builder.add_material("transitions", Object{{"id", "tr"}});
    const std::string anim = builder.add_material("material_animations", Object{{"id", "anim"}});
    const std::string video = builder.add_video("v", 1, 1);
    // The four references cover both outcomes: two in decoration buckets, an animation whose
    // bucket is not one, and an id without a material.
    builder.add_segment(builder.add_track("video"), video, 7, 9, refs({mask, transition, anim, "missing"}));
    const Array events = events_of(builder);
    // The video itself makes no event either, and the two that remain keep the order of the
    // references.
    EXPECT_EQ(ids(events), (std::vector<std::string>{"mask:0:0:mask", "transition:0:0:tr"}));
    // The compact text lists members by name, not in the order they were written. A mask has
    // neither volume nor transform.
    EXPECT_EQ(json::write_compact(events[0]),
              R"({"asset_material_id":"mask","asset_ref":"mask:slug:mask","dependency_ids":[],)"
              R"("editable_text_material_ids":[],"enabled":true,"event_id":"mask:0:0:mask",)"
              R"("event_ref":"event:mask:0:0:mask","kind":"mask","segment_id":")" +
                  std::string(string_or_empty(member(events[0], "segment_id"))) +
                  R"(","segment_index":0,"target_timerange":{"duration":9,"start":7},"track_index":0})");
}

TEST(BuildTemplateEvents, TextsAndTextTemplates) {
    DraftBuilder builder;
    const std::string sticker = builder.add_material("stickers", Object{{"id", "st"}});
    const std::string a = builder.add_text("a"), b = builder.add_text("b"), c = builder.add_text("c");
    const std::string tt = builder.add_material("text_templates", Object{{"id", "tt"}});
    const std::size_t two = builder.add_track("text");
    // Tracks 0 and 1 differ by the third text alone, which is enough to make the second no
    // template text track.
    builder.add_segment(two, a, 0, 1, refs({sticker})).add_segment(two, b, 1, 1);
    const std::size_t three = builder.add_track("text");
    builder.add_segment(three, a, 0, 1, refs({sticker})).add_segment(three, b, 1, 1).add_segment(three, c, 2, 1);
    builder.add_segment(builder.add_track("text"), tt, 0, 1, refs({sticker, a}));
    const Array events = events_of(builder);
    // The sticker on track 1 is an event although its text is not. The one inside the text
    // template on track 2 is not, since a template's references stay dependencies.
    EXPECT_EQ(ids(events), (std::vector<std::string>{"text_template:0:0:" + a, "sticker:0:0:st",
                                                     "text_template:0:1:" + b, "sticker:1:0:st",
                                                     "text_template:2:0:tt"}));
    // The text's own id comes after what it refers to, and it alone is editable.
    EXPECT_EQ(json::write_compact(*member(events[0], "dependency_ids")),
              json::write_compact(Array{"st", Value(a)}));
    EXPECT_EQ(json::write_compact(*member(events[0], "editable_text_material_ids")),
              json::write_compact(Array{Value(a)}));
    EXPECT_EQ(json::write_compact(*member(events[4], "dependency_ids")), json::write_compact(Array{Value(a), "st"}));
}

TEST(BuildTemplateEvents, TransformAndVolumeByKind) {
    DraftBuilder builder;
    const std::string sticker = builder.add_material("stickers", Object{{"id", "st"}});
    const std::string filter = builder.add_material("effects", Object{{"id", "fi"}, {"type", "filter"}});
    const std::string music = builder.add_audio("music");
    const std::string quiet = builder.add_audio("sound");
    // The clip has a position but no scale, alpha or rotation, so those must come from the
    // defaults.
    builder.add_segment(builder.add_track("sticker"), sticker, 0, 1,
                        Object{{"clip", Object{{"transform", Object{{"x", 0.2}, {"y", -0.4}}}}}});
    builder.add_segment(builder.add_track("effect"), filter, 0, 1);
    const std::size_t audio = builder.add_track("audio");
    builder.add_segment(audio, music, 0, 1, Object{{"volume", 0.6}});
    builder.add_segment(audio, quiet, 0, 1);
    // Tracks run sticker, effect, audio, so index 2 is the audio track and index 1 its second
    // segment, the quiet one.
    Value draft = builder.build();
    // A segment without `volume` plays at 1.0.
    draft.as_object()["tracks"].as_array()[2].as_object()["segments"].as_array()[1].as_object().erase("volume");
    Repairs repairs;
    const Array events = build_template_events(draft, DraftMaterialIndex::build(member(draft, "materials")), "slug",
                                               repairs);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::write_compact(*member(events[0], "transform")),
              R"({"alpha":1.0,"rotation":0.0,"scale_x":1.0,"scale_y":1.0,"x":0.2,"y":-0.4})");
    // The material's type makes its kind "filter" although it lies in the effects bucket, and with
    // that kind goes the transform.
    EXPECT_EQ(string_or_empty(member(events[1], "asset_ref")), "filter:slug:fi");
    EXPECT_EQ(member(events[1], "transform"), nullptr);
    EXPECT_EQ(member(events[1], "volume"), nullptr);
    EXPECT_EQ(string_or_empty(member(events[2], "kind")), "bgm");
    // The segment's own 0.6 is also kept as the original volume.
    EXPECT_EQ(json::write_compact(*member(events[2], "original_volume")), "0.6");
    EXPECT_EQ(json::write_compact(*member(events[3], "volume")), "1.0");
    EXPECT_EQ(member(events[3], "transform"), nullptr);
}

// Both references would give "sticker:0:0:st": the first stands and the second leaves one message
// in repairs.
TEST(BuildTemplateEvents, OneIdListedTwiceGivesOneEvent) {
    DraftBuilder builder;
    const std::string sticker = builder.add_material("stickers", Object{{"id", "st"}});
    const std::string video = builder.add_video("v", 1, 1);
    builder.add_segment(builder.add_track("video"), video, 0, 1, refs({sticker, sticker}));
    Repairs repairs;
    EXPECT_EQ(ids(events_of(builder, &repairs)), std::vector<std::string>{"sticker:0:0:st"});
    EXPECT_EQ(repairs, std::vector<std::string>{"重复的 event_id 已合并：sticker:0:0:st"});
    // A draft without tracks gives an empty array, not an error.
    EXPECT_TRUE(events_of(DraftBuilder()).empty());
}

}  // namespace
}  // namespace tarvo::draft_template
