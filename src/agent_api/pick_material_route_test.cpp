/*
 * Tests the route that opens the host's file dialog and answers with the chosen path. Each test
 * prepares a choice in a fake application, sends a POST straight into handle_local_api_request,
 * with no listener or socket, and checks the status and the JSON. That function runs the Host and
 * Origin checks before the router, so the same helper also shows that a refused page never reaches
 * the dialog. The fixture's port and the port in the Host headers must agree, or the requests are
 * answered 403.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "agent_api/local_api.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

// An application whose dialog gives a prepared choice and counts its openings.
class PickingApp : public testing::FakeApp {
public:
    std::optional<host::FilePickChoice> choice;  // nothing: the host refuses
    int opened = 0;
    std::optional<host::FilePickRequest> last;
    Result<host::FilePickChoice> pick_file(const host::FilePickRequest& request) override {
        // Counted before the choice is looked at, so a call the host refuses counts as an opening
        // too.
        ++opened;
        last = request;
        if (!choice) return host::App::pick_file(request);
        return *choice;
    }
};

struct Reply {
    int status;
    json::Value body;
};

Reply post(const LocalApiShared& shared, std::vector<http::Header> headers = {{"Host", "127.0.0.1:17651"}},
           std::string body = "") {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/ai-editing/workbench/api/pick-material-file";
    request.headers = std::move(headers);
    request.body = std::move(body);
    const auto wire = handle_local_api_request(shared, request);
    return {wire.status, parse_json(wire.body)};
}

class PickMaterialRoute : public ::testing::Test {
protected:
    void SetUp() override {
        shared_.app = app_;
        shared_.port = 17651;
        dir_ = testing::make_temp_dir("pick");
        testing::write_text_file(dir_ / "Shot.JPG", "jpg");
        testing::write_text_file(dir_ / "typed.txt", "x");
    }
    void choose_path(const fs::path& path) { app_->choice = host::FilePickChoice{.cancelled = false, .path = path.string()}; }

    testing::TempDataRoot root_;
    std::shared_ptr<PickingApp> app_ = std::make_shared<PickingApp>();
    // The job queue and the runtime context stay empty: this route uses just the application.
    LocalApiShared shared_;
    fs::path dir_;
};

TEST_F(PickMaterialRoute, AnswersTheChosenFileWhateverTheRequestCarries) {
    choose_path(dir_ / "Shot.JPG");
    // The route does not parse the body, so an empty one and broken JSON get the same 200. The
    // upper-case .JPG shows that file_name keeps its case while the type is still found to be
    // image.
    for (const std::string body : {"", "{\"x\":1}", "not json"}) {
        const auto reply = post(shared_, {{"Host", "127.0.0.1:17651"}}, body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, parse_json(R"({"ok":true,"cancelled":false,"path":")" + (dir_ / "Shot.JPG").string() +
                                         R"(","file_name":"Shot.JPG","asset_type":"image"})"));
    }
    EXPECT_EQ(app_->last->title, "选择素材");
    // A name the user typed outside the filter is still answered.
    choose_path(dir_ / "typed.txt");
    // The extension .txt is not refused; its type is answered as video.
    EXPECT_EQ(post(shared_).body.at("asset_type").as_string(), "video");
    // Chosen through a file URL of this machine.
    app_->choice = host::FilePickChoice{.cancelled = false, .uri = "file://" + (dir_ / "Shot.JPG").string()};
    EXPECT_EQ(post(shared_).body.at("file_name").as_string(), "Shot.JPG");
}

TEST_F(PickMaterialRoute, CancelsMissingFilesAndForeignUrls) {
    app_->choice = host::FilePickChoice{};
    auto cancelled = post(shared_);
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, parse_json(R"({"ok":true,"cancelled":true})"));

    // The second path exists but is a folder; it gets the same 404 as a missing file.
    for (const fs::path& gone : {dir_ / "gone.mp4", dir_}) {
        choose_path(gone);
        const auto reply = post(shared_);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, parse_json(R"({"ok":false,"error":"file_not_found","path":")" + gone.string() + "\"}"));
    }
    app_->choice = host::FilePickChoice{.cancelled = false, .uri = "sftp://host/a.mp4"};
    const auto foreign = post(shared_);
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.body,
              parse_json(R"({"ok":false,"error":"unsupported_file_path","message":"无法读取所选文件路径。"})"));
}

TEST_F(PickMaterialRoute, HostsWithoutADesktopAndForeignPagesAreRefused) {
    app_->choice.reset();
    const auto headless = post(shared_);
    EXPECT_EQ(headless.status, 501);
    EXPECT_EQ(headless.body.at("ok").as_bool(), false);
    EXPECT_EQ(headless.body.at("message").as_string(), host::kNoFileDialogText);

    // A copy, so dropping the application here leaves the fixture's own in place for the requests
    // below.
    LocalApiShared bare = shared_;
    bare.app.reset();
    EXPECT_EQ(post(bare).status, 501);

    choose_path(dir_ / "Shot.JPG");
    // Compared with a count taken here and not with zero, because the headless request above
    // already raised it to 1.
    const int before = app_->opened;
    EXPECT_EQ(post(shared_, {{"Host", "127.0.0.1:17651"}, {"Origin", "https://evil.example"}}).status, 403);
    // No Origin this time: a foreign Host is enough for the refusal, even with the right port.
    EXPECT_EQ(post(shared_, {{"Host", "evil.example:17651"}}).status, 403);
    EXPECT_EQ(app_->opened, before) << "no dialog opens for a foreign page";
    // The API's own pages may ask.
    EXPECT_EQ(post(shared_, {{"Host", "localhost:17651"}, {"Origin", "http://localhost:17651"}}).status, 200);
}

}  // namespace
}  // namespace tarvo::agent_api
