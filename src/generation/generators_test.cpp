/*
 * Runs each generator against a fake Python core and a temporary data root, so nothing depends on
 * a real engine. A test sets the core's answer first, calls a generator, and then looks at three
 * traces of the run: the argument list the core recorded, the request file under
 * ai_editing_requests_dir(), and the reply or error text. Usage recording leaves a fourth trace,
 * rows in the library database. The core shows only its last call, so arguments have to be checked
 * before the next generator runs. Routing is tested last, with a counting stub in place of the
 * video generator.
 */
#include "generation/generators.h"

#include <gtest/gtest.h>

#include "app/digest.h"
#include "app/paths.h"
#include "generation/requests.h"
#include "support/generation/fake_python_core.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "sucai/db.h"
#include "sucai/usage.h"

namespace tarvo::generation {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;

// The members are built in the order they are declared and destroyed in reverse, so root exists
// before the core, the context and the drafts folder and goes after them. env.app keeps its null
// default, so the generators run here without an app.
struct Fixture {
    testing::TempDataRoot root;
    testing::FakePythonCore core;
    agent_context::SharedRuntimeContext context;
    fs::path drafts = testing::make_temp_dir("drafts");
    GenerationEnv env;

    // Leaves a state in which a valid request succeeds: editing is on and the context's draft
    // folder exists on disk. The folder has to be real, because the generators refuse one that
    // does not exist. base_draft_dir is only text here, and it turns up unchanged in the written
    // plan.
    Fixture() {
        env.core = core.location();
        env.base_draft_dir = "/kit/TarvoDrafts";
        context.value.ai_editing_enabled = true;
        context.value.draft_output_dir = drafts.string();
        // The default answer of every fixture. Its /x/d comes back in the replies and as the draft
        // path of the usage rows, so changing it breaks those expectations too. A test that needs
        // another outcome calls answer again before its run.
        core.answer(R"({"ok":true,"draft_name":"d","draft_dir":"/x/d"})");
    }
    // The argument after `flag` in the last run.
    std::string argument(std::string_view flag) const {
        // Plain auto copies the array, so it stays valid whatever last_call() returned.
        const auto argv = core.last_call().at("argv").as_array();
        // Stopping at i + 1 < size keeps argv[i + 1] in range and also copes with an empty list. A
        // flag that stands last has no value and counts as absent.
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i].is_string() && argv[i].get_string() == flag) return std::string(argv[i + 1].as_string());
        }
        // A marker rather than an empty string, so that a flag left out can be told from a flag
        // passed with an empty value.
        return "<absent>";
    }
    bool has_flag(std::string_view flag) const {
        // The recorded call is held in a name because the loop walks a reference into it.
        const auto call = core.last_call();
        for (const auto& a : call.at("argv").as_array()) {
            if (a.is_string() && a.get_string() == flag) return true;
        }
        return false;
    }
};

