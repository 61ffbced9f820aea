/*
 * Checks the drag and the reveal without a real desktop: two fake windows stand in for the host,
 * and the display variables are removed for the reveal. The drag test goes through success, the
 * refusals and a window that never answers, then starts once more to show that the flag was
 * released.
 */
#include "sucai/drag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "sucai/fixtures_test.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

// A desktop window whose drag ends at once with a fixed outcome.
class DroppingWindow final : public host::Window {
public:
    std::string label() const override { return "main"; }
    // Runs the callback before returning, so the outcome is already there when the caller starts
    // to wait. With call_back off, done is destroyed unused and the caller sees a broken promise.
    Status start_file_drag(const host::FileDragRequest& request, std::function<void(host::FileDragOutcome)> done) override {
        seen = request;
        if (call_back) done({true, -5, 40});
        return {};
    }
    host::FileDragRequest seen;
    bool call_back = true;
};

// Leaves start_file_drag to the base class, whose refusal for browser pages the test expects.
class PageWindow final : public host::Window {
public:
    std::string label() const override { return "main"; }
};

TEST(SucaiDrag, OffersTheCanonicalFileOfPicturesAndVideosOnly) {
    TempDataRoot root;
    const fs::path lib = root.data_root() / "lib";
    fs::create_directories(lib / "sub");
    std::ofstream(lib / "sub" / "v.mp4") << "v";
    // The root ends in "/./" and m1's path goes through "sub/../sub", so the expected
    // lib/sub/v.mp4 comes out only if the path was made canonical. m2 names the same existing
    // file, which leaves its audio type as the sole reason to refuse it.
    test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '" +
                   lib.string() +
                   "/./', 1, 1);"
                   "INSERT INTO materials (id, library_id, path, relative_path, type, created_at, updated_at) VALUES "
                   "('m1', 'lib_001', '', 'sub/../sub/v.mp4', 'video', 1, 1),"
                   "('m2', 'lib_001', '', 'sub/v.mp4', 'audio', 1, 1),"
                   "('m3', 'lib_001', '', 'gone.mp4', 'image', 1, 1);");
    auto window = std::make_shared<DroppingWindow>();
    auto dropped = start_sucai_material_drag(window, "m1");
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(json::write_compact(*dropped), R"({"cursor_x":-5,"cursor_y":40,"result":"dropped"})");
    EXPECT_EQ(window->seen.file, (lib / "sub" / "v.mp4").string());
    // No thumbnail was recorded for m1, and the drag is offered all the same.
    EXPECT_FALSE(window->seen.preview);

    // The last entry shows that the id is matched as it stands: " m1" with a leading blank is
    // unknown here, whereas the delete commands trim it.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"m2", "只能拖动素材库中的图片或视频。"},
        {"m3", "素材文件不存在或已移动，无法拖动。"},
        {" m1", "素材不存在，请刷新素材库。"},
    };
    for (const auto& [id, message] : refusals) {
        auto r = start_sucai_material_drag(window, id);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error(), message) << id;
        }
    }
    auto page = start_sucai_material_drag(std::make_shared<PageWindow>(), "m1");
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with("启动素材拖动失败：浏览器页面不能把文件拖到其他程序")) << page.error();
    // The window accepts the drag but drops the callback. The call must return with an error
    // instead of waiting forever.
    window->call_back = false;
    auto silent = start_sucai_material_drag(window, "m1");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "素材拖动已结束，未收到系统结果。");
    // Each way out released the flag: a new drag starts.
    window->call_back = true;
    EXPECT_TRUE(start_sucai_material_drag(window, "m1"));
}

// Without a display (the web host on a machine with no desktop) the reveal
// says it cannot open the folder rather than answering success.
TEST(SucaiReveal, WithoutADisplayItSaysItCannotOpenTheFolder) {
    TempDataRoot root;
    const fs::path lib = root.data_root() / "lib";
    testing::write_text_file(lib / "a.mp4", "v");
    test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '" +
                   lib.string() + "', 1, 1)");
    test::insert_material({"m1", "lib_001", "", "a.mp4", "a.mp4"});
    // The optional keeps a variable that was unset apart from one that was set but empty, so the
    // environment can be put back exactly.
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(name);
    }
    const auto out = reveal_sucai_material("m1");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests in the process would run without a display. Variables that were unset to begin with
    // stay so.
    for (const auto& s : saved) {
        if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    }
    ASSERT_FALSE(out);
    // The message names the folder of the file, not the file, and in canonical form, hence the
    // canonical lib on this side.
    EXPECT_EQ(out.error(), "当前客户端没有桌面，无法打开文件夹：" + fs::canonical(lib).string());
}

}  // namespace
}  // namespace tarvo::sucai
