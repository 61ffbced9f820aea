#pragma once
// What the start-up tests that generate drafts share: an installed local
// video template made from a real app-saved draft, and a clip made by FFmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <memory>

#include "agent_api/local_api.h"
#include "app/http_client.h"
#include "app/paths.h"
#include "platform/process.h"
#include "startup/startup.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "templates/index_store.h"

namespace tarvo::testing {

// The shared fixtures beside the checkout: app-saved drafts and draft folders.
inline std::filesystem::path fixtures_dir() {
    return testing::shared_fixtures_dir();
}

inline std::filesystem::path real_draft(const std::string& name) {
    return fixtures_dir() / "real-drafts" / name / "draft_content.json";
}

// One request to the local API on `port`, as an agent sends it (JSON body, no Origin).
inline std::expected<HttpResponse, HttpError> api_call(std::uint16_t port, const std::string& method,
                                                       const std::string& path,
                                                       std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    if (request.body) request.headers.push_back({"Content-Type", "application/json"});
    return http_send(request);
}

// The template as the local library keeps it: its folder with the preset
// draft and its configuration, and its record in index.json.
inline std::pair<std::filesystem::path, std::filesystem::path> install_local_video_template(
    const std::string& slug, const std::filesystem::path& draft) {
    namespace fs = std::filesystem;
    const fs::path dir = templates::local_video_template_dir() / slug;
    fs::create_directories(dir / "preset_draft");
    fs::copy_file(draft, dir / "preset_draft" / "draft_content.json");
    const fs::path config = dir / (slug + ".template.json");
    write_text_file(config, R"({"slug":")" + slug + R"(","template_kind":"video_template"})");
    templates::LocalHotTemplateRecord record;
    record.slug = slug;
    record.name = slug;
    record.template_dir = display_path(dir);
    record.template_config_file = display_path(config);
    record.template_kind = "video_template";
    EXPECT_TRUE(templates::save_local_video_template_index({.templates = {record}}));
    return {dir, config};
}

// A test picture of `seconds` at `size` and `rate` frames a second, written by FFmpeg.
inline bool make_test_clip(const std::filesystem::path& clip, int seconds, const std::string& size = "320x240",
                           int rate = 25) {
    std::filesystem::create_directories(clip.parent_path());
    platform::ProcessRequest make_clip;
    make_clip.program = "ffmpeg";
    make_clip.args = {"-v", "error", "-f", "lavfi", "-i",
                      "testsrc=s=" + size + ":d=" + std::to_string(seconds) + ":r=" + std::to_string(rate),
                      "-pix_fmt", "yuv420p", clip.string()};
    make_clip.timeout = std::chrono::minutes(2);
    auto made = platform::run_process(make_clip);
    return made && made->success();
}

// The local API of a started client on a port of its own, AI editing on and a
// drafts folder of its own; in a data root of its own.
struct ApiClient {
    TempDataRoot root;
    std::filesystem::path drafts;
    std::unique_ptr<agent_api::LocalApiServer> server;
    std::uint16_t port = 0;

    void start() {
        auto state = tarvo::prepare_startup();
        ASSERT_TRUE(state) << state.error();
        if (state->instance_lock_fd >= 0) ::close(state->instance_lock_fd);
        drafts = make_temp_dir("drafts");
        agent_api::LocalApiShared shared = tarvo::local_api_shared(*state, nullptr);
        shared.port = 0;
        shared.runtime_context->value.ai_editing_enabled = true;
        shared.runtime_context->value.draft_output_dir = drafts.string();
        auto started = agent_api::LocalApiServer::start(std::move(shared));
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        port = server->port();
    }
    ~ApiClient() {
        if (server) server->stop();
    }
};

}  // namespace tarvo::testing
