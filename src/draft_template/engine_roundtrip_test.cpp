// Drafts written by our Python core's draft engine, read back by the draft
// readers and the template analyzer: whatever the engine writes, the client
// itself must be able to read and analyse. The engine is started the way the
// client starts it: the interpreter, "-c", the bootstrap text, the core folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fs.h"
#include "app/json.h"
#include "draft/material_index.h"
#include "draft/readers.h"
#include "draft/slots.h"
#include "draft_template/analyzer.h"
#include "platform/process.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using json::Value;

// With "-c", Python puts the first argument after the program text in sys.argv[1], so the core
// folder comes first. It goes to the front of sys.path, so the import looks there before other
// places. The folder is then dropped from sys.argv, and main sees "create --plan ..." as if
// started as a command. SystemExit turns main's return value into the exit status that `run`
// checks.
constexpr const char* kEngineBootstrap =
    "import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = ['tarvo_draft_engine', "
    "*sys.argv[2:]]; from tarvo_draft_engine.runner import main; raise SystemExit(main())";

fs::path source_dir() {
    return testing::source_dir();
}

// A sibling of the source folder. The round-trip test expects one folder per draft in it, with the
// .json file directly inside.
fs::path real_drafts_dir() { return source_dir() / ".." / "shared" / "fixtures" / "real-drafts"; }

// A function that returns a value can't use ASSERT, so failures are recorded and the caller goes
// on with a null value. An unreadable file is parsed as "null" to reach that same result. Callers
// that need an object check for it themselves.
Value parse_file(const fs::path& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text) << path << ": " << (text ? "" : text.error());
    auto value = json::parse(text ? *text : std::string("null"));
    EXPECT_TRUE(value) << path << ": " << (value ? "" : value.error());
    return value ? std::move(*value) : Value();
}

// Every video clip plays at one speed: the segment's `speed` and that of each
// speed material it names (under `extra_material_refs`, or the early
// `extra_material_ids`) agree, no slower than 0.1x, and its source lasts its
// target times that speed.
void expect_one_speed_per_clip(const Value& written) {
    const draft::DraftDocument document(written);
    const auto index = draft::DraftMaterialIndex::build(document.materials().json());
    for (const Value& track_value : document.tracks()) {
        const draft::DraftTrack track(&track_value);
        if (track.type() != "video") continue;
        for (const Value& element : track.segments()) {
            const draft::DraftSegment segment(&element);
            const auto speed = draft::number_as_double(draft::member(element, "speed"));
            // ASSERT leaves this helper only: the test that called it still runs its next steps.
            ASSERT_TRUE(speed) << json::write_compact(element);
            EXPECT_GE(*speed, 0.1);
            std::size_t named = 0;
            for (const char* key : {"extra_material_refs", "extra_material_ids"}) {
                for (const Value& ref : draft::elements(draft::member(element, key))) {
                    const auto* material = index.find(draft::string_or_empty(&ref));
                    // A clip's references may name materials of other buckets too, so those, and
                    // ids the index doesn't hold, are passed over rather than failed.
                    if (material == nullptr || material->bucket != "speeds") continue;
                    ++named;
                    // Both sides may be empty, and `speed` is known to hold a number here, so a
                    // speed material without a number fails the comparison. The match is exact,
                    // with no tolerance.
                    EXPECT_EQ(draft::number_as_double(draft::member(material->material, "speed")), speed);
                }
            }
            // Without this count a clip that names no speed material would pass, as the loop above
            // would have compared nothing.
            EXPECT_GT(named, 0u) << "a clip without its speed material";
            // For example, a clip shown for 2000000 us at speed 0.5 must use 1000000 us of its
            // source. One microsecond of difference is allowed for rounding to whole microseconds.
            const double expected = static_cast<double>(segment.target_timerange().duration_us()) * *speed;
            EXPECT_NEAR(static_cast<double>(segment.source_timerange().duration_us()), expected, 1.0);
        }
    }
}

