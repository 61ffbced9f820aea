/*
 * Runs the storage move against a temporary data root and real files, mostly through the command
 * harness, and checks files, rows and replies afterwards. The SucaiMove fixture makes libraries
 * and starts moves, and material_paths() shows where the materials point before and after. The
 * kill test uses a forked child instead, because the process that copies has to die.
 */
#include "sucai/move.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <map>

#include "platform/process.h"
#include "sucai/fixtures_test.h"
#include "sucai/library.h"
#include "sucai/status.h"
#include "sucai/storage.h"
#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

class SucaiMove : public ::testing::Test {
protected:
    // The fault is global to the process, so one left set would make copies in later tests fail.
    void TearDown() override { detail::clear_sucai_copy_fault(); }

    // Returns the new library's id, or an empty text after a recorded failure, so the test goes on
    // to its own checks.
    std::string create(const std::string& name) {
        auto out = harness_.invoke("create_sucai_library", json::Object{{"name", name}});
        EXPECT_TRUE(out.ok) << out.text;
        return out.ok ? std::string(out.value().at("library_id").as_string()) : std::string();
    }
    testing::InvokeOutcome move(const std::string& dir) {
        return harness_.invoke("update_sucai_storage_dir", json::Object{{"newBaseDir", dir}});
    }
    // Displayed path of every material, by id.
    static std::map<std::string, std::string> material_paths() {
        std::map<std::string, std::string> out;
        auto status = get_sucai_db_status();
        EXPECT_TRUE(status) << status.error();
        if (!status) return out;
        for (const auto& m : status->at("materials").as_array()) {
            out[std::string(m.at("id").as_string())] = std::string(m.at("path").as_string());
        }
        return out;
    }

    // Must stay the first member: it is set up before the harness, and base_ below is built from
    // it.
    TempDataRoot root_;
    testing::CommandHarness harness_ = test::sucai_harness();
    fs::path base_ = root_.data_root() / "sucai" / "libraries";
};

