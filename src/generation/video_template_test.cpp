/*
 * Checks the plan helpers directly and the whole request path through a fake engine. A generation
 * test builds its own Fixture, sends a JSON request to the generator, then compares three things:
 * the reply, the plan file the reply points to, and the arguments of the engine's last call.
 * Engine answers are canned, so a test that needs another answer has to set it before sending the
 * request. The remaining tests cover the editing settings, the light IP check and the search for
 * the draft folder, the last with real folders and set modification times.
 */
#include "generation/video_template.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "app/paths.h"
#include "generation/requests.h"
#include "support/generation/fake_python_core.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "sucai/db.h"

namespace tarvo::generation {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;

// Three plan shapes are covered: one with its own settings, one without, and one that is not an
// object.
TEST(VideoEditingSettings, AppliedToARequest) {
    const auto settings = parse_json(R"({"source_trim":{"video_head_ms":2000}})");
    // `source_trim` starts as the number 5 to show that a value of the wrong type is replaced as
    // well, not merged or kept.
    auto own = parse_json(R"({"video_editing_settings":{"fragment_import_mode":"flat","mine":1},"material_plan":{"source_trim":5}})");
    apply_video_editing_settings(own, settings);
    // The whole object is compared, so this also proves that no normalised default slips in beside
    // the plan's own `mine`; only `fragment_import_mode` changes, from flat to compound.
    EXPECT_EQ(own.at("video_editing_settings"), parse_json(R"({"fragment_import_mode":"compound","mine":1})"));
    EXPECT_EQ(own.at("material_plan").at("source_trim").at("video_head_ms"), 2000);

    // An array `material_plan` has no member to hold `source_trim`. It has to come through as it
    // was, while the settings are still added at the top of the plan.
    auto bare = parse_json(R"({"material_plan":[]})");
    apply_video_editing_settings(bare, settings);
    EXPECT_EQ(bare.at("video_editing_settings"), agent_context::normalize_video_editing_settings(settings));
    EXPECT_EQ(bare.at("material_plan"), parse_json("[]"));

    // A plan that is itself an array can take no settings, and the call must leave it alone
    // instead of failing or turning it into an object.
    auto array = parse_json("[1]");
    apply_video_editing_settings(array, settings);
    EXPECT_EQ(array, parse_json("[1]"));
}

// A setup in which a plain request succeeds, so a test changes just the part it is about. Members
// are built in the order they are declared: `root` comes before everything else, and `templ` has
// to stay above `config`, whose path is made from it.
struct Fixture {
    testing::TempDataRoot root;
    testing::FakePythonCore core;
    agent_context::SharedRuntimeContext context;
    fs::path drafts = testing::make_temp_dir("drafts");
    fs::path templ = testing::make_temp_dir("template");
    fs::path config = templ / "t.template.json";
    GenerationEnv env;

    Fixture() {
        env.core = core.location();
        env.base_draft_dir = "/kit/TarvoDrafts";
        context.value.ai_editing_enabled = true;
        // The spaces around the folder are deliberate: tests compare the plan and the engine
        // arguments with the bare path, which shows that the setting is trimmed.
        context.value.draft_output_dir = " " + drafts.string() + " ";
        context.value.video_editing_settings = agent_context::normalize_video_editing_settings(json::Value());
        // The file has to exist, since a missing config file is refused before the plan is even
        // looked at; an empty object is enough content here.
        testing::write_text_file(config, "{}");
        // The default answer. It names a folder outside `drafts` that the test never creates, so a
        // reply carrying `/x/d` must have taken it from the engine. A later answer() takes its
        // place.
        core.answer(R"({"ok":true,"draft_name":"d","draft_dir":"/x/d"})");
    }
    // `plan_json` is pasted in as a raw JSON value, so a plan sent as text must arrive as a quoted
    // and escaped JSON string. `more` holds further members and must begin with a comma; the
    // closing brace is added here. The spaces around the template folder test trimming.
    std::string plain_request(const std::string& plan_json, const std::string& more = "") const {
        return R"({"template_dir":" )" + templ.string() + R"( ","template_config_file":")" + config.string() +
               R"(","generation_plan_json":)" + plan_json + more + "}";
    }
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        // The call is kept in a local so that the array walked below stays alive for the whole
        // loop.
        const json::Value call = core.last_call();
        for (const auto& a : call.at("argv").as_array()) out.emplace_back(a.as_string());
        return out;
    }
    // The value following `flag` in the last engine call. A missing flag gives the text
    // `<absent>`, which a test can compare like any other value, and so does a flag in last place.
    std::string argument(std::string_view flag) const {
        const auto args = argv();
        // Written as `i + 1 < size` because `size - 1` would wrap around to a huge number for an
        // empty list.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1];
        }
        return "<absent>";
    }
    // For flags that carry no value: argument() would hand back whatever happens to follow them.
    bool has_flag(std::string_view flag) const {
        const auto args = argv();
        return std::find(args.begin(), args.end(), flag) != args.end();
    }
    // Reads the plan through the path given in the reply, so each use also proves that the reply
    // names a real, parseable file.
    json::Value written_plan(const json::Object& reply) const {
        return parse_json(read_text_file(std::string(reply.at("generation_plan_file").as_string())));
    }
};