class EngineRoundTrip : public ::testing::Test {
protected:
    // Makes the two media files that the plans refer to. A skip here also keeps the test body from
    // running, so the bodies can count on both programs and both files.
    void SetUp() override {
        if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
            GTEST_SKIP() << "python3 and ffmpeg are needed";
        }
        work_ = testing::make_temp_dir("engine");
        drafts_ = work_ / "drafts";
        fs::create_directories(drafts_);
        photo_ = work_ / "photo.png";
        // The colour source has no end of its own; "-frames:v 1" stops it after one picture.
        run({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=green:s=360x640", "-frames:v", "1",
                        photo_.string()}});
        video_ = work_ / "clip.mp4";
        // Four seconds, 320 pixels wide: the base draft test checks both numbers in the draft it
        // reads back, so change them together.
        run({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:d=4:r=25", "-pix_fmt", "yuv420p",
                        video_.string()}});
    }

    // Tells two failures apart: the program could not be run, or it ran and ended with an error,
    // in which case its stderr is shown. Neither stops the test; after the first kind the caller
    // gets an empty result, after the second the real output.
    static platform::ProcessResult run(platform::ProcessRequest request) {
        request.timeout = std::chrono::minutes(5);
        auto result = platform::run_process(request);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        EXPECT_TRUE(result && result->success()) << (result ? result->stderr_text : "");
        return result ? std::move(*result) : platform::ProcessResult{};
    }

    // Runs `create` and returns the engine's one JSON answer.
    Value create(const Value& plan, const std::vector<std::string>& extra = {}) {
        // Numbered, so a later plan in the same test gets a file of its own: plan-0.json,
        // plan-1.json and so on.
        const fs::path plan_path = work_ / ("plan-" + std::to_string(plans_++) + ".json");
        testing::write_text_file(plan_path, json::write_compact(plan));
        platform::ProcessRequest request;
        request.program = "python3";
        request.args = {"-c", kEngineBootstrap, (source_dir() / "python_core").string(), "create", "--plan",
                        plan_path.string(), "--draft-output-dir", drafts_.string()};
        // Extra options follow the "create" arguments, so they are read as options of that
        // command.
        request.args.insert(request.args.end(), extra.begin(), extra.end());
        // The answers and plans hold Chinese text and emoji; this makes Python use UTF-8 whatever
        // the machine's locale is.
        request.extra_env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
        // All of standard output is parsed as a single JSON text, so the engine must print nothing
        // else there; messages belong on stderr.
        auto answer = json::parse(run(request).stdout_text);
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : Value();
    }

    // The generated draft as the analyzer sees a template: <dir>/preset_draft/draft_content.json.
    void expect_analysable(const fs::path& draft_dir, const std::string& slug) {
        // `slug` must differ between calls within a test: copy_file throws when its target already
        // exists.
        const fs::path template_dir = work_ / ("analysed-" + slug);
        fs::create_directories(template_dir / "preset_draft");
        fs::copy_file(draft_dir / "draft_content.json", template_dir / "preset_draft" / "draft_content.json");
        auto analysed = analyze_complete_draft_template(template_dir, slug);
        ASSERT_TRUE(analysed) << analysed.error();
        EXPECT_TRUE(analysed->manifest.is_object());
        EXPECT_TRUE(analysed->analysis.is_object());
    }

    fs::path work_, drafts_, photo_, video_;
    int plans_ = 0;
};