// The sanitized id becomes part of a file name and of a usage task id, so the expected strings are
// exact.
TEST(RequestNames, SanitizeTheCallersId) {
    struct Case {
        std::string given;
        std::string expected;
    };
    // In the first case the Chinese text leaves nothing behind, the space and the slash become
    // underscores, and the underscore at the front is trimmed, giving 42_a_b. With no usable
    // character left, the name is request- and the first 16 hex digits of the hash of the given
    // id, so different ids still get different names. Long ids are cut to 80 characters.
    const Case cases[] = {
        {"剪辑 42/a_b", "42_a_b"},
        {"剪辑", "request-" + sha256_hex("剪辑").substr(0, 16)},
        {std::string(200, 'a'), std::string(80, 'a')},
        {"__x-y__", "x-y"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_request_id(c.given), c.expected) << c.given;
}

// Follows one request through to the plan file, the engine's arguments and the reply.
TEST(HotTemplateGeneration, WritesThePlanFileRunsTheEngineAndAnswers) {
    Fixture f;
    // The values carry the things the generator has to tidy: spaces around template_dir and around
    // the plan text, an old template_slug inside the plan, a space in the id, and the placeholder
    // sentence as the draft folder.
    const std::string request = R"({"template_dir":" /lib/t1 ","template_config_file":"/lib/t1/config.json",
        "template_name":"爆款","generation_plan_json":" {\"z\":1,\"template_slug\":\"old\"} ",
        "request_id":"job 7","draft_output_dir":")" + std::string(kDraftDirPlaceholder) + R"("})";
    auto reply = generate_hot_template_from_request(f.env, f.context, request);
    ASSERT_TRUE(reply) << reply.error();
    // The caller gets its id back as sent, while the file name below uses the sanitized form,
    // job_7.
    EXPECT_EQ(reply->at("request_id"), "job 7");
    EXPECT_EQ(reply->at("draft").at("draft_dir"), "/x/d");
    // The exact count makes a new reply key fail here until the test is updated.
    EXPECT_EQ(reply->size(), 3u);
    const fs::path plan = ai_editing_requests_dir() / "job_7.generation_plan.json";
    // Compared byte by byte: compact JSON with sorted keys and one newline at the end. The plan's
    // own z survives, template_slug changes from old to the request's template_name, and
    // template_dir is stored without its spaces.
    EXPECT_EQ(read_text_file(plan),
              R"({"base_draft_dir":"/kit/TarvoDrafts","mode":"hot_template","template_config_file":"/lib/t1/config.json",)"
              R"("template_dir":"/lib/t1","template_slug":"爆款","z":1})"
              "\n");
    EXPECT_EQ(f.argument("--plan"), plan.string());
    // The template folder doubles as the resource root, again in its trimmed form.
    EXPECT_EQ(f.argument("--resource-root"), "/lib/t1");
    // The placeholder sentence stands for "not set": the context's folder is used.
    EXPECT_EQ(f.argument("--draft-output-dir"), f.drafts.string());
    // The hot-template run passes the legacy switch itself, since nothing in the request asks for
    // it, and leaves overwriting off.
    EXPECT_TRUE(f.has_flag("--legacy-plan"));
    EXPECT_FALSE(f.has_flag("--overwrite"));
}