// One move with the cases side by side: the three ways a material can name its file, a link, a
// library from outside the base with a name already taken, and a library whose folder is gone.
TEST_F(SucaiMove, LibrariesAreCopiedAndEveryPathFollows) {
    const std::string travel = create("旅行");
    testing::write_text_file(base_ / "旅行" / "clips" / "a.mp4", "A");
    testing::write_text_file(base_ / "旅行" / "clips" / "b.mp4", "B");
    testing::write_text_file(base_ / "旅行" / "c.jpg", "C");
    fs::create_symlink(base_ / "旅行" / "c.jpg", base_ / "旅行" / "link.jpg");
    const fs::path user_files = testing::make_temp_dir("user");
    testing::write_text_file(user_files / "outside.mp4", "O");
    // The absolute path is wrong on purpose, so the row can only come out right through its
    // relative path.
    test::insert_material({"m-rel", travel, "/stale/a.mp4", "clips/a.mp4", "a.mp4"});
    // Has no relative path; the move has to derive "clips/b.mp4" from the old root.
    test::insert_material({"m-abs", travel, (base_ / "旅行" / "clips" / "b.mp4").string(), "", "b.mp4"});
    test::insert_material({"m-out", travel, (user_files / "outside.mp4").string(), "", "outside.mp4"});

    // A folder of the user's registered as a library, with the same last name
    // as a library of the base: it becomes «旅行-2».
    const fs::path own = testing::make_temp_dir("own") / "旅行";
    testing::write_text_file(own / "d.mp4", "D");
    ASSERT_TRUE(harness_.invoke("upsert_sucai_library", json::Object{{"name", "mine"}, {"rootPath", own.string()}}).ok);
    const std::string gone = create("gone");
    // The row stays while the folder goes, which leads to the single warning expected below.
    fs::remove_all(base_ / "gone");

    const fs::path target = testing::make_temp_dir("new-base") / "media";
    // The blanks and quotes around the path have to be stripped, as the comparisons with `target`
    // show.
    auto out = move(" \"" + target.string() + "\" ");
    ASSERT_TRUE(out.ok) << out.text;
    const auto reply = out.value();
    // Three roots changed: the two named 旅行 and "gone", which had no files to copy.
    EXPECT_EQ(reply.at("moved").as_int64(), 3);
    ASSERT_EQ(reply.at("warnings").as_array().size(), 1u) << out.text;
    EXPECT_EQ(reply.at("warnings").as_array()[0].as_string(),
              "素材库目录不存在，已仅同步数据库路径：" + (base_ / "gone").string());
    EXPECT_EQ(reply.at("storage").at("library_base_dir").as_string(), target.string());
    EXPECT_EQ(resolve_sucai_library_base_dir(), target);
    EXPECT_EQ(harness_.app().allowed_dirs().back(), target);

    EXPECT_EQ(testing::read_text_file(target / "旅行" / "clips" / "a.mp4"), "A");
    EXPECT_EQ(testing::read_text_file(target / "旅行-2" / "d.mp4"), "D");
    EXPECT_TRUE(fs::is_directory(target / "gone"));
    // symlink_status looks at the link itself; a plain exists() would also say no for a copied
    // link that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "旅行" / "link.jpg")));
    // The move is a copy: the old folders keep their files.
    EXPECT_EQ(testing::read_text_file(base_ / "旅行" / "clips" / "a.mp4"), "A");
    EXPECT_EQ(testing::read_text_file(own / "d.mp4"), "D");

    const auto status = reply.at("status");
    EXPECT_EQ(test::library_of(status, travel).at("root_path").as_string(), (target / "旅行").string());
    EXPECT_EQ(test::library_of(status, "lib_002").at("root_path").as_string(), (target / "旅行-2").string());
    EXPECT_EQ(test::library_of(status, gone).at("root_path").as_string(), (target / "gone").string());
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT id, path, relative_path FROM materials ORDER BY id;"),
              "m-abs|" + (target / "旅行/clips/b.mp4").string() + "|clips/b.mp4\n" +
                  // outside the library: never copied, so it keeps its own file
                  "m-out|" + (user_files / "outside.mp4").string() + "|\n" +
                  "m-rel|" + (target / "旅行/clips/a.mp4").string() + "|clips/a.mp4\n");
    // Whatever branch rewrote a row, its path has to lead to a real file.
    for (const auto& [id, path] : material_paths()) EXPECT_TRUE(fs::is_regular_file(path)) << id << " " << path;
}

