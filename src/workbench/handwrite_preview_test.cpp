/*
 * Runs the three handwrite preview routes as plain function calls against a task folder on disk,
 * with no server in between. The HandwriteTask fixture registers a folder named motion, which the
 * tests then reach as task_id=motion or by its path. One test covers the scene listing, one the
 * file name check with the picture lookup, and one the save. Refusals are mostly kept in tables
 * that pair a request with its status and error text.
 */
#include "workbench/handwrite_preview.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "workbench/registry.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Members are set up in the order they are declared, so root exists when the index path is worked
// out, and dir is known when the constructor creates and registers it. The folder's last part,
// motion, is the task id used below.
struct HandwriteTask {
    tarvo::testing::TempDataRoot root;
    fs::path index = workbench_task_index_path();
    fs::path dir = make_temp_dir("hw") / "motion";
    HandwriteTask() {
        fs::create_directories(dir);
        const auto opened = open_workbench_task(R"({"task_dir": )" + json::write_compact(json::Value(dir.string())) + "}",
                                                "http://127.0.0.1:17651", index);
        // gtest's fatal ASSERT macros cannot be used in a constructor, so a failed open is
        // recorded here and the test runs on.
        EXPECT_EQ(opened.status, 200) << json::write_compact(opened.body);
    }
};

TEST(HandwritePreview, ListsScenesWithAValidAnnotationInByteOrder) {
    HandwriteTask t;
    // An upper-case suffix counts, and the reply gives the name as it is spelled on disk.
    write_text_file(t.dir / "scene1.PNG", "p");
    write_text_file(t.dir / "scene1.annotation.json", R"({"strokes": [1]})");
    write_text_file(t.dir / "scene10.jpeg", "p");
    // An array is valid JSON, so this scene is listed although a save would refuse such a config.
    write_text_file(t.dir / "scene10.annotation.json", "[]");
    write_text_file(t.dir / "scene2.jpg", "p");
    // Does not parse, so scene2 drops out of the list without failing the request.
    write_text_file(t.dir / "scene2.annotation.json", "{not json");
    write_text_file(t.dir / "lonely.png", "p");
    // A complete pair one level down, which the listing must not reach.
    write_text_file(t.dir / "sub" / "deep.png", "p");
    write_text_file(t.dir / "sub" / "deep.annotation.json", "{}");
    // An annotation that is a link out of the task folder is never read.
    const fs::path elsewhere = make_temp_dir("elsewhere") / "secret.json";
    write_text_file(elsewhere, R"({"secret": true})");
    write_text_file(t.dir / "scene3.png", "p");
    fs::create_symlink(elsewhere, t.dir / "scene3.annotation.json");
    // Pictures the file route would not serve are not offered: a link, a
    // folder, a name the route reads otherwise (trimmed).
    const fs::path picture = make_temp_dir("pictures") / "p.png";
    write_text_file(picture, "p");
    // Each stem gets a readable annotation, so it is the picture that keeps the scene out of the
    // list.
    for (const char* stem : {"scene4", "scene5", " scene6"}) {
        write_text_file(t.dir / (std::string(stem) + ".annotation.json"), "{}");
    }
    fs::create_symlink(picture, t.dir / "scene4.png");
    fs::create_directories(t.dir / "scene5.png");
    write_text_file(t.dir / " scene6.png", "p");
    const auto reply = list_handwrite_preview_scenes("task_id=motion", t.index);
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    // The reply names the resolved folder, so the expected text is built from the canonical path
    // too; a temporary folder reached through a link would differ otherwise.
    EXPECT_EQ(json::Value(reply.body),
              parse_json(R"({"ok": true, "scenes": [
                  {"annotation_name": "scene1.annotation.json", "config": {"strokes": [1]}, "image_name": "scene1.PNG", "name": "scene1"},
                  {"annotation_name": "scene10.annotation.json", "config": [], "image_name": "scene10.jpeg", "name": "scene10"}],
                  "task_dir": )" + json::write_compact(json::Value(fs::canonical(t.dir).string())) + R"(, "task_id": "motion"})"));

    // Looked up by folder, the task brings no id and the listing refuses it; the picture route in
    // the next test accepts such a task.
    const auto by_folder = list_handwrite_preview_scenes("task_dir=" + t.dir.string(), t.index);
    EXPECT_EQ(by_folder.status, 400);
    EXPECT_EQ(by_folder.body.at("error"), json::Value("task_id_required"));
    EXPECT_EQ(list_handwrite_preview_scenes("task_id=nobody", t.index).status, 404);
}

