/*
 * Sends GET requests for the cover gallery through the API's own router and checks status, type,
 * body and redirect target of what goes on the wire. A temporary resource folder stands in for the
 * installed kit, and a fake app hands that folder to the shared state. Going through the router
 * also covers the steps before the path mapping, such as dropping the query string and redirecting
 * the address that lacks its final slash.
 */
#include "agent_api/file_serving.h"

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/text.h"
#include "support/fake_invoke.h"

namespace tarvo::agent_api {
namespace {

using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

struct Served {
    int status = 0;
    std::string type;
    std::string body;
    std::string location;
};

TEST(CoverGalleryRoutes, MapPathsToTheCoverSkillAssets) {
    tarvo::testing::TempDataRoot root;
    const auto resources = make_temp_dir("kit-resources");
    const auto assets = resources / "tarvo-agent-kit/skills/tarvo-cover-skill/assets";
    write_text_file(assets / "theme-previews/all-covers.html", "<html>gallery</html>");
    write_text_file(assets / "cover-templates/p1.png", "p1");
    write_text_file(assets / "cover-templates/img/a.png", "a");
    write_text_file(assets / "cover-templates/UPPER.HTML", "upper");
    write_text_file(assets / "cover-templates/old.htm", "htm");
    write_text_file(assets / "cover-templates/a%20b.png", "literal");
    write_text_file(assets / "custom-cover-templates/c.webp", "c");
    // Lies one folder above cover-templates, so "/tarvo/cover-templates/../a..b.png" would reach
    // it if ".." were let through.
    write_text_file(assets / "a..b.png", "never");
    auto app = std::make_shared<tarvo::testing::FakeApp>();
    app->set_resource_dir(resources);
    // These routes need no job queue, so none is made.
    LocalApiShared shared = apitest::make_shared_state(nullptr);
    shared.app = app;
    shared.port = 17651;

    const std::string invalid = R"({"ok":false,"error":"invalid_asset_path"})";
    const std::string missing = R"({"ok":false,"error":"asset_not_found"})";
    const std::string json_type = "application/json; charset=utf-8";
    struct Case {
        const char* target;
        Served expected;
    };
    // Fields left out of a row stay empty, and an empty location demands that no Location value is
    // sent. The path is matched undecoded: "%20" is a file name that does not exist, while a real
    // blank and tab count as nothing and give the gallery. A ".." is refused before any lookup, so
    // "a..b.png" is 400 although cover-templates holds no such file.
    const Case cases[] = {
        {"/tarvo/cover-templates", {302, "", "", "http://127.0.0.1:17651/tarvo/cover-templates/"}},
        {"/tarvo/cover-templates/", {200, "text/html; charset=utf-8", "<html>gallery</html>"}},
        {"/tarvo/cover-templates/all-covers.html", {200, "text/html; charset=utf-8", "<html>gallery</html>"}},
        {"/tarvo/cover-templates/%20", {404, json_type, missing}},
        {"/tarvo/cover-templates/ \t", {200, "text/html; charset=utf-8", "<html>gallery</html>"}},
        {"/tarvo/cover-templates/p1.png?x=1", {200, "image/png", "p1"}},
        {"/tarvo/cover-templates/assets/cover-templates/p1.png", {200, "image/png", "p1"}},
        {"/tarvo/cover-templates/img\\a.png", {200, "image/png", "a"}},
        {"/tarvo/cover-templates/UPPER.HTML", {200, "text/html; charset=utf-8", "upper"}},
        {"/tarvo/cover-templates/old.htm", {200, "application/octet-stream", "htm"}},
        {"/tarvo/cover-templates/a%20b.png", {200, "image/png", "literal"}},
        {"/tarvo/cover-templates/assets/custom-cover-templates/c.webp", {200, "image/webp", "c"}},
        {"/tarvo/custom-cover-templates/c.webp", {200, "image/webp", "c"}},
        {"/tarvo/custom-cover-templates/", {404, json_type, missing}},
        {"/tarvo/cover-templates/a..b.png", {400, json_type, invalid}},
        {"/tarvo/cover-templates/../a..b.png", {400, json_type, invalid}},
        {"/tarvo/custom-cover-templates/C:/Windows/win.ini", {400, json_type, invalid}},
        // The folder's name comes first, so a second "/" stays inside the kit.
        {"/tarvo/custom-cover-templates//etc/passwd", {404, json_type, missing}},
        {"/tarvo/cover-templates/nope.png", {404, json_type, missing}},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = "GET";
        request.target = c.target;
        const auto wire = to_wire(route_local_api_request(shared, request), "http://127.0.0.1:17651");
        EXPECT_EQ(wire.status, c.expected.status) << c.target;
        EXPECT_EQ(apitest::wire_body(wire), c.expected.body) << c.target;
        std::string type;
        std::string location;
        for (const auto& header : wire.headers) {
            // Header names carry no fixed case, so they are compared without regard to it.
            if (ascii_iequals(header.name, "content-type")) type = header.value;
            if (ascii_iequals(header.name, "location")) location = header.value;
        }
        // The redirect row names no type, and its type is left unchecked.
        if (!c.expected.type.empty()) {
            EXPECT_EQ(type, c.expected.type) << c.target;
        }
        EXPECT_EQ(location, c.expected.location) << c.target;
    }
}

}  // namespace
}  // namespace tarvo::agent_api