// A thumbnail made before the move has to be found for the copied picture without a new job.
TEST_F(SucaiMove, ThumbnailsStillShowAfterAMove) {
    const std::string id = create("图库");
    const fs::path picture = base_ / "图库" / "p.png";
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1",
                 picture.string()};
    make.timeout = std::chrono::seconds(60);
    auto made = platform::run_process(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    // These bits are 0640, unlike the 0644 that the copy passes along, so equal permissions below
    // show that the source's own were taken over.
    fs::permissions(picture, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    test::insert_material({"m1", id, picture.string(), "p.png", "p.png", "completed"});
    test::exec_sql("UPDATE materials SET type = 'image' WHERE id = 'm1';");
    ASSERT_TRUE(harness_.invoke("start_sucai_thumbnails", json::Object{{"libraryId", id}}).ok);
    // Waits for the job to end, so the thumbnail exists before the picture is moved.
    EXPECT_EQ(test::wait_for_thumbnail_job(harness_).at("generated").to_number<std::uint64_t>(), 1u);

    const fs::path target = testing::make_temp_dir("new-base") / "media";
    auto out = move(target.string());
    ASSERT_TRUE(out.ok) << out.text;
    // The copy keeps the file's times and permission bits, so the thumbnail
    // made of the old file still belongs to the new one.
    const fs::path copied = target / "图库" / "p.png";
    EXPECT_EQ(fs::last_write_time(copied), fs::last_write_time(picture));
    EXPECT_EQ(fs::status(copied).permissions(), fs::status(picture).permissions());
    auto thumbs = harness_.invoke("get_sucai_thumbnails", json::Object{{"materialIds", json::Array{"m1"}}});
    ASSERT_TRUE(thumbs.ok) << thumbs.text;
    EXPECT_EQ(thumbs.value().at("missing_count").as_int64(), 0) << thumbs.text;
}

// Covers both ways to keep an old file: "m-bad" is found through its relative path, and in the
// second move through its absolute one.
TEST_F(SucaiMove, AFailedCopyKeepsTheMaterialOnItsOldFile) {
    const std::string id = create("lib");
    testing::write_text_file(base_ / "lib" / "ok.mp4", "ok");
    testing::write_text_file(base_ / "lib" / "sub" / "bad.mp4", "bad");
    testing::write_text_file(base_ / "lib" / "bad2.mp4", "bad2");
    test::insert_material({"m-ok", id, "/x", "ok.mp4", "ok.mp4"});
    test::insert_material({"m-bad", id, "/x", "sub/bad.mp4", "bad.mp4"});
    test::insert_material({"m-bad2", id, (base_ / "lib" / "bad2.mp4").string(), "", "bad2.mp4"});
    // Taken before the move, because "m-bad" is stored with the path "/x" and its real place comes
    // from root and relative path.
    const auto before = material_paths();
    // The whole name is compared, so "bad2.mp4" is still copied in this first move.
    detail::set_sucai_copy_fault("bad.mp4", "磁盘已满");

    const fs::path target = testing::make_temp_dir("target");
    auto out = move(target.string());
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("warnings").as_array()[0].as_string(),
              "复制素材文件失败，已跳过：" + (base_ / "lib" / "sub" / "bad.mp4").string() + "，磁盘已满");
    EXPECT_FALSE(fs::exists(target / "lib" / "sub" / "bad.mp4"));
    const auto after = material_paths();
    EXPECT_EQ(after.at("m-ok"), (target / "lib" / "ok.mp4").string());
    EXPECT_EQ(after.at("m-bad"), before.at("m-bad"));
    EXPECT_EQ(testing::read_text_file(after.at("m-bad")), "bad");
    // This copy succeeded, so the material got a new path although it had no relative one.
    EXPECT_EQ(after.at("m-bad2"), (target / "lib" / "bad2.mp4").string());

    // Every later move keeps it too, from wherever it lives.
    detail::set_sucai_copy_fault("bad2.mp4", "磁盘已满");
    const fs::path again = testing::make_temp_dir("again");
    ASSERT_TRUE(move(again.string()).ok);
    const auto last = material_paths();
    EXPECT_EQ(last.at("m-ok"), (again / "lib" / "ok.mp4").string());
    // After the first move this row has a blank relative path and lies outside the library's new
    // root, so just "bad.mp4" is looked up, is not among the copies, and the path stays.
    EXPECT_EQ(last.at("m-bad"), before.at("m-bad"));
    // The new fault replaced the first one; this file now stays in the base of the first move.
    EXPECT_EQ(last.at("m-bad2"), (target / "lib" / "bad2.mp4").string());
    for (const auto& [m, path] : last) EXPECT_TRUE(fs::is_regular_file(path)) << m << " " << path;
}

// A move killed during its copy leaves a half copy in the folder the user
// chose: the retry (and the next start) takes it back, and the move goes
// through into the same folder.
TEST(SucaiMoveKilled, TheRetryTakesTheHalfCopyBackAndMovesIntoTheSameFolder) {
    // Uses no fixture, so that the harness is made only after the fork.
    TempDataRoot root;
    auto created = create_sucai_library("旅行");
    ASSERT_TRUE(created) << created.error();
    const fs::path folder(std::string(created->at("root_path").as_string()));
    testing::write_text_file(folder / "a.mp4", "A");
    testing::write_text_file(folder / "z.mp4", "Z");
    test::insert_material({"m-a", "lib_001", "", "a.mp4", "a.mp4"});
    const fs::path target = testing::make_temp_dir("target") / "new";
    fs::create_directories(target);

    // The child has a pid of its own, and the journal it leaves carries that pid in its name.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child alone, so the retry in the parent copies "z.mp4" normally. Files go in
        // name order, which puts "a.mp4" in the target before the kill.
        detail::set_sucai_copy_kill("z.mp4");
        testing::FakeApp app;
        (void)update_sucai_storage_dir(app, target.string());
        ::_exit(0);
    }
    int status = 0;
    // Waiting also reaps the child; until then its pid would still be taken when the retry asks
    // whether the journal's writer runs.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // SIGKILL runs no destructors, so the half copy and the journal are both still there for the
    // retry.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(fs::exists(target / "旅行" / "a.mp4")) << "the kill came during the copy";

    auto harness = test::sucai_harness();
    const auto moved = harness.invoke("update_sucai_storage_dir", json::Object{{"newBaseDir", target.string()}});
    // Had the half copy stayed, the target would not be empty and the move would be refused.
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(testing::read_text_file(target / "旅行" / "z.mp4"), "Z");
    EXPECT_FALSE(fs::exists(target / "旅行-2"));
    // The journal goes along with the folders it lists.
    EXPECT_FALSE(fs::exists(sucai_root_dir() / ("storage-move-" + std::to_string(child) + ".json")));
}