TEST(HandwritePreview, FileNamesAreOnePlainNameWithAnImageSuffix) {
    const std::initializer_list<std::string_view> images = {".png", ".jpg", ".jpeg"};
    EXPECT_EQ(validate_preview_file_name("  a.PNG ", images), std::optional<std::string>("a.PNG"));
    // "C:a.png" holds no separator and falls to the drive prefix rule; "\xff.png" has a good
    // suffix but is not UTF-8.
    for (std::string_view bad : {"sub\\a.png", "sub/a.png", "../a.png", "C:a.png", "a.gif", "", "  ", ".", "..", "\xff.png"}) {
        EXPECT_FALSE(validate_preview_file_name(bad, images)) << bad;
    }

    HandwriteTask t;
    write_text_file(t.dir / "a.png", "PNG!");
    // Has a picture's name but is no regular file, for the 404 case in the table.
    fs::create_directories(t.dir / "folder.png");
    // Each %20 becomes a space that the name check trims, so the lookup ends at a.png.
    auto located = locate_handwrite_preview_file("task_dir=" + t.dir.string() + "&name=%20a.png%20", t.index);
    ASSERT_TRUE(std::holds_alternative<fs::path>(located)) << "a folder-only task is accepted here";
    EXPECT_EQ(read_text_file(std::get<fs::path>(located)), "PNG!");

    struct Case {
        std::string query;
        std::uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"task_id=motion", 400, R"({"ok":false,"error":"invalid_file_name"})"},
        {"task_id=motion&name=..%2Fa.png", 400, R"({"ok":false,"error":"invalid_file_name"})"},
        // Cut at the NUL this names a.png, which exists.
        {"task_id=motion&name=a.png%00.png", 400, R"({"ok":false,"error":"invalid_file_name"})"},
        {"task_id=motion&name=gone.png", 404, R"({"ok":false,"error":"file_not_found"})"},
        {"task_id=motion&name=folder.png", 404, R"({"ok":false,"error":"file_not_found"})"},
        {"task_id=nobody&name=a.png", 404, R"({"error":"task_id_not_found","ok":false,"task_id":"nobody"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto refused = locate_handwrite_preview_file(c.query, t.index);
        ASSERT_TRUE(std::holds_alternative<PreviewFileRefusal>(refused));
        EXPECT_EQ(std::get<PreviewFileRefusal>(refused).status, c.status);
        // Compared as text, so key order counts: the route's own refusals put ok first, while the
        // one passed on from the registry starts with error.
        EXPECT_EQ(std::get<PreviewFileRefusal>(refused).body, c.body);
    }
}

TEST(HandwritePreview, SavesReplaceTheAnnotationWholeAndRefuseWhatIsNotOne) {
    HandwriteTask t;
    // Neither old member is in the new config, so either one left after the save would show a
    // merge.
    write_text_file(t.dir / "s.annotation.json", R"({"old": 1, "more": 2})");
    const std::string dir = json::write_compact(json::Value(t.dir.string()));
    // The annotation name starts with a space, which is trimmed before the path is built.
    const auto saved = save_handwrite_annotation(R"({"task_dir": )" + dir + R"(, "annotation_name": " s.annotation.json", "config": {"new": "写"}})", t.index);
    ASSERT_EQ(saved.status, 200) << json::write_compact(saved.body);
    // Two-space indent, a closing newline, and the character written as UTF-8 rather than as an
    // escape.
    EXPECT_EQ(read_text_file(t.dir / "s.annotation.json"), "{\n  \"new\": \"写\"\n}\n");
    EXPECT_EQ(saved.body.at("path"), json::Value((fs::canonical(t.dir) / "s.annotation.json").string()));

    struct Case {
        std::string body;
        std::uint16_t status;
        std::string error;
    };
    // The save checks JSON, task, name and config in that order, and each body is good up to the
    // step it tests. The unknown task has no annotation name at all and still gets 404.
    const std::vector<Case> cases = {
        {"{", 400, "请求 JSON 无效："},
        {R"({"task_id": "nobody"})", 404, "task_id_not_found"},
        {R"({"task_id": "motion", "annotation_name": "s.json", "config": {}})", 400, "invalid_annotation_name"},
        {R"({"task_id": "motion", "annotation_name": "../s.annotation.json", "config": {}})", 400, "invalid_annotation_name"},
        {R"({"task_id": "motion", "annotation_name": 5, "config": {}})", 400, "invalid_annotation_name"},
        {R"({"task_id": "motion", "annotation_name": "t.annotation.json", "config": []})", 400, "invalid_annotation_config"},
        {R"({"task_id": "motion", "annotation_name": "t.annotation.json", "config": "x"})", 400, "invalid_annotation_config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = save_handwrite_annotation(c.body, t.index);
        EXPECT_EQ(reply.status, c.status);
        // A prefix match, because the invalid JSON reply adds the parser's own message after the
        // fixed part.
        EXPECT_TRUE(std::string(reply.body.at("error").as_string()).starts_with(c.error)) << reply.body.at("error");
    }
    // Both bad configs named this file, so it would exist had a refusal come after the write.
    EXPECT_FALSE(fs::exists(t.dir / "t.annotation.json"));

    // A folder where the annotation goes: the writer's failure is a 500.
    fs::create_directories(t.dir / "u.annotation.json" / "x");
    // Name and config pass their checks, which leaves the write itself to fail.
    const auto failed = save_handwrite_annotation(R"({"task_id": "motion", "annotation_name": "u.annotation.json", "config": {}})", t.index);
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(std::string(failed.body.at("error").as_string()).starts_with("写入文件失败：")) << failed.body.at("error");
}

}  // namespace
}  // namespace tarvo::workbench
