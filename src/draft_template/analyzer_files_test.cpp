/*
 * Checks the file and JSON helpers of the analysis on temporary folders and on JSON written in the
 * tests. The raw buckets can be made in two ways, by copying them or by taking them out of the
 * materials, and several tests run both on the same input and demand the same text. Some of these
 * compare with members sorted by name, others in insertion order, where a moved member would show.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "draft_template/analyzer_builders.h"
#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;

TEST(RelativeSlashPath, StripsTheBaseByComponents) {
    EXPECT_EQ(relative_slash_path("/t/tpl", "/t/tpl/preset_draft/draft_content.json"),
              "preset_draft/draft_content.json");
    // The separator at the end of the base adds an empty component, which is skipped.
    EXPECT_EQ(relative_slash_path("/t/tpl/", "/t/tpl/a"), "a");
    // The base itself gives an empty text, which is not the same as no value.
    EXPECT_EQ(relative_slash_path("/t/tpl", "/t/tpl"), "");
    // A plain prefix of characters would match here; the component "tpl2" is not "tpl".
    EXPECT_EQ(relative_slash_path("/t/tpl", "/t/tpl2/a"), std::nullopt);
    EXPECT_EQ(relative_slash_path("/t/tpl", "/t/other/tpl/a"), std::nullopt);
    // Here the backslash belongs to the file name, so the path has one component below the base;
    // it turns into a slash only in the finished text.
    EXPECT_EQ(relative_slash_path("/t", "/t/a\\b"), "a/b");
}

// The root is read at depth 0, so a/b/preset_draft is read at depth 3 and still counts, while
// a/b/c/preset_draft would be depth 4, where the search stops.
TEST(FindDraftContentFile, FindsDraftsAtMostThreeLevelsDown) {
    testing::TempDataRoot temp;
    const fs::path root = temp.base() / "tpl";
    // The last two hold a file of the right name in a folder of the wrong one; the comparison
    // minds upper and lower case.
    for (const char* folder : {"preset_draft", "x/preset_draft", "a/b/preset_draft", "a/b/c/preset_draft",
                               "Preset_Draft", "y"}) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "draft_content.json") << "{}";
    }
    // Not a match: its parent is "tpl", not "preset_draft".
    std::ofstream(root / "draft_content.json") << "{}";
    // A link to nothing must be passed over without ending the search.
    fs::create_symlink(root / "gone", root / "dangling");
    fs::create_directories(root / "z" / "preset_draft" / "draft_content.json");  // a folder, not a file
    std::vector<fs::path> found;
    ASSERT_TRUE(find_draft_content_file(root, 0, found));
    std::vector<std::string> relative;
    for (const fs::path& path : found) relative.push_back(*relative_slash_path(root, path));
    // Entries are sorted within each folder and folders entered as they come, so the draft under
    // "a" precedes the one in the root's own preset_draft.
    EXPECT_EQ(relative, (std::vector<std::string>{"a/b/preset_draft/draft_content.json",
                                                  "preset_draft/draft_content.json",
                                                  "x/preset_draft/draft_content.json"}));
    found.clear();
    // A root that cannot be opened is an error, unlike an entry inside it that cannot be looked
    // at.
    EXPECT_EQ(find_draft_content_file(root / "missing", 0, found).error(),
              "读取模板目录失败：" + os_error_text(ENOENT));
}

TEST(SummarizeDraft, CountsBucketsTracksAndDuration) {
    const Value with = json::parse(R"({"materials":{"texts":[1,2],"text_templates":[3],"audios":[4],"videos":[5],
        "images":[6,7]},"tracks":[{}],"duration":9})").value();
    const DraftSummary summary = summarize_draft(4, with);
    // Texts are 2 + 1 templates and media 1 video + 2 images, so both come to 3.
    EXPECT_EQ(std::tuple(summary.text_count, summary.audio_count, summary.media_count, summary.track_count,
                         summary.duration_us, summary.index),
              std::tuple(3u, 1u, 3u, 1u, 9u, 4u));
    // Without materials every bucket counts as empty, and a duration of 2.5 is no unsigned
    // integer, so it becomes 0.
    const Value without = json::parse(R"({"tracks":[{},{}],"duration":2.5})").value();
    const DraftSummary bare = summarize_draft(0, without);
    EXPECT_EQ(std::tuple(bare.text_count, bare.media_count, bare.track_count, bare.duration_us),
              std::tuple(0u, 0u, 2u, 0u));
}

TEST(BuildRawMaterialBuckets, DropsPathsAndAttachesPackagedFiles) {
    // Path-like names are dropped at any depth and in any case, as Cover_URI shows. The empty
    // effects, the beats that are no array and the buckets left out by name give no bucket at all.
    const Value materials = json::parse(R"({
        "stickers":[{"id":"s","path":"/a.png","file_path":"/b","Cover_URI":"c","name":"n",
                     "inner":{"path":"/x","keep":1}},
                    {"id":"p","inner":[{"deep_path":"/y","keep":[2]}]}],
        "canvases":[{"id":"c1"},{"id":"c2","inner":{"id":"s"}}], "effects":[], "texts":[{"id":"t"}], "videos":[{"id":"v"}],
        "transitions":[{"id":"tr"}], "beats":{"id":"not an array"}})")
                                .value();
    // The second entry names the material twice but its path is listed once; the third has no
    // package_path and adds nothing.
    const Array resources{
        Object{{"package_path", "Resources/_ai_package/1.png"}, {"references", Array{Object{{"material_id", "s"}}}}},
        Object{{"package_path", "Resources/_ai_package/2.png"},
               {"references", Array{Object{{"material_id", "s"}}, Object{{"material_id", "s"}}}}},
        Object{{"references", Array{Object{{"material_id", "s"}}}}},
    };
    // The object inside "c2" has the id "s" too and gets the same files: packaging goes by id at
    // every level, not by bucket.
    const std::string expected =
        R"({"canvases":[{"id":"c1"},{"id":"c2","inner":{"_packaged_resources":["Resources/_ai_package/1.png",)"
        R"("Resources/_ai_package/2.png"],"id":"s"}}],)"
        R"("stickers":[{"_packaged_resources":["Resources/_ai_package/1.png",)"
        R"("Resources/_ai_package/2.png"],"id":"s","inner":{"keep":1},"name":"n"},)"
        R"({"id":"p","inner":[{"keep":[2]}]}]})";
    const std::span<const Value> list(resources.data(), resources.size());
    EXPECT_EQ(json::write_compact(build_raw_material_buckets(materials, list)), expected);
    // Taking moves the buckets out of the value it is given, so it works on a copy.
    Value taken = materials;
    EXPECT_EQ(json::write_compact(take_raw_material_buckets(taken, list)), expected);
}

// The raw buckets copied, and taken out of the materials in place: the same
// records, member for member and in the same order.
std::pair<std::string, std::string> raw_buckets_both_ways(const std::string& materials_text,
                                                          std::span<const Value> resources) {
    // Sorted by name, the two results could agree although their members had changed places.
    const json::WriteOptions in_order{.key_order = json::KeyOrder::insertion};
    const Value materials = json::parse(materials_text).value();
    std::string copied;
    json::write_to(copied, build_raw_material_buckets(materials, resources), in_order);
    Value changed = materials;
    std::string taken;
    json::write_to(taken, take_raw_material_buckets(changed, resources), in_order);
    return {copied, taken};
}

// The records come out in the order of their members (as the replies write
// them), on small objects and on those of more members than a small table
// holds: a material's own `_packaged_resources` keeps its place and takes
// the packaged files, and the packaged list is added last where there was none.
TEST(BuildRawMaterialBuckets, KeepsTheOrderOfMembers) {
    const json::WriteOptions in_order{.key_order = json::KeyOrder::insertion};
    std::string many;
    for (int i = 0; i < 20; ++i) many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    // In turn: a list of its own replaced in place, one added last, the same two with twenty more
    // members, and an id without packaged files, whose other values must pass through unchanged
    // whatever their kind.
    const struct {
        std::string material;
        std::string packed;
    } cases[] = {
        {R"({"z":1,"id":"s","_packaged_resources":"old","path":"/p","a":[{"src_path":"/q","b":true}]})",
         R"({"z":1,"id":"s","_packaged_resources":["R/1.png"],"a":[{"b":true}]})"},
        {R"({"z":1,"id":"s","a":null})", R"({"z":1,"id":"s","a":null,"_packaged_resources":["R/1.png"]})"},
        {R"({"id":"s","_packaged_resources":0)" + many + "}",
         R"({"id":"s","_packaged_resources":["R/1.png"])" + many + "}"},
        {R"({"id":"s","path":"/p")" + many + "}", R"({"id":"s")" + many + R"(,"_packaged_resources":["R/1.png"]})"},
        {R"({"id":"other","path":"/p","x":[1,-2,2.5,"t",false,null,{}]})",
         R"({"id":"other","x":[1,-2,2.5,"t",false,null,{}]})"},
    };
    const Array resources{
        Object{{"package_path", "R/1.png"}, {"references", Array{Object{{"material_id", "s"}}}}},
    };
    for (const auto& c : cases) {
        const auto [copied, taken] = raw_buckets_both_ways(R"({"stickers":[)" + c.material + "]}",
                                                           std::span<const Value>(resources.data(), resources.size()));
        EXPECT_EQ(copied, R"({"stickers":[)" + c.packed + "]}") << c.material;
        // Compared with the copy, which was just checked against the expected text.
        EXPECT_EQ(taken, copied) << c.material;
    }
}

// Nested drafts: paths at every depth, in objects of more members than a
// small table holds and in arrays of arrays, packaged files for a material
// deep inside, buckets left out or empty, and a bucket that is no list.
TEST(TakeRawMaterialBuckets, TakesNestedDraftsAsTheCopyWrites) {
    // Each of the twenty members holds an array with a path-like member inside, so the removal
    // also has to work deep in a large object.
    std::string many;
    for (int i = 0; i < 20; ++i) many += ",\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"m_path\":1}]";
    // The videos and audios in here stay, because buckets are left out by name at the top level of
    // the materials alone.
    const std::string nested = R"({"id":"d","path":"/x","draft":{"materials":{"videos":[{"id":"s","path":"/v"}],)"
                               R"("audios":[{"id":"a","path":"/a","x":{"uri":1}}]},"tracks":[[{"file_Path":"/t",)"
                               R"("segments":[{"id":"s"}]}]],"z":{"a":1)" +
                               many + R"(,"cover_uri":"u","last":{"id":"s"}}}})";
    // The draft "plain" has neither paths nor packaged files, so the copy takes it whole while its
    // neighbours are packed member by member.
    const std::string materials = R"({"texts":[{"path":"/t"}],"drafts":[)" + nested + "," + nested +
                                  R"(,{"id":"plain","draft":{"n":[1.5,-3,true,null,"s"]}}],"canvases":[],)"
                                  R"("beats":{"path":"/b"},"stickers":[{"id":"s","_packaged_resources":3}]})";
    const Array resources{
        Object{{"package_path", "R/1.png"}, {"references", Array{Object{{"material_id", "s"}}}}},
    };
    const auto [copied, taken] =
        raw_buckets_both_ways(materials, std::span<const Value>(resources.data(), resources.size()));
    EXPECT_EQ(taken, copied);
    // A search of the text is enough, as neither the packaged path R/1.png nor any value that
    // stays contains the word.
    EXPECT_EQ(copied.find("path"), std::string::npos) << copied;
    EXPECT_EQ(copied.find("_uri"), std::string::npos) << copied;
    EXPECT_NE(copied.find(R"("last":{"id":"s","_packaged_resources":["R/1.png"]})"), std::string::npos) << copied;
}

// The materials are kept as they are only where what the raw buckets leave
// out is small beside the draft.
TEST(TakeRawMaterialBuckets, KeepsTheMaterialsOnlyWhereTheBucketsLeftOutAreSmall) {
    // Containers count as values: texts are 1 + 8 = 9 and videos 1 + 2 + 2 = 5, together 14. The
    // drafts are kept and not counted.
    const Value materials = json::parse(R"({"drafts":[{"id":"d"}],"texts":[1,2,3,4,5,6,7,8],"videos":[[1],[2]]})")
                                .value();
    EXPECT_TRUE(raw_buckets_hold_most_of(materials, 500 * 14));  // the 14 values left out
    // The limit of 13 is used up before the last value, which is then refused.
    EXPECT_FALSE(raw_buckets_hold_most_of(materials, 500 * 13));
    // The limit is 0 here, but no bucket is left out, so nothing is counted against it.
    EXPECT_TRUE(raw_buckets_hold_most_of(json::parse(R"({"drafts":[{"id":"d"}]})").value(), 0));
    // Materials that are no object give false however large the draft is.
    EXPECT_FALSE(raw_buckets_hold_most_of(json::parse("[]").value(), 1 << 20));
}

}  // namespace
}  // namespace tarvo::draft_template