// Each refused folder has to give its exact message and leave the setting and the libraries alone.
TEST_F(SucaiMove, Refusals) {
    create("lib");
    const fs::path busy = testing::make_temp_dir("busy");
    // A hidden file alone is enough to make the folder count as not empty.
    testing::write_text_file(busy / ".hidden", "x");
    const fs::path holder = testing::make_temp_dir("holder");
    ASSERT_TRUE(harness_.invoke("upsert_sucai_library",
                                json::Object{{"name", "h"}, {"rootPath", (holder / "new").string()}}).ok);
    testing::write_text_file(root_.data_root() / "a-file", "x");
    // The spelling in capitals must be taken for the current base, so paths that differ only in
    // case are expected to compare equal. The last two cases lie at and below a library registered
    // outside the base.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  ", "保存目录不能为空。"},
        {"relative/dir", "请填写完整的保存目录路径。"},
        {base_.string(), "新的保存目录不能和当前保存目录相同。"},
        {base_.parent_path().string() + "/LIBRARIES", "新的保存目录不能和当前保存目录相同。"},
        {(base_ / "lib" / "inner").string(), "新的保存目录不能和当前保存目录互相包含，请选择一个空的独立目录。"},
        {base_.parent_path().string(), "新的保存目录不能和当前保存目录互相包含，请选择一个空的独立目录。"},
        {busy.string(), "请选择一个空目录作为素材库保存位置，避免与已有素材冲突。"},
        {(holder / "new").string(), "新的保存目录不能和已有素材库目录互相包含，请选择一个空的独立目录。"},
        {holder.string() + "/new/deeper", "新的保存目录不能和已有素材库目录互相包含，请选择一个空的独立目录。"},
    };
    for (const auto& [dir, error] : cases) {
        auto out = move(dir);
        EXPECT_FALSE(out.ok) << dir;
        EXPECT_EQ(out.text, error) << dir;
    }
    // A folder cannot be made below a regular file. Only the start of the message is compared, as
    // the system's own error text follows it.
    auto out = move((root_.data_root() / "a-file" / "x").string());
    EXPECT_EQ(out.text.rfind("创建素材库保存目录失败：", 0), 0u) << out.text;
    // Nothing moved: no storage.json, the libraries where they were.
    EXPECT_FALSE(fs::exists(sucai_storage_config_path()));
    EXPECT_EQ(resolve_sucai_library_base_dir(), base_);
    EXPECT_TRUE(fs::is_directory(base_ / "lib"));
}

// The target does not exist beforehand: the move has to make it, save it as the base and leave it
// empty.
TEST_F(SucaiMove, WithoutLibrariesOnlyTheSettingChanges) {
    const fs::path target = testing::make_temp_dir("empty") / "base";
    auto out = move(target.string());
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("moved").as_int64(), 0);
    EXPECT_TRUE(out.value().at("warnings").as_array().empty());
    EXPECT_EQ(resolve_sucai_library_base_dir(), target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));  // the probe file is gone
    // New libraries now go to the new base.
    create("after");
    // Shows that the saved setting is what new libraries are made under.
    EXPECT_TRUE(fs::is_directory(target / "after"));
}

}  // namespace
}  // namespace tarvo::sucai