// Every refusal must come before the first write, so that a bad request leaves no file behind.
TEST(HotTemplateGeneration, RefusesBadRequestsBeforeWritingAnything) {
    Fixture f;
    struct Case {
        std::string request;
        bool enabled;
        const char* error;
    };
    // The blank config case also lacks a plan, yet the config is what gets reported, so the config
    // check comes first. Blank text counts as missing. A plan given as text must parse to an
    // object, so "[1]" is refused although it is valid JSON. The last case is complete and fails
    // only because editing is switched off.
    const Case cases[] = {
        {"{", true, "解析 Agent JSON 失败："},
        {R"({"template_config_file":"c","generation_plan_json":"{}"})", true, "缺少 template_dir。"},
        {R"({"template_dir":"t","template_config_file":"  "})", true, "缺少 template_config_file。"},
        {R"({"template_dir":"t","template_config_file":"c"})", true, "缺少 generation_plan_json 或 generation_plan。"},
        {R"({"template_dir":"t","template_config_file":"c","generation_plan_json":"[1]"})", true,
         "generation_plan_json 必须是 JSON object。"},
        {R"({"template_dir":"t","template_config_file":"c","generation_plan":{}})", false, "请先在青禾 Tarvo 设置页开启 AI 剪辑。"},
    };
    for (const auto& c : cases) {
        f.context.value.ai_editing_enabled = c.enabled;
        auto reply = generate_hot_template_from_request(f.env, f.context, c.request);
        ASSERT_FALSE(reply) << c.request;
        // Only the start is compared, because the parser's own message follows the first error's
        // prefix.
        EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
    // The whole folder must be absent, not just the files, so the generator may create it only
    // once all checks have passed.
    EXPECT_FALSE(fs::exists(ai_editing_requests_dir()));
    f.context.value.ai_editing_enabled = true;
    // A folder of spaces counts as not set. The request names none either, so nothing is left to
    // fall back on.
    f.context.value.draft_output_dir = "  ";
    EXPECT_EQ(generate_hot_template_from_request(f.env, f.context,
                                                 R"({"template_dir":"t","template_config_file":"c","generation_plan":{}})")
                  .error(),
              "请先在青禾 Tarvo 设置页填写剪映草稿目录。");
}

// Unlike the hot-template run, this command must not parse and rewrite the plan on its way to
// disk.
TEST(DraftEngineCommand, KeepsTheCallersTextAndPassesItsSwitches) {
    Fixture f;
    // The leading spaces and the b before a would both be lost if the plan were serialized again.
    const std::string plan = "  {\"b\": 1, \"a\": 2}";
    // Paths may arrive wrapped in spaces and quotes, which are taken off. A resource root made
    // only of an empty pair of quotes unwraps to nothing, so its flag is left out instead of being
    // passed empty.
    auto result = generate_draft_with_new_engine(
        f.env, {.generation_plan_json = plan, .draft_output_dir = " \"" + f.drafts.string() + "\" ",
                .resource_root = std::string(" \"\" "), .template_manifest = std::string("/m.json"),
                .legacy_plan = true, .overwrite = true});
    ASSERT_TRUE(result) << result.error();
    // The name holds the first 24 hex digits of the hash of the untouched text. Two plans that
    // differ only in spacing therefore get different files, and the same text gets the same file
    // again.
    const fs::path file = ai_editing_requests_dir() / ("draft-engine-" + sha256_hex(plan).substr(0, 24) + ".json");
    EXPECT_EQ(read_text_file(file), plan + "\n");
    EXPECT_EQ(f.argument("--resource-root"), "<absent>");
    EXPECT_EQ(f.argument("--template-manifest"), "/m.json");
    EXPECT_EQ(f.argument("--draft-output-dir"), f.drafts.string());
    EXPECT_TRUE(f.has_flag("--legacy-plan") && f.has_flag("--overwrite"));

    // A path that exists but is a plain file is refused with the same message as a missing folder.
    const fs::path not_a_folder = f.drafts / "file";
    testing::write_text_file(not_a_folder, "x");
    EXPECT_EQ(generate_draft_with_new_engine(f.env, {.generation_plan_json = "{}", .draft_output_dir = not_a_folder.string()})
                  .error(),
              "剪映草稿目录不存在：" + display_path(not_a_folder));
    EXPECT_EQ(generate_draft_with_new_engine(f.env, {.generation_plan_json = "[]", .draft_output_dir = f.drafts.string()})
                  .error(),
              "generation_plan_json 必须是 JSON object。");

    // A failing engine keeps the request file and answers its message.
    f.core.answer(R"({"ok":false,"message":"素材缺失"})", "detail");
    // The second argument given to answer follows the engine's message on a line of its own.
    EXPECT_EQ(generate_draft_with_new_engine(f.env, {.generation_plan_json = "{}", .draft_output_dir = f.drafts.string()})
                  .error(),
              "素材缺失\ndetail");
}

// Must name the same file that open_sucai_db() opens, because the usage test puts a folder in its
// place to make recording fail.
std::filesystem::path root_db_file() { return app_data_dir() / "sucai" / "tarvo-sucai.db"; }

// One library material, and the rows usage recording wrote: task|slot|material|draft.
void add_library_material() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would go
    // on without its material.
    auto db = sucai::open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    // The plans below select this material by its id, m1.
    ASSERT_TRUE(db->exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', "
                         "'/l', 1, 1); INSERT INTO materials (id, library_id, path, created_at, updated_at) VALUES "
                         "('m1', 'lib_001', '/l/a.mp4', 1, 1);"));
}
// Rows come back in insertion order, so an expected string can list an earlier run's row before a
// later one's. The function returns a value, which rules out ASSERT macros and leaves EXPECT.
std::string usage_rows() {
    auto db = sucai::open_sucai_db();
    EXPECT_TRUE(db) << db.error();
    auto stmt = db->prepare("SELECT task_id, slot_id, material_id, draft_path FROM material_usage_events ORDER BY id");
    EXPECT_TRUE(stmt);
    std::string out;
    while (stmt && *stmt->step() == sqlite::Step::row) {
        out += stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) + "|" +
               stmt->column_text(3) + "\n";
    }
    return out;
}

