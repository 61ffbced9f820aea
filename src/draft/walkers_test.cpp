/*
 * Checks what the draft walkers, and the material index they look ids up in, return for small JSON
 * drafts. A typical test parses a draft, builds a DraftMaterialIndex from its `materials`, passes
 * both to the function under test and compares the result with one worked out by hand. The index
 * reaches materials through pointers, so the parsed value is kept in a local that outlives it.
 * Wrongly typed input sits beside good input, because the walkers pass over it or fall back to a
 * default instead of failing. The batch lookup is checked against the single one.
 */
#include "support/json_helpers.h"
#include "draft/walkers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::draft {
namespace {

Value parse(std::string_view text) { return testing::parse_json(text); }

using Ids = std::vector<std::string>;

TEST(DraftMaterialIndex, BucketsInNameOrderLaterIdsReplace) {
    const Value materials = parse(R"({
        "videos":[{"id":"same","n":"video"},{"id":""},{"id":5}],
        "images":[{"id":"same","n":"image"},{"id":"img"}],
        "canvas_config":{"id":"not-a-bucket"},
        "audios":[{"id":" a "}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    // The four ids are " a ", "same", "img" and the empty string. The number 5 is no id,
    // `canvas_config` is an object and not an array, and the second "same" replaces an entry
    // instead of adding one.
    EXPECT_EQ(index.size(), 4u);
    ASSERT_TRUE(index.find("same"));
    EXPECT_EQ(index.bucket_of("same"), "videos");
    // The material is replaced together with the bucket name: `images` is read before `videos`, so
    // the later one holds the id.
    EXPECT_EQ(index.find("same")->material->at("n").as_string(), "video");
    // An empty string is an id like any other, and ids are compared untrimmed: " a " is found, "a"
    // is not.
    EXPECT_TRUE(index.contains(""));
    EXPECT_TRUE(index.contains(" a "));
    EXPECT_FALSE(index.contains("a"));
    EXPECT_FALSE(index.contains("not-a-bucket"));
    EXPECT_EQ(index.bucket_of("missing"), "");
    // Entries keep their first place: audios, then images (same, img).
    ASSERT_EQ(index.entries().size(), 4u);
    EXPECT_EQ(index.entries()[0].id, " a ");
    EXPECT_EQ(index.entries()[1].id, "same");
    EXPECT_EQ(index.entries()[1].bucket, "videos");
    // A draft without `materials` gives a null pointer here, which builds an empty index.
    EXPECT_TRUE(DraftMaterialIndex::build(nullptr).empty());
}

TEST(DraftMaterialIndex, FindsEveryIdOfALargeDraft) {
    // Enough ids that many share a slot; every third one listed again in a
    // later bucket, which then holds it.
    json::Object materials;
    json::Array first, second;
    // `n` tells the two copies of an id apart: i in bucket "a", -i in bucket "b". For m0 both are
    // 0, so only the bucket name shows which copy won.
    for (int i = 0; i < 20000; ++i) first.emplace_back(json::Object{{"id", "m" + std::to_string(i)}, {"n", i}});
    for (int i = 0; i < 20000; i += 3) second.emplace_back(json::Object{{"id", "m" + std::to_string(i)}, {"n", -i}});
    materials["a"] = std::move(first);
    materials["b"] = std::move(second);
    const Value value(std::move(materials));
    const DraftMaterialIndex index = DraftMaterialIndex::build(&value);
    // The 6667 ids repeated in "b" (0, 3, up to 19998) replace their entries, so the size stays at
    // 20000.
    ASSERT_EQ(index.size(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "m" + std::to_string(i);
        const IndexedMaterial* found = index.find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->id, id);
        EXPECT_EQ(found->bucket, i % 3 == 0 ? "b" : "a") << id;
        EXPECT_EQ(found->material->at("n").as_int64(), i % 3 == 0 ? -i : i) << id;
        EXPECT_EQ(index.entries()[static_cast<std::size_t>(i)].id, id);  // the first place is kept
    }
    // One past the last id, a negative number, the empty string and a different letter case: near
    // misses that must not match.
    for (const std::string_view missing : {"m20000", "m-1", "", "M1"}) EXPECT_FALSE(index.contains(missing)) << missing;

    // The batch lookup agrees with find() id by id, over a count that ends
    // inside a batch, missing ids among found ones and the same id twice.
    std::vector<std::string> texts;
    // Multiples of 7 get an "x" name that is not indexed. The last three, m20000 to m20002, lie
    // past the indexed range and are missing too.
    for (int i = 0; i < 20003; ++i) texts.push_back(i % 7 == 0 ? "x" + std::to_string(i) : "m" + std::to_string(i));
    texts.push_back("m5");
    texts.push_back("");
    const std::vector<std::string_view> ids(texts.begin(), texts.end());
    // Filled with a pointer that is not null, so that a slot find_each left unwritten shows up. It
    // is the entry of m0, which is not among the ids asked for (0 is a multiple of 7), so a stale
    // slot cannot pass for a right answer.
    std::vector<const IndexedMaterial*> found(ids.size(), &index.entries()[0]);
    index.find_each(ids, found);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(found[i], index.find(ids[i])) << ids[i];
    std::vector<const IndexedMaterial*> none(2, &index.entries()[0]);
    // An index without entries must still write null into both slots, not return early and leave
    // the old pointers there.
    DraftMaterialIndex().find_each(std::vector<std::string_view>{"m1", ""}, none);
    EXPECT_EQ(none, (std::vector<const IndexedMaterial*>{nullptr, nullptr}));
}

TEST(TimelineSegments, MaterialsAndReferencesFoundElementByElement) {
    const Value draft = parse(R"({
        "materials":{"speeds":[{"id":"s1"}],"material_animations":[{"id":"a1"}],"texts":[{"id":"t1"}]},
        "tracks":[{"segments":[{"material_id":"t1","extra_material_refs":["s1",7,"gone","a1","s1"]},
                               {"material_id":"gone"}]},
                  {"segments":[{"material_id":5,"extra_material_refs":"s1"},{"material_id":"s1","extra_material_refs":[]}]},
                  "not a track"]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(member(draft, "materials"));
    // Not const, because it is moved from at the end of the test.
    TimelineSegments timeline(draft, index);
    ASSERT_EQ(timeline.track_count(), 3u);
    const auto first = timeline.segments(0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].material, index.find("t1"));
    // Copied into a vector because std::span has no equality operator.
    const std::vector<const IndexedMaterial*> refs(first[0].refs.begin(), first[0].refs.end());
    // Five elements give five results: 7 is no string and "gone" is not indexed, so both are null
    // but keep their places, and the repeated "s1" is found twice. Position i in `refs` therefore
    // matches position i in the JSON list.
    EXPECT_EQ(refs, (std::vector<const IndexedMaterial*>{index.find("s1"), nullptr, nullptr, index.find("a1"),
                                                         index.find("s1")}));
    EXPECT_EQ(first[1].material, nullptr);
    EXPECT_TRUE(first[1].refs.empty());
    const auto second = timeline.segments(1);
    EXPECT_EQ(second[0].material, nullptr);  // a number names no material
    EXPECT_TRUE(second[0].refs.empty());     // nor does a list that is no array
    EXPECT_EQ(second[1].material, index.find("s1"));
    // The string "not a track" still counts as track 2, with no segments, so that positions stay
    // equal to track indexes.
    EXPECT_TRUE(timeline.segments(2).empty());
    // Moved, the segments still read the references they were given.
    const TimelineSegments moved = std::move(timeline);
    // Moving a vector hands over its buffer, so the spans held by the segments still point at live
    // elements. Element 3 is "a1", after the two nulls.
    EXPECT_EQ(moved.segments(0)[0].refs[3], index.find("a1"));
}

TEST(CollectMaterialReferences, TransitiveClosureSortedWithoutItself) {
    const Value draft = parse(R"({
        "tracks":[{"type":"video","segments":[
            {"material_id":"A","extra_material_refs":["B","ghost",7,"B"]},
            {"material_id":"C","extra_material_refs":["D"]}]}],
        "materials":{
            "videos":[{"id":"A","self":"A","nested":{"deep":[{"ref":"E"}]}}],
            "speeds":[{"id":"B","next":"C","key_is_not_taken":{"D":1}}],
            "canvases":[{"id":"C","back":"A"},{"id":"D"},{"id":"E"},{"id":"F","to":"G"},{"id":"G","to":"F"}]}})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&draft.at("materials"));
    struct Case {
        const char* id;
        Ids refs;
    };
    // For A, its segment gives B and ghost (kept although not indexed), its JSON gives E, and B's
    // JSON gives C. D is absent: the segment references count for the material asked about, not
    // for those reached on the way, and the key "D" inside B is no reference. For C the same rule
    // leaves out B, which only A's segment names. F and G name each other, so the walk must end on
    // a cycle.
    const Case cases[] = {
        {"A", {"B", "C", "E", "ghost"}},
        {"C", {"A", "D", "E"}},
        {"F", {"G"}},
        {"G", {"F"}},
        {"D", {}},
        {"unknown", {}},
    };
    // Built once and asked for every case; both overloads must give the same list.
    const SegmentRefsByMaterial segments(draft);
    for (const Case& c : cases) {
        EXPECT_EQ(collect_material_references(draft, c.id, index), c.refs) << c.id;
        EXPECT_EQ(collect_material_references(segments, c.id, index), c.refs) << c.id;
    }
}

TEST(CollectReferencedMaterialIds, FirstSeenOrderMembersByKey) {
    const Value materials = parse(R"({"x":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    const Value value = parse(R"({"z":"a","m":["c",{"q":"b"}],"a":"zz","c":"a"})");
    Ids list{"b"};
    collect_referenced_material_ids(value, index, list);
    // In key order: "zz" under `a` is no id, `c` adds "a", `m` adds "c" and meets "b", which the
    // list already held, and `z` repeats "a". What was in the list before stays in front.
    EXPECT_EQ(list, (Ids{"b", "a", "c"}));
}

TEST(FindMaterialSegments, ThreeTextMaterialsOnATextTrack) {
    const Value materials = parse(R"({"texts":[{"id":"t1"},{"id":"t2"},{"id":"t3"}],"text_templates":[{"id":"tt"}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    struct Case {
        const char* track;
        bool subtitle;
    };
    // Segments are counted, not distinct materials, so t1 three times is enough. Two matches out
    // of three segments are too few, "Text" differs in case, and "tt" is indexed but in another
    // bucket.
    const Case cases[] = {
        {R"({"type":"text","segments":[{"material_id":"t1"},{"material_id":"t2"},{"material_id":"t3"}]})", true},
        {R"({"type":"text","segments":[{"material_id":"t1"},{"material_id":"t1"},{"material_id":"t1"}]})", true},
        {R"({"type":"text","segments":[{"material_id":"t1"},{"material_id":"t2"},{"material_id":"x"}]})", false},
        {R"({"type":"Text","segments":[{"material_id":"t1"},{"material_id":"t2"},{"material_id":"t3"}]})", false},
        {R"({"type":"text","segments":[{"material_id":"tt"},{"material_id":"tt"},{"material_id":"tt"}]})", false},
        {R"({"type":"text","segments":[]})", false},
        {R"({"type":"text"})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(find_material_segments(parse(c.track), index), c.subtitle) << c.track;
}

TEST(PackagedResourcePaths, EachMatchingEntryOnce) {
    const Value entries = parse(R"([
        {"package_path":"Resources/_ai_package/video/1.mp4","references":[{"material_id":"m"},{"material_id":"m"}]},
        {"package_path":7,"references":[{"material_id":"m"}]},
        {"references":[{"material_id":"m"}]},
        {"package_path":"other","references":[{"material_id":"n"}]},
        {"package_path":"empty","references":[{"material_id":""}]},
        {"package_path":"no-refs","references":{"material_id":"m"}}])");
    const auto paths = packaged_resource_paths(elements(&entries), "m");
    // The first entry names "m" twice but gives one path, and the path 7 is copied without a type
    // check. The entry without a path and the one whose `references` is an object give nothing.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].as_string(), "Resources/_ai_package/video/1.mp4");
    EXPECT_EQ(paths[1].as_int64(), 7);
    // An empty id matches only a reference that is itself empty; it does not stand for every
    // entry.
    EXPECT_EQ(packaged_resource_paths(elements(&entries), "")[0].as_string(), "empty");
}

TEST(MaterialAnimationEntries, AnimationsOfAnimationMaterialsInOrder) {
    const Value materials = parse(R"({
        "material_animations":[{"id":"an","animations":[{"type":"in","name":"渐显","resource_id":"1"},{"type":3}]},
                               {"id":"bad","animations":{}}],
        "speeds":[{"id":"sp","animations":[{"type":"x"}]}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    const Value refs = parse(R"(["sp","an",5,"bad","missing"])");
    const auto entries = material_animation_entries(&refs, index);
    // Both come from "an": "sp" has animations but lies in `speeds`, "bad" holds an object where a
    // list belongs, and 5 and "missing" find no material.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(json::write_compact(entries[0]), R"({"name":"渐显","resource_id":"1","type":"in"})");
    // An animation with a type that is no string keeps its place, with empty strings for what is
    // unusable or absent.
    EXPECT_EQ(json::write_compact(entries[1]), R"({"name":"","resource_id":"","type":""})");
    const Value not_array = parse(R"("an")");
    EXPECT_TRUE(material_animation_entries(&not_array, index).empty());
}

TEST(TrackRecords, CopiesAndDefaults) {
    const Value draft = parse(R"({
        "tracks":[{"id":"t","type":"video","name":5,"segments":[
            {"id":"s","material_id":"v","target_timerange":{"start":0,"duration":10},"extra_material_refs":["x"],"volume":0.5},
            "not an object"]},
            {"type":"text"}],
        "materials":{"videos":[{"id":"v"}]}})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&draft.at("materials"));
    const Array records = build_track_records(draft, index);
    ASSERT_EQ(records.size(), 2u);
    // Text members that are absent or of the wrong type become "", while absent copied values
    // become null. The segment that is no object still gets a record, so `segment_index` keeps
    // matching the position in the draft.
    EXPECT_EQ(json::write_compact(records[0]),
              R"({"name":"","segments":[{"extra_material_refs":["x"],"material_bucket":"videos","material_id":"v",)"
              R"("segment_id":"s","segment_index":0,"source_timerange":null,"target_timerange":{"duration":10,"start":0},)"
              R"("volume":0.5},{"extra_material_refs":null,"material_bucket":"","material_id":"","segment_id":"",)"
              R"("segment_index":1,"source_timerange":null,"target_timerange":null,"volume":null}],"track_id":"t",)"
              R"("track_index":0,"type":"video"})");
    // A track without a `segments` member gets an empty list, not null.
    EXPECT_EQ(json::write_compact(records[1]), R"({"name":"","segments":[],"track_id":"","track_index":1,"type":"text"})");
}

TEST(AudioAssetGroup, ExactTypes) {
    EXPECT_EQ(audio_asset_group(parse(R"({"type":"music"})")), "music");
    EXPECT_EQ(audio_asset_group(parse(R"({"type":"sound"})")), "sound_effects");
    // The whole type is compared, so containing "music" is not enough; an unknown, differently
    // cased or absent type falls back to "audio".
    EXPECT_EQ(audio_asset_group(parse(R"({"type":"extract_music"})")), "audio");
    EXPECT_EQ(audio_asset_group(parse(R"({"type":"Music"})")), "audio");
    EXPECT_EQ(audio_asset_group(parse(R"({})")), "audio");
}

}  // namespace
}  // namespace tarvo::draft