// Counts the slots of each source draft, replaces every one through the engine, then collects the
// slots again from the written draft. Equal counts show that no slot was lost or split, and the
// new texts show that the replacements arrived.
TEST_F(EngineRoundTrip, EveryRealDraftAsATemplateReadsBackWithItsSlotsFilled) {
    for (const auto& entry : list_dir_sorted(real_drafts_dir())) {
        if (!entry.is_directory()) continue;
        for (const auto& file : list_dir_sorted(entry.path())) {
            if (file.path().extension() != ".json") continue;
            SCOPED_TRACE(file.path().string());
            const Value source = parse_file(file.path());
            std::vector<Value> text_slots, media_slots;
            draft::collect_draft_slots(source, text_slots, media_slots, "root");

            // Named after the folder, not the file, so a folder may hold one .json only: a second
            // would be copied onto the first, and copy_file throws.
            const fs::path template_dir = work_ / ("tpl-" + entry.path().filename().string());
            fs::create_directories(template_dir / "preset_draft");
            fs::copy_file(file.path(), template_dir / "preset_draft" / "draft_content.json");
            json::Array texts, media;
            // Slot indexes in a plan start at 1, hence the loop bounds.
            for (std::size_t i = 1; i <= text_slots.size(); ++i) {
                json::Object replacement;
                replacement["slot_index"] = static_cast<std::uint64_t>(i);
                // The number makes each text distinct, so a replacement put in twice can't stand
                // in for a missing one. The emoji takes two UTF-16 units but one code point, which
                // shows up code that mixes the two.
                replacement["text"] = "第" + std::to_string(i) + "行😀";
                texts.emplace_back(std::move(replacement));
            }
            for (std::size_t i = 1; i <= media_slots.size(); ++i) {
                json::Object replacement;
                replacement["slot_index"] = static_cast<std::uint64_t>(i);
                // A clip first, so a template with one media slot gets a clip slowed into it.
                replacement["file_path"] = (i % 2 == 1 ? video_ : photo_).string();
                media.emplace_back(std::move(replacement));
            }
            json::Object plan;
            plan["draft_name"] = entry.path().filename().string();
            plan["text_replacements"] = std::move(texts);
            plan["media_replacements"] = std::move(media);
            const Value answer = create(Value(std::move(plan)), {"--resource-root", template_dir.string()});
            ASSERT_TRUE(answer.is_object());
            ASSERT_TRUE(answer.at("ok").as_bool()) << json::write_compact(answer);
            const fs::path draft_dir = std::string(answer.at("draft_dir").as_string());

            const Value written = parse_file(draft_dir / "draft_content.json");
            std::vector<Value> new_texts, new_media;
            draft::collect_draft_slots(written, new_texts, new_media, "root");
            // Must hold before the texts are compared.
            ASSERT_EQ(new_texts.size(), text_slots.size());
            ASSERT_EQ(new_media.size(), media_slots.size());
            const draft::JsonIdMap by_id = draft::collect_json_ids(draft::DraftDocument(written).materials()
                                                                       .bucket_value("texts"));
            std::vector<std::string> seen;
            for (const Value& slot : new_texts) seen.emplace_back(slot.at("original_text").as_string());
            for (std::size_t i = 1; i <= text_slots.size(); ++i) {
                // Looks for the text in any slot, since the order of the slots after writing isn't
                // part of this check.
                EXPECT_NE(std::find(seen.begin(), seen.end(), "第" + std::to_string(i) + "行😀"), seen.end());
            }
            // As many text ids as before: the engine changes the text materials in place and
            // neither adds nor drops one.
            EXPECT_EQ(by_id.size(), draft::collect_json_ids(draft::DraftDocument(source).materials()
                                                                .bucket_value("texts")).size());
            expect_one_speed_per_clip(written);
            expect_analysable(draft_dir, "rt-" + entry.path().filename().string());
        }
    }
}

// No resource root is passed, so the engine starts from its own base draft instead of a template.
// The plan has one video and four subtitles.
TEST_F(EngineRoundTrip, APlanOnOurBaseDraftReadsBack) {
    json::Object plan;
    plan["draft_name"] = "base";
    json::Object source;
    source["file_path"] = video_.string();
    plan["source_video"] = std::move(source);
    json::Array subtitles;
    for (int i = 0; i < 4; ++i) {
        json::Object line;
        // Lines of one second, end to end: the last runs from 3000 to 4000 ms and ends with the
        // four-second clip, which gives the 4000000 us checked below.
        line["start_ms"] = static_cast<std::uint64_t>(i * 1000);
        line["end_ms"] = static_cast<std::uint64_t>(i * 1000 + 1000);
        line["text"] = "字幕" + std::to_string(i) + " 🎬";
        subtitles.emplace_back(std::move(line));
    }
    plan["subtitles"] = std::move(subtitles);
    const Value answer = create(Value(std::move(plan)));
    ASSERT_TRUE(answer.at("ok").as_bool()) << json::write_compact(answer);
    const fs::path draft_dir = std::string(answer.at("draft_dir").as_string());
    const Value written = parse_file(draft_dir / "draft_content.json");
    const draft::DraftDocument document(written);
    EXPECT_EQ(document.duration_us(), 4000000u);
    // The canvas keeps its own width and doesn't take the clip's 320.
    EXPECT_EQ(document.canvas_width(), 1080u);
    std::vector<Value> texts, media;
    draft::collect_draft_slots(written, texts, media, "root");
    ASSERT_EQ(texts.size(), 4u);
    // Here the order matters too: the third slot must hold the third subtitle.
    EXPECT_EQ(texts[2].at("original_text").as_string(), "字幕2 🎬");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].at("material_type").as_string(), "video");
    EXPECT_EQ(draft::json_u64(&media[0].at("width")), 320u);
    const Value meta = parse_file(draft_dir / "draft_meta_info.json");
    ASSERT_TRUE(meta.is_object());
    // The meta file repeats the draft's duration in the same unit, microseconds, and the two must
    // agree.
    EXPECT_EQ(draft::json_u64(&meta.at("tm_duration")), document.duration_us());
    expect_analysable(draft_dir, "rt-base");
}

}  // namespace
}  // namespace tarvo::draft_template
