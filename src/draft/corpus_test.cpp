// The readers over drafts the editor saved itself, over a large synthetic
// draft, and over drafts built to break naive walks: cycles of references,
// self-references and nesting 10,000 levels deep.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/fs.h"
#include "draft/material_index.h"
#include "draft/preset_features.h"
#include "draft/readers.h"
#include "draft/resources_package.h"
#include "draft/segment_helpers.h"
#include "draft/slots.h"
#include "draft/text_segments.h"
#include "draft/walkers.h"
#include "support/draft_fixtures.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::draft {
namespace {

namespace fs = std::filesystem;

fs::path real_drafts_dir() {
    return testing::real_drafts_dir();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read or parse the test is already marked as failed and goes on with a default Value.
Value read_draft(const fs::path& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text) << text.error();
    auto value = json::parse(text ? *text : std::string());
    EXPECT_TRUE(value) << path << ": " << value.error();
    return value ? std::move(*value) : Value();
}

// Everything a reader pass produces for one draft, summarised.
struct Pass {
    // The vectors are filled by appending, and several readers may add to the same one, so a Pass
    // has to start empty for its sizes to mean anything.
    std::vector<Value> text_slots, media_slots, audio, music;
    std::vector<std::string> texts, fonts;
    std::vector<std::uint64_t> ends;
    PresetDraftFeatures features;
    std::vector<VideoTemplateTextSegment> text_segments;
    Array track_records;
    // A sum over segments, not a set: a material used by two segments is counted twice.
    std::size_t references = 0;
    std::size_t subtitle_tracks = 0;
    std::size_t animations = 0;
    Array resources, diagnostics;
    std::map<std::string, std::size_t> statuses;
    // Looks up without inserting and gives 0 for a status that never occurred, so tests can also
    // assert that a status is absent.
    std::size_t count(const std::string& status) const {
        const auto it = statuses.find(status);
        return it == statuses.end() ? 0 : it->second;
    }
};

// Runs the readers one after another over the same unchanged draft and gathers their results in
// one Pass. The index and the segment references are built once, before the loops that need them.
// Besides collecting, it checks that the two ways of collecting references agree and that each
// material's resource collection succeeds.
Pass run_every_reader(const Value& draft, const fs::path& package_dir) {
    Pass pass;
    // "root" is the label from which the readers build the paths of nested drafts, such as
    // "root.drafts[N]".
    collect_draft_slots(draft, pass.text_slots, pass.media_slots, "root");
    list_draft_audio_materials(draft, pass.audio, "root", 0);
    find_draft_music(draft, pass.music, "root", 0);
    collect_preset_draft_features(draft, pass.texts, pass.ends, pass.fonts, pass.features);
    collect_text_segments(draft, "root", pass.text_segments);
    // collect_text_segments is called for the root and for each draft directly inside it; this
    // loop goes no deeper. The label uses the position in the list, whereas find_draft_music
    // labels nested drafts by id.
    const std::span<const Value> nested = DraftDocument(draft).nested_drafts();
    for (std::size_t i = 0; i < nested.size(); ++i) {
        // Entries that hold no draft are skipped but still use up a number, so labels match
        // positions in the list.
        if (const Value* inner = NestedDraft(&nested[i]).draft()) {
            collect_text_segments(*inner, "root.drafts[" + std::to_string(i) + "]", pass.text_segments);
        }
    }
    const DraftMaterialIndex index = DraftMaterialIndex::build(member(draft, "materials"));
    // Prepared once for the whole draft and reused for each segment; the overload that takes the
    // draft itself serves below as the yardstick.
    const SegmentRefsByMaterial segment_refs(draft);
    pass.track_records = build_track_records(draft, index);
    for (const Value& track : DraftDocument(draft).tracks()) {
        if (find_material_segments(track, index)) ++pass.subtitle_tracks;
        for (const Value& segment : DraftTrack(&track).segments()) {
            pass.animations += material_animation_entries(member(segment, "extra_material_refs"), index).size();
            // Of the materials the timeline uses, as the asset classifier asks.
            const std::string_view id = DraftSegment(&segment).material_id();
            const auto references = collect_material_references(segment_refs, id, index);
            pass.references += references.size();
            // Limits the comparison with the other overload to the start of large drafts. The
            // total already includes this segment: at five references each, the 19th segment
            // brings it to 95 and is compared, while the 20th reaches 100 and is not.
            if (pass.references < 100) {
                EXPECT_EQ(references, collect_material_references(draft, id, index));
            }
        }
    }
    // One packaged index serves all materials, and resources and diagnostics pile up across the
    // loop, so the counts are for the whole draft.
    PackagedResourceIndex packaged;
    for (const IndexedMaterial& material : index.entries()) {
        const Status status = collect_template_resources(*material.material, material.bucket, material.id, package_dir,
                                                         package_dir, packaged, pass.resources, pass.diagnostics);
        EXPECT_TRUE(status) << status.error();
    }
    // Each diagnostic must carry a text status; the tally is what count() reads.
    for (const Value& d : pass.diagnostics) ++pass.statuses[std::string(d.at("status").as_string())];
    return pass;
}

TEST(RealDrafts, SubtitleDraftOfTheEarlySchema) {
    const Value draft = read_draft(real_drafts_dir() / "helloint-subtitles-v0" / "draft_content.json");
    const Pass pass = run_every_reader(draft, testing::make_temp_dir("real"));
    EXPECT_EQ(pass.text_slots.size(), 8u);
    ASSERT_EQ(pass.media_slots.size(), 1u);
    EXPECT_EQ(pass.media_slots[0].at("orientation").as_string(), "landscape");
    EXPECT_EQ(pass.text_slots[0].at("original_text").as_string(), "everybody was saying the tv business was over");
    EXPECT_EQ(pass.texts.size(), 8u);
    // Eight texts share this font, yet it is listed once.
    EXPECT_EQ(pass.fonts, (std::vector<std::string>{"系统"}));
    EXPECT_EQ(pass.text_segments.size(), 8u);
    EXPECT_EQ(pass.text_segments[0].material_type, "subtitle");
    // An exact comparison works here because the value is read from the file and not calculated.
    EXPECT_EQ(pass.text_segments[0].y, 0.365);
    EXPECT_TRUE(is_mostly_foreign_text(pass.text_segments));
    EXPECT_EQ(pass.subtitle_tracks, 1u);
    EXPECT_TRUE(pass.audio.empty());
    EXPECT_TRUE(pass.music.empty());
    ASSERT_EQ(pass.track_records.size(), 2u);
    // The texts use the editor's own system font ("系统"), which every copy of the editor has.
    EXPECT_EQ(pass.count("external_font"), 0u);
    EXPECT_EQ(pass.count("built_in_id"), 8u);
    EXPECT_EQ(pass.count("missing"), 1u);
    EXPECT_TRUE(pass.resources.empty());
}

TEST(RealDrafts, PhotoGroupAnimationDrafts) {
    for (const char* file : {"jy590-photo-group-anim/draft_content.json", "jy590-photo-group-anim-v1/v1_draft_content.json"}) {
        const Value draft = read_draft(real_drafts_dir() / file);
        const Pass pass = run_every_reader(draft, testing::make_temp_dir("real"));
        const std::size_t photos = pass.media_slots.size();
        // Without this check a draft with no photos would pass: the loop would not run, and the
        // counts below would all compare 0 with 0.
        ASSERT_GE(photos, 1u) << file;
        for (const Value& slot : pass.media_slots) {
            EXPECT_EQ(slot.at("material_type").as_string(), "photo") << file;
            EXPECT_EQ(slot.at("orientation").as_string(), "portrait") << file;
            EXPECT_EQ(slot.at("duration_ms").as_uint64(), 5000u) << file;
        }
        // Each photo names a speed, a canvas, an animation, a channel mapping
        // and a vocal separation; the group animation sits in the cache with an id.
        EXPECT_EQ(pass.references, 5 * photos) << file;
        EXPECT_EQ(pass.animations, photos) << file;
        EXPECT_EQ(pass.count("built_in_id"), photos) << file;
        EXPECT_EQ(pass.count("missing"), photos) << file;
        EXPECT_TRUE(pass.text_slots.empty()) << file;
        // One end time for each photo, as each sits in a segment of its own.
        EXPECT_EQ(pass.ends.size(), photos) << file;
        EXPECT_TRUE(pass.features.has_animation) << file;
    }
}

// The empty case: readers must accept a draft with no content and report nothing, not even a
// diagnostic.
TEST(RealDrafts, BlankDraft) {
    const Value draft = read_draft(real_drafts_dir() / "jy590-blank" / "v1_draft_content.json");
    const Pass pass = run_every_reader(draft, testing::make_temp_dir("real"));
    EXPECT_TRUE(pass.text_slots.empty());
    EXPECT_TRUE(pass.media_slots.empty());
    EXPECT_TRUE(pass.track_records.empty());
    EXPECT_TRUE(pass.diagnostics.empty());
    EXPECT_FALSE(pass.features.has_animation || pass.features.has_audio || pass.features.has_effect ||
                 pass.features.has_sticker);
}

TEST(LargeDraft, FiveThousandSegments) {
    const std::string text = testing::make_large_draft_text(5000);
    // Guards the fixture: if the generated draft shrank below 15 MiB, the test would no longer
    // exercise a large one.
    EXPECT_GT(text.size(), 15u * 1024 * 1024);
    const Value draft = json::parse(text).value();
    const Pass pass = run_every_reader(draft, testing::make_temp_dir("large"));
    EXPECT_EQ(pass.media_slots.size(), 2000u);
    EXPECT_EQ(pass.text_slots.size(), 2000u);
    EXPECT_EQ(pass.text_segments.size(), 2000u);
    EXPECT_EQ(pass.texts.size(), 2000u);
    // One end for each segment: 2000 media, 2000 text and 1000 audio make 5000.
    EXPECT_EQ(pass.ends.size(), 5000u);
    EXPECT_EQ(pass.audio.size(), 1000u);
    // Of the 1000 audio materials 333 are music, which leaves 667 voice-overs; with the 2000
    // videos they give the 2667 missing files below.
    EXPECT_EQ(pass.music.size(), 333u);
    // Five references for each of the 5000 segments, 25000 in all.
    EXPECT_EQ(pass.references, 5000u * 5);
    EXPECT_EQ(pass.subtitle_tracks, 1u);
    EXPECT_EQ(pass.track_records.size(), 3u);
    // Videos and voice-overs are local, and their Windows paths cannot be
    // opened here; music and fonts carry ids.
    EXPECT_EQ(pass.count("missing"), 2667u);
    // Music by its id; each text's font named three times with its id.
    EXPECT_EQ(pass.count("built_in_id"), 333u + 3 * 2000u);
}

// A draft whose materials refer to each other in a ring and to themselves,
// whose nested draft carries the id of its host and names itself, and whose
// text holds JSON that names the same materials again.
Value cyclic_draft() {
    // The ring runs A to B to C and back to A through "next". C also names B inside a JSON string,
    // and the only segment of the root ties N and A itself to A.
    return json::parse(R"({
        "tracks":[{"type":"video","segments":[{"material_id":"A","extra_material_refs":["N","A"]}]}],
        "materials":{
            "videos":[{"id":"A","next":"B","self":"A"}],
            "speeds":[{"id":"B","next":"C"}],
            "canvases":[{"id":"C","next":"A","meta":"{\"back\":\"B\",\"path\":\"/no/such\"}"}],
            "audios":[{"id":"M","type":"music","music_id":"1"}],
            "drafts":[{"id":"N","draft":{
                "tracks":[{"segments":[{"material_id":"M","extra_material_refs":["N"]}]}],
                "materials":{"audios":[{"id":"M","type":"music","music_id":"1"}],
                             "drafts":[{"id":"N","draft":{"tracks":[{"segments":[{"material_id":"N"}]}],
                                                          "materials":{}}}]}}}]}})")
        .value();
}