// Goes through both entry points and then breaks the database. The rows pile up across the runs,
// so the second comparison still contains the first run's row.
TEST(GenerationUsage, EveryDraftRecordsTheLibraryMaterialsItUsed) {
    Fixture f;
    add_library_material();
    // Both items select m1, but the one with source upload is not counted as library material.
    // That is why each run records one row, for slot s1, and none for s2.
    const std::string plan = R"({"material_plan":{"items":[{"selected_material_id":"m1","slot_id":"s1"},
        {"source":"upload","selected_material_id":"m1","slot_id":"s2"}]}})";
    // The plan travels as text inside the request, so serializing the request escapes its quotes.
    json::Object request{{"template_dir", "/lib/t1"}, {"template_config_file", "/lib/t1/c.json"},
                         {"generation_plan_json", plan}, {"request_id", "job 8"}};
    auto reply = generate_hot_template_from_request(f.env, f.context, json::write_compact(json::Value(request)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("draft").at("material_usage_recorded").as_int64(), 1);
    // The task is stored under the sanitized id, job_8, although the request said "job 8".
    EXPECT_EQ(usage_rows(), "job_8|s1|m1|/x/d\n");

    // The new engine's task is named by the plan text; without draft_dir the draft's name is joined.
    f.core.answer(R"({"ok":true,"draft_name":" 片 "})");
    auto result = generate_draft_with_new_engine(
        f.env, {.generation_plan_json = plan, .draft_output_dir = " \"" + f.drafts.string() + "\" "});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("material_usage_recorded").as_int64(), 1);
    // The draft name is trimmed before it is joined to the draft folder, and the folder itself has
    // lost its quotes and spaces.
    EXPECT_EQ(usage_rows(), "job_8|s1|m1|/x/d\n" + hashed_request_name("draft-engine-", plan) + "|s1|m1|" +
                                display_path(f.drafts / "片") + "\n");

    // A generation never fails for its usage records.
    const fs::path db_file = root_db_file();
    // A folder at the database path makes opening fail. The run must still succeed and say so
    // through material_usage_warning.
    fs::remove(db_file);
    fs::create_directories(db_file);
    auto unrecorded = generate_draft_with_new_engine(f.env, {.generation_plan_json = plan, .draft_output_dir = f.drafts.string()});
    ASSERT_TRUE(unrecorded) << unrecorded.error();
    EXPECT_TRUE(unrecorded->as_object().contains("material_usage_warning"));
}

