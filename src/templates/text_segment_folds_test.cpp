/*
 * Checks the folds that reduce nested drafts, slots and style groups to one value: the nested
 * draft richest in texts, the latest segment end, the set of locator keys and the union of track
 * sets. Inputs are small JSON literals, and most cases sit on an edge such as a tie, a wrong type
 * or an absent member.
 */
#include "templates/text_segment_folds.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using testing::parse_json;

// A nested draft element whose draft has `n` text segments.
std::string nested_with_texts(int n) {
    // Both lists grow in step, so segment i refers to material "t" + i; n = 0 leaves both arrays
    // empty but the JSON still valid.
    std::string texts, segments;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            texts += ",";
            segments += ",";
        }
        texts += R"({"id":"t)" + std::to_string(i) + R"(","content":"line )" + std::to_string(i) + R"("})";
        segments += R"({"material_id":"t)" + std::to_string(i) + R"("})";
    }
    return R"({"draft":{"materials":{"texts":[)" + texts + R"(]},"tracks":[{"type":"text","segments":[)" + segments +
           "]}]}}";
}

// The entries point into `drafts`, so that value has to outlive them. The stored index is the
// position in the whole array, which is what the label shows even when earlier entries have no
// draft.
std::vector<NestedDraftEntry> entries_of(const json::Value& drafts) {
    std::vector<NestedDraftEntry> entries;
    const json::Array& array = drafts.as_array();
    for (std::size_t i = 0; i < array.size(); ++i) entries.push_back({i, &array[i]});
    return entries;
}

TEST(PickNestedTextDraft, MostTextsLastOfEqualsEntriesWithoutDraftStillCount) {
    struct Case {
        std::string drafts;
        std::string label;
        std::size_t count;
    };
    const Case cases[] = {
        {"[" + nested_with_texts(3) + "," + nested_with_texts(3) + "]", "root.drafts[1]", 3},
        {"[" + nested_with_texts(3) + "," + nested_with_texts(2) + "]", "root.drafts[0]", 3},
        {R"([{"id":"no-draft"},{"id":"x"},)" + nested_with_texts(1) + "]", "root.drafts[2]", 1},
        // A draft that is no object counts 0 and still wins among zeros.
        {R"([{"draft":5},{"draft":"text"}])", "root.drafts[1]", 0},
    };
    for (const Case& c : cases) {
        const json::Value drafts = parse_json(c.drafts);
        const auto picked = pick_nested_text_draft(entries_of(drafts), std::nullopt);
        ASSERT_TRUE(picked) << c.drafts;
        EXPECT_EQ(picked->label, c.label) << c.drafts;
        EXPECT_EQ(picked->count, c.count) << c.drafts;
    }
    // An entry without a draft member is no candidate at all, unlike one whose draft has a wrong
    // type.
    const json::Value none = parse_json(R"([{"id":"a"}])");
    EXPECT_FALSE(pick_nested_text_draft(entries_of(none), std::nullopt));
    // The accumulator given by the caller stays unless a candidate reaches its count.
    const json::Value two = parse_json("[" + nested_with_texts(2) + "]");
    // Two texts do not reach the given count of 3, so the caller's label survives.
    const auto kept = pick_nested_text_draft(entries_of(two), NestedTextDraft{3, "root", nullptr});
    EXPECT_EQ(kept->label, "root");
}

TEST(MaxSegmentEnd, SlotsThenVariantsOfGroupsAtLeastTheStart) {
    // The ends are 1000, 300 and 100: a negative start reads as 0 and the fractional-form duration
    // 1000.0 adds nothing, or the third slot would give 1100.
    const json::Value slots = parse_json(R"([{"start_ms":1000},{"start_ms":-5,"duration_ms":300},
        {"start_ms":100,"duration_ms":1000.0}])");
    // Only an array of variants is walked: 2000 + 500 gives 2500, while the 99999 under an object
    // is ignored.
    const json::Value groups = parse_json(R"([{"variants":[{"start_ms":2000,"duration_ms":500}]},
        {"no_variants":true},{"variants":{"start_ms":99999}}])");
    EXPECT_EQ(max_segment_end_ms(0, slots.as_array(), {}), 1000u);
    EXPECT_EQ(max_segment_end_ms(0, slots.as_array(), groups.as_array()), 2500u);
    EXPECT_EQ(max_segment_end_ms(7000, slots.as_array(), groups.as_array()), 7000u);
}

TEST(CollectLocatorKeys, SlotsAndVariantsOfBothGroupListsOnce) {
    // An absent draft_path reads as "root", so both slots yield the key root|0|3|abc and the set
    // holds it once.
    const json::Value slots = parse_json(R"([{"track_index":0,"segment_index":3,"material_id":"abc"},
        {"draft_path":"root","track_index":0,"segment_index":3,"material_id":"abc"}])");
    const json::Value kept = parse_json(R"([{"variants":[{"draft_path":"root.drafts[1]","track_index":2,
        "segment_index":0,"material_id":"m"}]},{"label":"no variants"}])");
    // A negative track_index and an absent segment_index leave their fields empty, hence
    // "root|||n".
    const json::Value excluded = parse_json(R"([{"variants":[{"track_index":-1,"material_id":"n"}]}])");
    std::unordered_set<std::string> keys{"already|1|1|x"};
    collect_locator_keys(keys, slots.as_array(), kept.as_array(), excluded.as_array());
    EXPECT_EQ(keys, (std::unordered_set<std::string>{"already|1|1|x", "root|0|3|abc", "root.drafts[1]|2|0|m",
                                                     "root|||n"}));
}

TEST(UnionTrackSets, EachIndexOnce) {
    // The set passed in is extended, not replaced: 9 stays, and 2 comes from two sources.
    std::unordered_set<std::uint64_t> result{9};
    union_track_sets(result, {1, 2}, {2, 3}, {});
    EXPECT_EQ(result, (std::unordered_set<std::uint64_t>{1, 2, 3, 9}));
}

}  // namespace
}  // namespace tarvo::templates
