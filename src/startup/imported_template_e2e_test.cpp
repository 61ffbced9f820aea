// A template the user adds with 添加模板 can be generated from at once: a
// preset made of an app-saved draft is imported through the client's own
// import command, and a job over the local API turns the template folder the
// import recorded into a draft, through the real Python core. The draft
// reads back through our draft readers.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_api/local_api.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "draft/draft_model.h"
#include "draft/text_segments.h"
#include "platform/process.h"
#include "startup/commands.h"
#include "startup/generation_test_support.h"
#include "startup/startup.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"
#include "templates/library_paths.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::write_text_file;

using testing::fixtures_dir;
using testing::real_draft;

// The extension of `file` decides what FFmpeg writes: an .mp4 keeps every frame of `source` in the
// yuv420p pixel format, and other names get a single picture. It returns void because ASSERT_TRUE
// can only be used in a void function.
void make_media(const fs::path& file, const std::string& source) {
    // FFmpeg does not create missing folders, and a preset's Resources folder does not exist yet
    // when its photo is made.
    fs::create_directories(file.parent_path());
    platform::ProcessRequest request;
    request.program = "ffmpeg";
    request.args = {"-v", "error", "-f", "lavfi", "-i", source};
    if (file.extension() == ".mp4") {
        request.args.insert(request.args.end(), {"-pix_fmt", "yuv420p"});
    } else {
        // A lavfi source yields a stream of frames even for a still colour, so "color=...:d=1"
        // would give a second of them; the limit leaves one frame for the picture file.
        request.args.insert(request.args.end(), {"-frames:v", "1"});
    }
    // The output path goes last because FFmpeg applies options to the file named after them; the
    // pixel format or frame limit has to come before it.
    request.args.push_back(file.string());
    request.timeout = std::chrono::minutes(2);
    auto made = platform::run_process(request);
    // `made` alone only says that the process could be run; success() then tells how it ended, and
    // may be read only when `made` holds a result.
    ASSERT_TRUE(made && made->success()) << file;
}

using testing::api_call;