// Segments must join without gaps from 0ms, have a path and end within the timeline. A segment is
// named in the error by its trimmed id, or by its position counted from 1 when it has none.
TEST(LightIpContinuity, StopsAtTheFirstBrokenSegment) {
    struct Case {
        const char* plan;
        const char* error;  // nullptr: passes
    };
    // Less obvious rows: a start written as `1000.0` is not taken as a whole number and reads as
    // -1, so it cannot match the expected 1000. A null `file_path` still hides a good `path`. A
    // missing `timeline_duration_ms` counts as 0, so an end at 2500 fails there and at 2499, but
    // passes at 2500.
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"light_ip_plan":[1]})", nullptr},
        {R"({"light_ip_plan":{}})", "轻 IP 计划缺少 segments，请重新分析后再生成草稿"},
        {R"({"light_ip_plan":{"segments":[]}})", "轻 IP 计划没有任何片段，请重新分析后再生成草稿"},
        {R"({"light_ip_plan":{"segments":[3]}})", "轻 IP 第 1 个片段格式无效"},
        {R"({"light_ip_plan":{"segments":[{"segment_id":" a ","target_start_ms":100,"target_end_ms":200,"path":"/m"}]}})",
         "轻 IP 计划片段 a 时间不连续：期望从 0ms 开始，实际为 100–200ms"},
        {R"({"timeline_duration_ms":2500,"light_ip_plan":{"segments":[
            {"target_start_ms":0,"target_end_ms":1000,"file_path":"/a"},
            {"target_start_ms":1000,"target_end_ms":2500,"path":"/b"}]}})",
         nullptr},
        {R"({"light_ip_plan":{"segments":[{"target_start_ms":0,"target_end_ms":1000,"file_path":"/a"},
            {"target_start_ms":1000.0,"target_end_ms":2500,"file_path":"/b"}]}})",
         "轻 IP 计划片段 第 2 个片段 时间不连续：期望从 1000ms 开始，实际为 -1–2500ms"},
        {R"({"light_ip_plan":{"segments":[{"target_start_ms":0,"target_end_ms":1000,"file_path":null,"path":"/a"}]}})",
         "轻 IP 计划片段 第 1 个片段 缺少素材路径"},
        {R"({"light_ip_plan":{"segments":[{"target_start_ms":0,"target_end_ms":2500,"file_path":"/a"}]}})",
         "轻 IP 计划版本不一致：最后片段结束于 2500ms，但草稿总时长只有 0ms"},
        {R"({"timeline_duration_ms":2499,"light_ip_plan":{"segments":[{"target_start_ms":0,"target_end_ms":2500,"file_path":"/a"}]}})",
         "轻 IP 计划版本不一致：最后片段结束于 2500ms，但草稿总时长只有 2499ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        auto checked = check_light_ip_continuity(parse_json(c.plan));
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            // Must be an ASSERT: the next line reads the error, which is there only when the check
            // failed.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// The drafts folder of the settings wins over the `draft_output_dir` in the request, and that same
// folder must reach both the plan and the engine.
TEST(VideoTemplateGeneration, APlainRequestWritesThePlanIntoTheSettingsDraftsFolder) {
    Fixture f;
    const std::string request = f.plain_request(R"(" {\"draft_name\":\"片\",\"material_plan\":{}} ")",
                                                R"(,"draft_output_dir":"/elsewhere","template_slug":5,"template_name":"名"})");
    // `more` above already closes the object and plain_request() adds a brace of its own, so the
    // last character is cut off to leave valid JSON.
    auto reply = generate_video_template_from_request(f.env, f.context, parse_json(request.substr(0, request.size() - 1)));
    ASSERT_TRUE(reply) << reply.error();
    const json::Value plan = f.written_plan(*reply);
    EXPECT_EQ(plan.at("draft_output_dir").as_string(), f.drafts.string());
    EXPECT_EQ(plan.at("template_dir").as_string(), f.templ.string());
    EXPECT_EQ(plan.at("template_config_file").as_string(), f.config.string());
    EXPECT_EQ(plan.at("base_draft_dir").as_string(), "/kit/TarvoDrafts");
    // The request's slug is the number 5, not text, so the plan gets the default slug; the reply
    // further down shows the template's name instead.
    EXPECT_EQ(plan.at("template_slug").as_string(), "video_template");
    EXPECT_EQ(plan.at("video_editing_settings").at("fragment_import_mode").as_string(), "compound");
    EXPECT_TRUE(plan.at("material_plan").as_object().contains("source_trim"));
    EXPECT_FALSE(plan.as_object().contains("mode"));
    EXPECT_FALSE(plan.as_object().contains("layout_template_index_file"));

    // The name comes from the texts alone, and the same texts give the same name.
    const std::string plan_text = json::write_compact(plan);
    // The name is worked out again from the finished plan, after folders and settings were filled
    // in. Hashing the text as the request sent it would give another name.
    const std::string name = video_template_request_name(f.templ.string(), f.config.string(), plan_text);
    EXPECT_EQ(name.size(), std::string("video-template-").size() + 24);
    EXPECT_EQ(reply->at("request_id").as_string(), name);
    EXPECT_EQ(reply->at("generation_plan_file").as_string(),
              display_path(ai_editing_requests_dir() / (name + ".generation_plan.json")));
    // The file is the compact plan plus one newline, and that newline is not part of the text the
    // name is made from.
    EXPECT_EQ(read_text_file(ai_editing_requests_dir() / (name + ".generation_plan.json")), plan_text + "\n");
    EXPECT_EQ(reply->at("template_slug").as_string(), "名");
    EXPECT_EQ(reply->at("draft").at("actual_draft_dir").as_string(), "/x/d");
    EXPECT_EQ(reply->at("draft").at("actual_draft_name").as_string(), "d");

    EXPECT_EQ(f.argument("--draft-output-dir"), f.drafts.string());
    EXPECT_EQ(f.argument("--resource-root"), f.templ.string());
    EXPECT_EQ(f.argument("--template-manifest"), "<absent>");
    EXPECT_TRUE(f.has_flag("--legacy-plan"));
    EXPECT_FALSE(f.has_flag("--overwrite"));

    // With a manifest the engine gets it instead of the folder.
    testing::write_text_file(f.templ / "draft_template_manifest.json", "{}");
    // The same fixture is used again, so the arguments read below belong to this second call, the
    // last one recorded.
    ASSERT_TRUE(generate_video_template_from_request(f.env, f.context, parse_json(f.plain_request(R"("{}")"))));
    EXPECT_EQ(f.argument("--template-manifest"), (f.templ / "draft_template_manifest.json").string());
    EXPECT_EQ(f.argument("--resource-root"), "<absent>");
}

// Follows one library material from the plan to the usage table. The material is first put into
// the library under the id `m1`, which the plan's item then refers to.
TEST(VideoTemplateGeneration, TheDraftRecordsTheLibraryMaterialsOfItsPlan) {
    Fixture f;
    {
        // The inner scope closes this connection before the generator runs; the rows are later
        // read through a new one.
        auto db = sucai::open_sucai_db();
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', "
                             "'L', '/l', 1, 1); INSERT INTO materials (id, library_id, path, created_at, updated_at) "
                             "VALUES ('m1', 'lib_001', '/l/a.mp4', 1, 1);"));
    }
    // No `draft_dir` this time, so the recorded path has to be put together from the drafts folder
    // and the name, giving `drafts/d`.
    f.core.answer(R"({"ok":true,"draft_name":"d"})");
    const std::string plan = R"("{\"batch_key\":\"b1\",\"material_plan\":{\"items\":[{\"source_material_id\":\"m1\",\"line_id\":\"L1\"}]}}")";
    auto reply = generate_video_template_from_request(f.env, f.context,
                                                      parse_json(f.plain_request(plan, R"(,"request_id":"vt 1")")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("draft").at("material_usage_recorded").as_int64(), 1);
    auto db = sucai::open_sucai_db();
    ASSERT_TRUE(db);
    auto row = sucai::query_one_row(*db, "SELECT task_id, slot_id, batch_key, draft_path FROM material_usage_events", {});
    // Two checks in one: the query itself worked, and it found a row.
    ASSERT_TRUE(row && *row);
    // The space in the request id `vt 1` became an underscore before it was stored as the task id.
    // The slot joins the item's line id with a number, 0 for this only item.
    EXPECT_EQ(**row, (std::vector<std::string>{"vt_1", "L1:0", "b1", display_path(f.drafts / "d")}));
}