// The designer takes its design from a file or inline, adds what the design lacks, and hands a new
// file to the runner.
TEST(TemplateDesigner, CompletesTheDesignAndRunsTheTemplateRunner) {
    Fixture f;
    const fs::path task = testing::make_temp_dir("task");
    // The design brings its own draft_name so that the clash with the request's value can be
    // checked.
    testing::write_text_file(task / "layout_design.json", R"({"scenes":[],"draft_name":"own"})");
    // The path sits between escaped quotes with spaces around them, as a pasted path might.
    const std::string request = R"({"layout_design_file":"  \")" + (task / "layout_design.json").string() +
                                R"(\" ","draft_name":"req","audio_path":"/a.mp3","request_id":"d1"})";
    auto reply = generate_template_designer_draft(f.env, f.context, request);
    ASSERT_TRUE(reply) << reply.error();
    const fs::path written = ai_editing_requests_dir() / "d1.layout_design.json";
    const auto design = parse_json(read_text_file(written));
    // The design's own draft_name beats the request's "req", while audio_path, which the design
    // lacks, is taken from the request. task_dir is the folder of the source file with links
    // resolved, so the expected value goes through canonical too. Comparing parsed values leaves
    // key order out of it.
    EXPECT_EQ(design, parse_json(R"({"scenes":[],"draft_name":"own","audio_path":"/a.mp3","task_dir":")" +
                                 display_path(fs::canonical(task)) + R"("})"));
    // This file is indented by two spaces and its keys are sorted, which puts audio_path first.
    EXPECT_TRUE(read_text_file(written).starts_with("{\n  \"audio_path\": \"/a.mp3\",\n"));
    // The reply names the source as the caller wrote it: the outer spaces are gone but the quotes
    // remain.
    EXPECT_EQ(reply->at("source_layout_design_file").as_string(), "\"" + (task / "layout_design.json").string() + "\"");
    EXPECT_EQ(reply->at("layout_design_file").as_string(), display_path(written));
    EXPECT_EQ(f.core.last_call().at("module"), "tarvo_core.runner");
    EXPECT_EQ(f.argument("--mode"), "template_designer");
    EXPECT_EQ(f.argument("--template-config"), written.string());
    // The runner's template folder is the requests folder, where the completed design was just
    // written, not the task folder it came from.
    EXPECT_EQ(f.argument("--template-dir"), ai_editing_requests_dir().string());

    struct Case {
        std::string request;
        std::string error;
    };
    // A number in layout_design_file counts as missing, and the layout_design_path beside it does
    // not help. An inline design may be an object or text, but the text must hold an object. The
    // folder message uses a plain colon and a space here, unlike the draft engine's.
    const Case cases[] = {
        {R"({"layout_design_file":3,"layout_design_path":"/x"})", "缺少 layout_design_file 或 layout_design。"},
        {R"({"layout_design":"[1]"})", "layout_design.json 必须是 JSON object。"},
        {R"({"layout_design":1})", "layout_design 必须是 JSON object 或 JSON 字符串。"},
        {R"({"layout_design":{},"draft_output_dir":"/no/such/folder"})", "剪映草稿目录不存在: /no/such/folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(generate_template_designer_draft(f.env, f.context, c.request).error(), c.error);

    // Without an id the raw text names the file, so key order matters.
    ASSERT_TRUE(generate_template_designer_draft(f.env, f.context, R"({"layout_design":{}})"));
    EXPECT_TRUE(fs::exists(ai_editing_requests_dir() /
                           (hashed_request_name("template-designer-", R"({"layout_design":{}})") + ".layout_design.json")));
    EXPECT_FALSE(reply->at("source_layout_design_file").is_null());
}

// Checks which generator is reached, not what it produces.
TEST(RequestRouting, ChoosesTheGeneratorByMode) {
    Fixture f;
    int video_calls = 0;
    // The stub counts its calls by reference and answers without layout_design_file.
    const VideoTemplateGenerator video = [&](agent_context::SharedRuntimeContext&, const json::Value&) -> Result<json::Object> {
        ++video_calls;
        return json::Object{{"ok", true}, {"video", true}};
    };
    // The fields come without braces so that they can be joined into several requests. They are
    // just enough for a hot-template run to succeed.
    const std::string hot_fields = R"("template_dir":"t","template_config_file":"c","generation_plan":{})";
    struct Case {
        std::string request;
        const char* outcome;  // "video", "hot", "designer" or an error
    };
    // The mode is trimmed but its letter case counts, and hyphens work like underscores. A mode
    // that is present but null still shuts out template_type: in the third case video_template is
    // ignored, and with no analysis_file the request goes to hot. The fourth case is the reverse,
    // where analysis_file sends it to video in spite of hot_template.
    const Case cases[] = {
        {R"({"mode":" hot_template ",)" + hot_fields + "}", "hot"},
        {R"({"mode":"Hot_Template"})", "不支持的 AI 剪辑模式：Hot_Template"},
        {R"({"mode":null,"template_type":"video_template",)" + hot_fields + "}", "hot"},
        {R"({"mode":null,"template_type":"hot_template","analysis_file":1})", "video"},
        {R"({"template_type":"video-template"})", "video"},
        {R"({"mode":"template-designer","layout_design":{}})", "designer"},
        {"{" + hot_fields + "}", "hot"},
    };
    for (const auto& c : cases) {
        const int before = video_calls;
        auto reply = route_agent_template_request(f.env, f.context, parse_json(c.request), video);
        const std::string outcome(c.outcome);
        if (outcome == "video") {
            EXPECT_EQ(video_calls, before + 1) << c.request;
        } else if (outcome == "hot" || outcome == "designer") {
            ASSERT_TRUE(reply) << c.request << ": " << reply.error();
            // Only the designer's reply carries layout_design_file, which is how the two real
            // generators are told apart.
            EXPECT_EQ(reply->contains("layout_design_file"), outcome == "designer") << c.request;
        } else {
            // Any other outcome text is read as the exact error expected.
            EXPECT_EQ(reply.error(), outcome) << c.request;
        }
    }
}

}  // namespace
}  // namespace tarvo::generation