// Each test gets a fresh object, so its client, folders and imports are its own. A test lays out a
// preset, has the client import it, passes the returned record's paths and slug to run_job, and
// then reads the written draft from disk.
class ImportedTemplateJob : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body. The server
        // has not been started at that point, which ApiClient's destructor allows for by checking
        // its pointer.
        if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
            GTEST_SKIP() << "python3 and ffmpeg are needed";
        }
        // An ASSERT inside start() leaves only start() itself. The macro makes its failure count
        // in SetUp too, and after a fatal failure there googletest does not run the test body on a
        // client that never came up.
        ASSERT_NO_FATAL_FAILURE(api_.start());
    }

    // JianyingPro's layout: the preset in Combination, its resources beside it.
    fs::path make_preset(const std::string& name, const fs::path& timeline) {
        // `name` has to be new within a test: copy_file fails on a target that already exists. It
        // also matters later, since the imported copy keeps the preset under this name inside the
        // template folder.
        const fs::path preset = store_ / name;
        fs::create_directories(preset / "preset_draft");
        // The timeline takes the name draft_content.json whatever it was called before, so a
        // fixture such as v1_draft_content.json fits the same layout.
        fs::copy_file(timeline, preset / "preset_draft" / "draft_content.json");
        return preset;
    }

    // The record the page's 添加模板 (import_local_templates) gives back for the one preset.
    json::Object import_template(const fs::path& preset, const std::string& kind) {
        // Success is reported on two levels: outcome.ok for the command as a whole, and "ok" in
        // the entry of each preset. One path goes in, so entry 0 is the one to read. A failed
        // command gives an empty object, which callers check for before they read any field.
        const auto outcome = harness_.invoke(
            "import_local_templates", json::Object{{"paths", json::Array{preset.string()}}, {"templateKind", kind}});
        EXPECT_TRUE(outcome.ok) << outcome.text;
        if (!outcome.ok) return {};
        // The reply is kept in a local because `entry` is a reference into it; the record is
        // copied out on return.
        const json::Value reply = outcome.value();
        const auto& entry = reply.as_array().at(0).as_object();
        EXPECT_TRUE(entry.at("ok").as_bool()) << entry.at("message").as_string();
        return entry.contains("template") ? entry.at("template").as_object() : json::Object{};
    }

    // The record of the preset screen's "save as video template".
    json::Object save_as_video_template(const fs::path& preset) {
        // Unlike the import command, this one answers with the record itself, with no array and no
        // "ok" per preset around it.
        const auto outcome = harness_.invoke("save_local_preset_as_video_template",
                                             json::Object{{"presetDir", preset.string()}, {"templateName", ""}});
        EXPECT_TRUE(outcome.ok) << outcome.text;
        return outcome.ok ? outcome.value().as_object() : json::Object{};
    }

    // Submits the job and waits for its end; gives the job as the API reads it.
    json::Value run_job(const json::Object& body) {
        // Failures here use EXPECT followed by a return, since ASSERT cannot be used in a function
        // that returns a value. A request that gets no response gives a null value instead of a
        // job.
        const auto port = api_.port;
        auto submitted = api_call(port, "POST", "/ai-editing/jobs", json::write_compact(body));
        EXPECT_TRUE(submitted) << submitted.error().description();
        if (!submitted) return nullptr;
        EXPECT_EQ(submitted->status, 202) << submitted->body;
        // The id is copied into a string because the parsed reply is a temporary that ends with
        // this statement.
        const std::string job_id(parse_json(submitted->body).at("job_id").as_string());
        json::Value job;
        // 1200 rounds with 100 ms between them make about 120 s of waiting, plus the time of the
        // requests. When that runs out, the last job read is returned, still "queued" or
        // "running", and the caller's check for "succeeded" fails with the job printed.
        for (int i = 0; i < 1200; ++i) {
            auto read = api_call(port, "GET", "/ai-editing/jobs/" + job_id);
            EXPECT_TRUE(read) << read.error().description();
            if (!read) return nullptr;
            job = parse_json(read->body);
            const auto status = job.at("status").as_string();
            // Any status other than these two ends the wait, so a job that failed comes back at
            // once instead of after two minutes.
            if (status != "queued" && status != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job;
    }

    // Declared first, so the client's own data root is set up before the harness is built and is
    // taken down after it.
    testing::ApiClient api_;
    fs::path store_ = testing::make_temp_dir("store") / "Combination";
    fs::path media_ = testing::make_temp_dir("media");
    // The harness has a runtime context of its own, separate from the server's. What the import
    // made therefore reaches the job through the record's fields, which each test puts into the
    // job's body.
    testing::CommandHarness harness_{build_command_registry(std::make_shared<agent_context::SharedRuntimeContext>())};
};

TEST_F(ImportedTemplateJob, AHotTemplateFillsItsSlotsFromTheImportedCopy) {
    const fs::path preset = make_preset("荡秋千", real_draft("jy590-photo-group-anim"));
    // The photo the draft names on its author's desktop, carried in the preset's own Resources.
    const std::string photo_name = "26f1ef1b26db4090b81524d0472bf147.jpeg";
    // The photo has to be in place before the import, since the checks at the end look for it in
    // the template's copy and not in this preset.
    make_media(preset / "Resources" / photo_name, "color=c=blue:s=64x48:d=1");
    const json::Object record = import_template(preset, "hot");
    ASSERT_FALSE(record.empty());
    const fs::path template_dir(std::string(record.at("template_dir").as_string()));
    // The draft lies in the copy, where one rule finds it for the client and the core alike.
    EXPECT_EQ(templates::find_template_draft_dir(template_dir), template_dir / "荡秋千" / "preset_draft");

    const fs::path photo = media_ / "a.png";
    make_media(photo, "color=c=red:s=64x48:d=1");
    // The plan travels as a string inside the job's JSON, so it is serialised once here and again
    // with the body. Slots count from 1: slot_index 1 is the segment at index 0 in the checks
    // below.
    json::Object plan{{"draft_name", "爆款成片"},
                      {"text_replacements", json::Array{}},
                      {"media_replacements", json::Array{json::Object{{"slot_index", 1}, {"file_path", photo.string()}}}}};
    const json::Value job = run_job({{"mode", "hot_template"},
                                     {"template_dir", record.at("template_dir")},
                                     {"template_config_file", record.at("template_config_file")},
                                     {"template_slug", record.at("slug")},
                                     {"generation_plan_json", json::write_compact(plan)}});
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& draft_reply = job.at("result").at("draft");
    const fs::path draft_dir(std::string(draft_reply.at("draft_dir").as_string()));
    EXPECT_EQ(draft_dir, api_.drafts / "爆款成片");

    auto text = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    const draft::DraftDocument document(written);
    EXPECT_EQ(document.duration_us(), 20000000u);
    // The counts are asserted, not just expected, because the next lines take element 0 of each
    // list.
    ASSERT_EQ(document.tracks().size(), 1u);
    const draft::DraftTrack track(&document.tracks()[0]);
    ASSERT_EQ(track.segments().size(), 4u);
    // Slot 1 shows the photo for the template's 5 s; the other slots keep the template's media.
    const draft::DraftSegment first(&track.segments()[0]);
    EXPECT_EQ(first.target_timerange().start_us(), 0u);
    EXPECT_EQ(first.target_timerange().duration_us(), 5000000u);
    std::string first_path;
    // A segment holds only the id of its material; the file path stands in the "videos" bucket
    // under that id. If no entry matches, first_path stays empty and the comparison below fails.
    for (const auto& video : document.materials().bucket("videos")) {
        if (draft::string_or_empty(draft::member(&video, "id")) == first.material_id()) {
            first_path = draft::string_or_empty(draft::member(&video, "path"));
        }
    }
    EXPECT_EQ(first_path, photo.string());
    // The slots left alone show the template's photo from the template's own copy.
    const fs::path kept = template_dir / "荡秋千" / "Resources" / photo_name;
    ASSERT_TRUE(fs::is_regular_file(kept));
    // Four slots less the one filled by the plan leave three photos to relink. The count is needed
    // because the loop's own checks would also pass on an empty list.
    std::size_t relinked = 0;
    for (const auto& entry : draft_reply.at("resource_relinks").as_array()) {
        EXPECT_EQ(entry.at("status").as_string(), "relinked") << json::write_compact(entry);
        EXPECT_EQ(entry.at("path").as_string(), kept.string());
        ++relinked;
    }
    EXPECT_EQ(relinked, 3u);
}

TEST_F(ImportedTemplateJob, AVideoTemplatePlacesTheTalksLinesOnTheImportedDraft) {
    const fs::path preset = make_preset("访谈", real_draft("helloint-subtitles-v0"));
    const json::Object record = save_as_video_template(preset);
    ASSERT_FALSE(record.empty());
    // The kind tells this import from the replica one further down, which is recorded as "replica"
    // and goes through a manifest.
    EXPECT_EQ(record.at("template_kind").as_string(), "standard");
    const fs::path template_dir(std::string(record.at("template_dir").as_string()));
    EXPECT_EQ(templates::find_template_draft_dir(template_dir), template_dir / "访谈" / "preset_draft");

    const fs::path clip = media_ / "clip.mp4";
    // Four seconds of video, so that the clip reaches the end of the last subtitle at 4000 ms.
    make_media(clip, "testsrc=s=320x240:d=4:r=25");
    json::Object plan{{"draft_name", "访谈成片"},
                      {"source_video", json::Object{{"file_path", clip.string()}}},
                      {"subtitles", json::Array{json::Object{{"text", "第一句"}, {"start_ms", 0}, {"end_ms", 1500}},
                                                json::Object{{"text", "第二句话"}, {"start_ms", 1500}, {"end_ms", 4000}}}}};
    const json::Value job = run_job({{"mode", "video_template"},
                                     {"template_dir", record.at("template_dir")},
                                     {"template_config_file", record.at("template_config_file")},
                                     {"template_slug", record.at("slug")},
                                     {"generation_plan_json", json::write_compact(plan)}});
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& draft_reply = job.at("result").at("draft");
    const fs::path draft_dir(std::string(draft_reply.at("actual_draft_dir").as_string()));
    EXPECT_EQ(draft_dir, api_.drafts / "访谈成片");

    auto text = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    std::vector<draft::VideoTemplateTextSegment> segments;
    draft::collect_text_segments(written, "root", segments);
    // The imported draft brings texts of its own, so exactly two segments means that the talk's
    // lines took their place instead of being added to them.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start_ms, 0u);
    // The line is searched for within the segment's text, so the check does not depend on what
    // else the text may carry.
    EXPECT_NE(segments[0].text.find("第一句"), std::string::npos) << segments[0].text;
    EXPECT_EQ(segments[1].start_ms, 1500u);
    EXPECT_NE(segments[1].text.find("第二句话"), std::string::npos) << segments[1].text;
}

// Every app-saved timeline at hand, imported as either kind, generates a
// draft that reads back: the road holds for more than the two drafts above.
TEST_F(ImportedTemplateJob, EveryAppSavedDraftImportsAndGenerates) {
    // Seven timelines, each imported as both kinds, give fourteen imports and jobs against the
    // same client.
    const std::pair<const char*, const char*> timelines[] = {
        {"real-drafts", "helloint-subtitles-v0/draft_content.json"},
        {"real-drafts", "jy590-blank/v1_draft_content.json"},
        {"real-drafts", "jy590-photo-group-anim/draft_content.json"},
        {"real-drafts", "jy590-photo-group-anim-v1/v1_draft_content.json"},
        {"draft-folder", "jy550-win-photo-librarymusic/draft_content.json"},
        {"draft-folder", "jy560-win-photos-localmusic/draft_content.json"},
        {"draft-folder", "jy590-win-blank/draft_content.json"},
    };
    int number = 0;
    for (const auto& [folder, file] : timelines) {
        // `kind` is a std::string so that it compares by content and can be joined: "hot" and
        // "video" are the import's kinds, and with "_template" added they become the job's modes.
        for (const std::string kind : {"hot", "video"}) {
            SCOPED_TRACE(std::string(file) + " as " + kind);
            // The number rises with each kind, not each timeline: the first draft is 模板1 as hot
            // and 模板2 as video. Presets and finished drafts thus never share a folder name.
            const std::string name = "模板" + std::to_string(++number);
            const json::Object record = import_template(make_preset(name, fixtures_dir() / folder / file), kind);
            // import_template has already recorded the failure, so the loop goes on to the next
            // import. A job that does not succeed ends the whole test instead.
            if (record.empty()) continue;
            json::Object plan{{"draft_name", name + "成片"}};
            // A hot template is generated from the draft name alone, with its slots left as they
            // are; the video kind also gets one subtitle line.
            if (kind == "video") {
                plan["subtitles"] = json::Array{json::Object{{"text", "一句话"}, {"start_ms", 0}, {"end_ms", 1000}}};
            }
            const json::Value job = run_job({{"mode", kind + "_template"},
                                             {"template_dir", record.at("template_dir")},
                                             {"template_config_file", record.at("template_config_file")},
                                             {"template_slug", record.at("slug")},
                                             {"generation_plan_json", json::write_compact(plan)}});
            ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
            const fs::path draft_dir(std::string(job.at("result").at("draft").at("draft_dir").as_string()));
            EXPECT_EQ(draft_dir, api_.drafts / (name + "成片"));
            auto text = read_file(draft_dir / "draft_content.json");
            ASSERT_TRUE(text) << text.error();
            // Made from the template's own draft, not from the base draft.
            const json::Value source = parse_json(testing::read_text_file(fixtures_dir() / folder / file));
            const json::Value written = parse_json(*text);
            const draft::DraftDocument from(source), made(written);
            // Two missing sizes could compare equal as zeros, so the width is first checked to be
            // a real one.
            EXPECT_GT(made.canvas_width(), 0u);
            EXPECT_EQ(made.canvas_width(), from.canvas_width());
            EXPECT_EQ(made.canvas_height(), from.canvas_height());
        }
    }
}

// No app-saved draft at hand has compound clips, so the replica is made of
// the synthetic showcase template: the import's analysis decides it is one
// and writes its manifest into the template folder, and the job generates
// through that manifest from the draft in the copy.
TEST_F(ImportedTemplateJob, AReplicaTemplateGeneratesThroughItsManifest) {
    const testing::ShowcaseTemplate showcase = testing::make_showcase_template(media_ / "showcase");
    const fs::path preset = store_ / "复刻";
    // Written directly instead of through make_preset, because the showcase draft is a JSON value
    // in memory and not a file to copy.
    write_text_file(preset / "preset_draft" / "draft_content.json", json::write_compact(showcase.root));
    const json::Object record = import_template(preset, "video");
    ASSERT_FALSE(record.empty());
    // Asserted before the job is run: with any other kind, a finished draft would say nothing
    // about the way through the manifest.
    ASSERT_EQ(record.at("template_kind").as_string(), "replica");
    const fs::path template_dir(std::string(record.at("template_dir").as_string()));
    EXPECT_EQ(templates::find_template_manifest(template_dir), template_dir / "draft_template_manifest.json");

    json::Object plan{{"draft_name", "复刻成片"},
                      {"subtitles", json::Array{json::Object{{"text", "第一句"}, {"start_ms", 0}, {"end_ms", 1500}}}}};
    const json::Value job = run_job({{"mode", "video_template"},
                                     {"template_dir", record.at("template_dir")},
                                     {"template_config_file", record.at("template_config_file")},
                                     {"template_slug", record.at("slug")},
                                     {"generation_plan_json", json::write_compact(plan)}});
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& draft_reply = job.at("result").at("draft");
    EXPECT_EQ(fs::path(std::string(draft_reply.at("template").as_string())), template_dir);
    auto text = read_file(fs::path(std::string(draft_reply.at("actual_draft_dir").as_string())) / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    std::vector<draft::VideoTemplateTextSegment> segments;
    draft::collect_text_segments(written, "root", segments);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start_ms, 0u);
    // The length follows from the plan's line: 1500 ms end less 0 ms start.
    EXPECT_EQ(segments[0].duration_ms, 1500u);
    EXPECT_NE(segments[0].text.find("第一句"), std::string::npos) << segments[0].text;
}

// The index, the configurations and the key-subtitle analysis give every
// app-saved draft its real length and shape, also without a preset manifest:
// the draft's canvas and length (a compound clip's from its nested draft),
// where the texts do not cover it.
TEST_F(ImportedTemplateJob, EveryImportGivesTheDraftsOwnLengthAndShape) {
    // A square canvas: the rule calls it portrait.
    json::Value square = parse_json(testing::read_text_file(real_draft("helloint-subtitles-v0")));
    // Only the width changes, so the expected length stays at the original's 24933 ms while the
    // orientation turns from landscape to portrait.
    square.as_object()["canvas_config"].as_object()["width"] = 1080;
    const fs::path square_file = media_ / "square.json";
    write_text_file(square_file, json::write_compact(square));
    const struct {
        fs::path draft;
        std::int64_t duration_ms;
        const char* orientation;
        bool key_subtitle;  // has texts to import as a key-subtitle preset
    } cases[] = {
        {real_draft("helloint-subtitles-v0"), 24933, "landscape", true},
        {square_file, 24933, "portrait", false},
        {real_draft("jy830-compound-subdraft"), 23134, "landscape", true},  // its texts end 1 ms late
        {real_draft("lv560-audio-8tracks"), 201667, "landscape", false},
        {real_draft("lv560-compact-portrait"), 17800, "portrait", false},
        {real_draft("lv550-audiofade-1437w"), 10000, "portrait", false},
    };
    // One counter serves both loops and the key-subtitle import: the first case uses 形状1, 形状2 and
    // 重点3, the second goes on with 形状4. No preset folder is used twice.
    int number = 0;
    for (const auto& c : cases) {
        for (const std::string kind : {"hot", "video"}) {
            SCOPED_TRACE(c.draft.parent_path().filename().string() + " as " + kind);
            const json::Object record = import_template(make_preset("形状" + std::to_string(++number), c.draft), kind);
            ASSERT_FALSE(record.empty());
            EXPECT_EQ(record.at("orientation").as_string(), c.orientation);
            EXPECT_EQ(record.at("duration_ms").as_int64(), c.duration_ms);
            // The configuration file is read from disk as well, so the record and the file it
            // points to must agree on shape and length.
            const json::Value config =
                parse_json(testing::read_text_file(fs::path(std::string(record.at("template_config_file").as_string()))));
            EXPECT_EQ(config.at("orientation").as_string(), c.orientation);
            EXPECT_EQ(config.at("duration_ms"), record.at("duration_ms"));
        }
        if (!c.key_subtitle) continue;
        SCOPED_TRACE(c.draft.parent_path().filename().string() + " as a key-subtitle preset");
        // This command gives shape and length under "analysis" instead of at the top of a template
        // record, so its entry is read directly here and not through import_template.
        const auto outcome = harness_.invoke(
            "import_local_ai_presets",
            json::Object{{"paths", json::Array{make_preset("重点" + std::to_string(++number), c.draft).string()}}});
        ASSERT_TRUE(outcome.ok) << outcome.text;
        const json::Value reply = outcome.value();
        const auto& entry = reply.as_array().at(0);
        ASSERT_TRUE(entry.at("ok").as_bool()) << json::write_compact(entry);
        EXPECT_EQ(entry.at("analysis").at("orientation").as_string(), c.orientation);
        EXPECT_EQ(entry.at("analysis").at("duration_ms").as_int64(), c.duration_ms);
    }
}

}  // namespace
}  // namespace tarvo