TEST(HostileDrafts, CyclesAndSelfReferencesEnd) {
    const Value draft = cyclic_draft();
    const DraftMaterialIndex index = DraftMaterialIndex::build(member(draft, "materials"));
    // The nested draft is a material too, and names M inside it.
    EXPECT_EQ(collect_material_references(draft, "A", index), (std::vector<std::string>{"B", "C", "M", "N"}));
    // From C the ring leads to A and B, but not to N: N hangs on the segment that uses A, and
    // segment references are followed only for the material asked about.
    EXPECT_EQ(collect_material_references(draft, "C", index), (std::vector<std::string>{"A", "B"}));
    std::vector<Value> music;
    find_draft_music(draft, music, "root", 0);
    // Both the root and the nested draft list M, but only the nested track uses it, so there is
    // one result and it carries the nested path.
    ASSERT_EQ(music.size(), 1u);
    EXPECT_EQ(music[0].at("draft_path").as_string(), "root.drafts[N]");
    const Pass pass = run_every_reader(draft, testing::make_temp_dir("cyclic"));
    // M is listed in two drafts and still appears once.
    EXPECT_EQ(pass.audio.size(), 1u);
    // The draft's only path is /no/such, hidden in C's meta string, so this count shows that JSON
    // inside text is searched too.
    EXPECT_EQ(pass.count("missing"), 1u);
}