// An array sent directly as the plan is accepted and gets none of the folders or settings an
// object plan is given. The id `job 9` becomes `job_9` in both the file name and the reply.
TEST(VideoTemplateGeneration, AnArrayPlanIsWrittenUnchanged) {
    Fixture f;
    auto reply = generate_video_template_from_request(f.env, f.context,
                                                      parse_json(f.plain_request(R"("[1,{\"b\":2}]")", R"(,"request_id":"job 9")")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(read_text_file(ai_editing_requests_dir() / "job_9.generation_plan.json"), "[1,{\"b\":2}]\n");
    EXPECT_EQ(reply->at("request_id").as_string(), "job_9");
}

// Pins which refusal is seen first when several apply. The rows for a missing config file, a
// missing plan and an unparseable plan also have AI editing switched off, yet must report their
// own fault, so the switch is checked after them.
TEST(VideoTemplateGeneration, RefusalsComeInTheFixedOrder) {
    Fixture f;
    const fs::path gone = f.templ / "gone.template.json";
    const fs::path bad_analysis = testing::make_temp_dir("bad") / "video_template_analysis.json";
    testing::write_text_file(bad_analysis, "{\"subtitles\":");
    struct Case {
        std::string request;
        bool enabled;
        std::string drafts;
        std::string error;
    };
    const std::string ok_dirs = f.drafts.string();
    // In the first row a blank `analysis_file` counts as none given, so the request is judged as a
    // plain one and fails on its missing `template_dir`.
    const std::vector<Case> cases = {
        {R"({"analysis_file":"  ","template_config_file":"c"})", true, ok_dirs, "缺少 template_dir。"},
        {R"({"template_dir":"t","template_config_file":" "})", true, ok_dirs, "缺少 template_config_file。"},
        {R"({"template_dir":"t","template_config_file":")" + gone.string() + R"("})", false, ok_dirs,
         "视频模板配置文件不存在，可能这个模板已经被删除或移动。请在青禾 Tarvo 重新选择/下载模板后再生成。\n缺失文件: " +
             gone.string()},
        {R"({"template_dir":"t","template_config_file":")" + f.config.string() + R"("})", false, ok_dirs,
         "缺少 generation_plan_json 或 generation_plan。"},
        {R"({"template_dir":"t","template_config_file":")" + f.config.string() + R"(","generation_plan_json":"{"})", false,
         ok_dirs, "解析 generation_plan_json 失败："},
        {f.plain_request(R"("{}")"), false, ok_dirs, "请先在青禾 Tarvo 设置页开启 AI 剪辑。"},
        {f.plain_request(R"("{}")"), true, " ", "请先在青禾 Tarvo 设置页填写剪映草稿目录。"},
        {f.plain_request(R"("{}")"), true, " /no/such/drafts ", "剪映草稿目录不存在: /no/such/drafts"},
        {R"({"analysis_file":"/no/such/video_template_analysis.json"})", true, ok_dirs,
         "读取 video_template_analysis.json 失败："},
        {R"({"analysis_file":")" + bad_analysis.string() + R"("})", true, ok_dirs,
         "解析 video_template_analysis.json 失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        f.context.value.ai_editing_enabled = c.enabled;
        f.context.value.draft_output_dir = c.drafts;
        auto reply = generate_video_template_from_request(f.env, f.context, parse_json(c.request));
        ASSERT_FALSE(reply);
        // Only the beginning is compared, because some messages go on with details of the read or
        // parse failure.
        EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
    // No refusal above may leave even the requests folder behind.
    EXPECT_FALSE(fs::exists(ai_editing_requests_dir()));
    // The settings still hold the good drafts folder from the last row, so the failing lock is the
    // only reason left to refuse.
    f.context.poisoned = true;
    f.context.value.ai_editing_enabled = true;
    EXPECT_EQ(generate_video_template_from_request(f.env, f.context, parse_json(f.plain_request(R"("{}")"))).error(),
              "AI 剪辑本地 API 状态锁定失败。");
}

// Shows which source wins for each member when the request, analysis, client body and saved plan
// disagree. The folder is spelled `OUTPUT` to prove that letter case does not matter when the task
// folder is worked out.
TEST(VideoTemplateGeneration, AnAnalysisBuildsTheBodyFromTheTaskFiles) {
    Fixture f;
    const fs::path task = testing::make_temp_dir("task");
    const fs::path analysis = task / "OUTPUT" / "video_template_analysis.json";
    testing::write_text_file(analysis, R"({"draft_name":"分析","template_dir":"/from/analysis","template_name":"分析名",
        "title":{"lines":[" 标题 "]},"subtitles":[{"text":" 一 "}],"source_srt":"/s.srt",
        "material_plan":{"items":[{"file_path":"/m.png","subtitle_text":"一"}]},
        "generation_plan":{"from":"analysis"}})");
    testing::write_text_file(task / "OUTPUT" / "video_template_client_body.json",
                             R"({"template_dir":")" + f.templ.string() + R"(","template_slug":"body-slug"})");
    // The saved plan beside the analysis wins over the analysis's own plan.
    testing::write_text_file(task / "OUTPUT" / "video_template_plan.json",
                             R"({"from":"saved","source_video":{"file_path":"  "},"source_srt":"/keep.srt"})");
    testing::write_text_file(task / "source.mp3", "top");
    testing::write_text_file(task / "input" / "source.mp3", "input");

    // Gives a `template_dir` that must lose to the client body's, and the config file, which no
    // other source has.
    const std::string request = R"({"analysis_file":" )" + analysis.string() + R"( ","template_dir":"/from/request",
        "template_config_file":")" + f.config.string() + R"(","allow_quality_warnings":true,"request_id":"task-1"})";
    auto reply = generate_video_template_from_request(f.env, f.context, parse_json(request));
    ASSERT_TRUE(reply) << reply.error();
    const json::Value plan = f.written_plan(*reply);
    EXPECT_EQ(plan.at("from").as_string(), "saved");
    EXPECT_EQ(plan.at("template_dir").as_string(), f.templ.string());  // the client body's
    EXPECT_EQ(plan.at("template_slug").as_string(), "body-slug");
    EXPECT_EQ(plan.at("draft_name").as_string(), "分析");
    // The saved plan already has a `source_srt`, so the analysis's `/s.srt` does not replace it;
    // `draft_name`, which the saved plan lacks, is filled in from the analysis.
    EXPECT_EQ(plan.at("source_srt").as_string(), "/keep.srt");
    EXPECT_EQ(plan.at("title").at("text").as_string(), "标题");
    EXPECT_EQ(plan.at("subtitles").at(0).at("lines").at(0).as_string(), "一");
    EXPECT_TRUE(plan.at("allow_quality_warnings").as_bool());
    // The saved plan's `source_video` has a blank path and so does not count as a source. The
    // task's audio is used instead, and the copy in `input` is preferred to the one at the top of
    // the task folder.
    EXPECT_EQ(plan.at("source_audio").at("file_path").as_string(), (task / "input" / "source.mp3").string());
    EXPECT_EQ(plan.at("task_dir").as_string(), task.string());
    EXPECT_EQ(reply->at("request_id").as_string(), "task-1");
    EXPECT_EQ(reply->at("template_slug").as_string(), "body-slug");

    // A light IP plan that does not reach its own end stops the request before anything is written.
    testing::write_text_file(task / "OUTPUT" / "video_template_plan.json",
                             R"({"light_ip_plan":{"segments":[{"target_start_ms":5,"target_end_ms":9,"path":"/a"}]}})");
    // The unchanged request now fails, so the saved plan is read again on each call. Its segment
    // starts at 5 where 0 is expected.
    EXPECT_EQ(generate_video_template_from_request(f.env, f.context, parse_json(request)).error(),
              "轻 IP 计划片段 第 1 个片段 时间不连续：期望从 0ms 开始，实际为 5–9ms");

    // A saved plan that is an array is passed on without completion and lacks a plan object.
    testing::write_text_file(task / "OUTPUT" / "video_template_plan.json", "[1]");
    EXPECT_EQ(generate_video_template_from_request(f.env, f.context, parse_json(request)).error(),
              "缺少 generation_plan_json 或 generation_plan。");
}

// The marker alone decides: the same request is refused while it exists and goes through once it
// is removed, with nothing else changed.
TEST(VideoTemplateGeneration, AnUnfinishedWorkbenchSaveBlocksTheTaskUntilItsMarkerIsGone) {
    Fixture f;
    const fs::path task = testing::make_temp_dir("task");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    testing::write_text_file(analysis, R"({"generation_plan":{"source_video":{"file_path":"/v.mp4"}}})");
    const std::string request = R"({"analysis_file":")" + analysis.string() + R"(","template_dir":")" +
                                f.templ.string() + R"(","template_config_file":")" + f.config.string() + R"("})";
    const fs::path marker = task / "output" / ".workbench-save-pending";
    testing::write_text_file(marker, "pending");
    EXPECT_EQ(generate_video_template_from_request(f.env, f.context, parse_json(request)).error(),
              "工作台上次保存未完成，请重新保存后再生成草稿");
    // The refusal comes before any request file is written.
    EXPECT_FALSE(fs::exists(ai_editing_requests_dir()));
    fs::remove(marker);
    auto reply = generate_video_template_from_request(f.env, f.context, parse_json(request));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(f.written_plan(*reply).at("task_dir").as_string(), task.string());
}

// Sets access and modification time to a whole second, so that tests can make exact ties. It
// returns void because ASSERT_EQ needs that; a failure ends this helper, not the calling test.
void set_mtime(const fs::path& path, time_t seconds) {
    struct utimbuf times {seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// `AB` and `B` are newer than `A` but are not its drafts: only the exact name or the name followed
// by an underscore counts. `A_3` fits by name and is newer too, but is a file.
TEST(ActualDraftFolder, TheLatestFolderOfTheDraftsNameWins) {
    const fs::path drafts = testing::make_temp_dir("drafts");
    for (const char* name : {"A", "A_2", "AB", "B"}) fs::create_directory(drafts / name);
    testing::write_text_file(drafts / "A_3", "a file, not a draft");
    set_mtime(drafts / "A", 2000);
    set_mtime(drafts / "A_2", 1000);
    set_mtime(drafts / "AB", 9000);

    auto found = find_actual_draft_dir(std::nullopt, drafts.string(), " A ");
    ASSERT_TRUE(found);
    // Of the two that fit, `A` at 2000 beats `A_2` at 1000. The spaces around the name asked for
    // are ignored.
    EXPECT_EQ(found->first, "A");
    set_mtime(drafts / "A_2", 2000);  // the same second: the one listed last
    found = find_actual_draft_dir(std::nullopt, drafts.string(), "A");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second, drafts / "A_2");

    // A blank name must find nothing rather than match every folder; an unknown name or a missing
    // drafts folder also gives nothing instead of an error.
    EXPECT_FALSE(find_actual_draft_dir(std::nullopt, drafts.string(), "  "));
    EXPECT_FALSE(find_actual_draft_dir(std::nullopt, drafts.string(), "C"));
    EXPECT_FALSE(find_actual_draft_dir(std::nullopt, (drafts / "missing").string(), "A"));
    // A generated pair is taken as it is, on disk or not.
    const DraftFolder generated = generated_draft_dir(parse_json(R"({"draft_name":"Z"})"), " " + drafts.string() + " ", "Z");
    // Without a `draft_dir` in the engine's answer, the folder is the trimmed drafts folder joined
    // with the draft's name.
    EXPECT_EQ(generated.second, drafts / "Z");
    // A search for `A` would find `A_2` here, yet the generated pair is returned although `Z` was
    // never created.
    EXPECT_EQ(find_actual_draft_dir(generated, drafts.string(), "A")->second, drafts / "Z");
    // A `draft_dir` in the answer is trimmed and used as it stands, whatever drafts folder is
    // passed.
    EXPECT_EQ(generated_draft_dir(parse_json(R"({"draft_dir":" /d/x "})"), "/dr", "n").second, fs::path("/d/x"));
}

// Neither the plan nor the engine's answer has a name, so there is nothing to search for. The
// request still succeeds, and both members are left out of the reply instead of being set to empty
// text.
TEST(VideoTemplateGeneration, WithoutAnyDraftNameTheDraftGetsNoActualFolder) {
    Fixture f;
    f.core.answer(R"({"ok":true})");
    auto reply = generate_video_template_from_request(f.env, f.context, parse_json(f.plain_request(R"("{}")")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->at("draft").as_object().contains("actual_draft_dir"));
    EXPECT_FALSE(reply->at("draft").as_object().contains("actual_draft_name"));
}

}  // namespace
}  // namespace tarvo::generation