// Here reaching the end is part of the check, since a walk that recursed once for each level could
// exhaust the stack. The draft is built as a value because its text form would not get through the
// parser.
TEST(HostileDrafts, NestingTenThousandDeep) {
    const testing::DeepDraft deep = testing::make_deep_nested_draft(10000);
    std::vector<Value> audio;
    list_draft_audio_materials(deep.value, audio, "root", 0);
    // Listing stops 64 levels down, where the labels would grow without end.
    ASSERT_EQ(audio.size(), 65u);
    EXPECT_EQ(audio.back().at("nested_depth").as_uint64(), 64u);

    std::vector<std::string> texts, fonts;
    std::vector<std::uint64_t> ends;
    PresetDraftFeatures features;
    collect_preset_draft_features(deep.value, texts, ends, fonts, features);
    // Only the flag is checked, since the number of levels visited is not what matters here.
    EXPECT_TRUE(features.has_audio);

    std::vector<Value> music;
    find_draft_music(deep.value, music, "root", 0);
    // The draft has audio at each listed level, but none of it is music.
    EXPECT_TRUE(music.empty());

    const DraftMaterialIndex index = DraftMaterialIndex::build(member(deep.value, "materials"));
    EXPECT_TRUE(collect_material_references(deep.value, "nested-1", index).empty());
    PackagedResourceIndex packaged;
    Array resources, diagnostics;
    // The whole draft is passed as if it were a single material, to send the resource search
    // through the full depth.
    EXPECT_TRUE(collect_template_resources(deep.value, "drafts", "x", testing::make_temp_dir("deep"),
                                           testing::make_temp_dir("deep-draft"), packaged, resources, diagnostics));
    std::vector<std::string> ids;
    collect_referenced_material_ids(deep.value, index, ids);
    // Only the ids of the outermost level come back, because the index was built from the root's
    // materials alone.
    EXPECT_EQ(ids, (std::vector<std::string>{"audio-nested-0", "nested-1"}));

    // As text, such a draft is refused by the parser's depth limit.
    std::string text;
    // Each round opens four containers, and the second loop closes the same four, so the text is
    // well formed and only its depth can make the parser refuse it.
    for (int i = 0; i < 10000; ++i) text += R"({"materials":{"drafts":[{"id":"n","draft":)";
    text += "{}";
    for (int i = 0; i < 10000; ++i) text += "}]}}";
    EXPECT_FALSE(json::parse(text));
    // Passes the same JSON as a string value where a draft object is expected; music was empty
    // before, so it must still be empty.
    find_draft_music(Value(text), music, "root", 0);
    EXPECT_TRUE(music.empty());
}

}  // namespace
}  // namespace tarvo::draft
