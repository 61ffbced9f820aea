/*
 * Installs layout packages from a local fake web service into a temporary data root and checks the
 * answer together with what is left on disk. A test builds a ZIP in memory, serves it at a local
 * address, runs the install directly or through the command registry, then reads back the library
 * folder, its manifest and the template index. Updates are tested by installing again over the
 * same root, so the order of steps within a test matters: what the user did between two installs
 * decides what the second one must keep. Refused and killed installs are judged by exact folder
 * listings, which show leftovers as well as losses.
 */
#include "layout_cover/layout_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "app/digest.h"
#include "app/download_lock.h"
#include "app/fs.h"
#include "commands/layout_cover/commands.h"
#include "layout_cover/layout_library.h"
#include "runtime/install_protocol.h"
#include "layout_cover/library_paths.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/json_helpers.h"
#include "support/layout_package_fixture.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;

// A string gives its bare text and another kind of value gives its JSON, so a null where text was
// expected fails the comparison and prints as null.
std::string text_of(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : json::write_compact(v); }
using testing::LayoutPackageTemplate;
using testing::parse_json;
using testing::write_text_file;

// Gives a test its own data root, web service and app, which the helpers below share. Installs
// made in one test see the library left by the earlier ones of that test, and this is how updates
// are set up.
class LayoutPackageTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them.
    testing::TempDataRoot root;
    testing::FakeWebService service;
    testing::FakeApp app;
    // Passed to the direct install calls; SetUp must have replaced the sleeper before the first of
    // them.
    runtime::DownloadOptions options;
    int served = 0;

    void SetUp() override {
        // Waits the downloader asks for return at once, so a download that fails and is tried
        // again does not slow the tests.
        options.sleeper = [](std::chrono::milliseconds) {};
        // A fatal failure here makes GoogleTest skip the test body, so no install runs against a
        // service that did not start.
        ASSERT_TRUE(service.start());
    }
    // Serves the bytes at a fresh address; gives the address and digest.
    std::pair<std::string, std::string> serve(const std::string& bytes) {
        // The counter is raised first, so the first address ends in /1/layout-templates.zip and
        // the second in /2/layout-templates.zip. An earlier package stays reachable, and the
        // ending satisfies the installer's ZIP check.
        const std::string path = "/" + std::to_string(++served) + "/layout-templates.zip";
        service.set_route("GET " + path, {.body = bytes, .content_type = "application/zip"});
        // The digest is taken from the same bytes that are served, so passing it on gives a
        // verified install; a test that wants a mismatch supplies its own.
        return {service.origin() + path, sha256_hex(bytes)};
    }
    // The ordinary verified install: it serves the bytes and passes on their true digest.
    Result<json::Value> install(const std::string& bytes, std::optional<std::string> version = "2.0") {
        const auto [url, sha] = serve(bytes);
        // The spaces around the address are deliberate: the installer has to trim them before it
        // checks the scheme and the .zip ending.
        return run_layout_package_install(&app, "  " + url + " ", sha, version, options);
    }
    json::Value read_json(const fs::path& path) {
        // An unreadable file is recorded as a failure without stopping the test, and the caller
        // then gets JSON null in place of the content.
        auto text = read_file(path);
        EXPECT_TRUE(text) << path;
        return parse_json(text.value_or("null"));
    }
    // Lists files as well as folders, in sorted order, so an exact comparison also catches a stray
    // manifest, index or staging folder.
    std::vector<std::string> folder_names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : list_dir_sorted(folder)) out.push_back(e.path().filename().string());
        return out;
    }
};

// The templates lie under a single top folder in the archive, so the package root is found one
// level below the staging folder. The published library must hold the templates directly, without
// that wrapper.
TEST_F(LayoutPackageTest, InstallsANestedPackageWithItsManifestAndIndexes) {
    const std::string bytes =
        testing::build_layout_package_zip(testing::default_layout_package_templates(), "layout-pack-v2");
    const auto [url, sha] = serve(bytes);
    // No version is given, which the manifest records as an empty string rather than leaving the
    // member out.
    auto status = run_layout_package_install(&app, "  " + url + " ", sha, std::nullopt, options);
    ASSERT_TRUE(status) << status.error();
    const fs::path dir = layout_templates_dir();
    // The two index files come from the scan that follows publication. There is no notices file,
    // because no template of the user's had to be renamed.
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"layout-package.json", "layout-pip-top", "layout-split",
                                                           "layout-template-index.agent.json",
                                                           "layout-template-index.json"}));
    const auto manifest = read_json(dir / "layout-package.json");
    EXPECT_EQ(manifest.at("package"), "layout_templates");
    EXPECT_EQ(manifest.at("package_version"), "");
    EXPECT_EQ(text_of(manifest.at("sha256")), sha256_hex(bytes));
    // Compared with the address without its spaces: the manifest keeps the trimmed form.
    EXPECT_EQ(text_of(manifest.at("source_url")), url);
    EXPECT_TRUE(manifest.at("installed_at").as_int64() > 0);

    EXPECT_EQ(status->at("installed"), true);
    EXPECT_EQ(status->at("development"), false);
    // The answer's manifest is read back from the published folder, so it must equal the file on
    // disk member for member.
    EXPECT_EQ(status->at("manifest"), manifest);
    // An empty list means the digest was given, no folder was renamed and removing the downloaded
    // archive reported nothing.
    EXPECT_TRUE(status->at("warnings").as_array().empty());
    EXPECT_EQ(read_json(layout_template_index_path()).at("templates").as_array().size(), 2u);
    // Nothing of the download or the staging stays.
    EXPECT_TRUE(folder_names(layout_download_dir()).empty()) << json::write_compact(json::Value(status->at("warnings")));
    // The downloader reported its progress under the package's label.
    bool progress = false;
    // Searches the events for one match instead of comparing the whole sequence, so the number of
    // progress reports may vary.
    for (const auto& e : app.events()) {
        if (e.name == "resource-download-progress" && text_of(e.payload.at("label")) == kLayoutDownloadLabel) progress = true;
    }
    EXPECT_TRUE(progress);
}

// "installed" depends on template folders being present, not on the manifest. With no library it
// is false, and with one template beside an unparsable manifest it is true while the manifest is
// reported as null.
TEST_F(LayoutPackageTest, StatusBeforeAnyInstallAndWithABrokenManifest) {
    auto status = get_layout_template_package_status();
    EXPECT_EQ(status.at("installed"), false);
    EXPECT_TRUE(status.at("manifest").is_null());
    EXPECT_EQ(text_of(status.at("runtime_dir")), layout_templates_dir().string());
    EXPECT_EQ(text_of(status.at("manifest_path")), (layout_templates_dir() / "layout-package.json").string());
    write_text_file(layout_templates_dir() / "layout-package.json", "{broken");
    testing::write_layout_template(layout_templates_dir(), "by-hand", 0, 1);
    status = get_layout_template_package_status();
    EXPECT_EQ(status.at("installed"), true);
    EXPECT_TRUE(status.at("manifest").is_null());
}

// With a manifest that has no "templates" list, ownership is judged by what the new package ships.
// "my-own" is not in it and is carried over as the user's; "layout-split" is in it, so the new
// copy replaces it and only the user's edits are merged in.
TEST_F(LayoutPackageTest, KeepsTheUsersTemplatesAndTheirMetadata) {
    const fs::path dir = layout_templates_dir();
    // A package an earlier client installed (its manifest lists no
    // templates), the user's own template, and an edit of a packaged one.
    write_text_file(dir / "layout-package.json",
                    R"({"installed_at":1,"package":"layout_templates","package_version":"1","sha256":"","source_url":""})");
    testing::write_layout_template(dir, "my-own", 1, 0);
    write_text_file(dir / "my-own" / "my-own.png", "cover");
    testing::write_layout_template(dir, "layout-split", 0, 2);
    LayoutMetadataInput edit;
    // The id is the folder name with hyphens turned into underscores: the folder "layout-split"
    // goes by "layout_split".
    edit.layout_id = "layout_split";
    edit.name = "我改过的名字";
    edit.enabled = false;
    ASSERT_TRUE(save_layout_template_metadata(edit));
    write_text_file(dir / "stray.txt", "not a template");

    auto status = install(testing::build_layout_package_zip(testing::default_layout_package_templates()));
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(fs::exists(dir / "my-own" / "my-own.png"));
    EXPECT_TRUE(fs::exists(dir / "layout-pip-top"));
    // Only template folders are carried into the new library, so a loose file disappears when the
    // whole folder is replaced.
    EXPECT_FALSE(fs::exists(dir / "stray.txt"));
    const auto index = read_json(layout_template_index_path());
    std::map<std::string, json::Value> by_id;
    for (const auto& r : index.at("templates").as_array()) by_id[std::string(r.at("layout_id").as_string())] = r;
    // Two templates from the package and one of the user's; the replaced "layout-split" must not
    // appear a second time under another name.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id.at("layout_split").at("name"), "我改过的名字");
    EXPECT_EQ(by_id.at("layout_split").at("enabled"), false);
    EXPECT_EQ(by_id.at("my_own").at("scene_type"), "with_aroll");
    // A packaged template the user never touched keeps the package's metadata.
    EXPECT_EQ(by_id.at("layout_pip_top").at("name"), "画中画上方");
}

// The cases stop the install at different stages: the address checks, the digest, extraction, the
// search for the root and the validation of templates. All of these come before publication, so
// the user's one template must be the only entry in the library after each case.
TEST_F(LayoutPackageTest, RefusalsLeaveTheLibraryAsItWas) {
    const fs::path dir = layout_templates_dir();
    testing::write_layout_template(dir, "mine", 1, 1);
    const std::string good = testing::build_layout_package_zip(testing::default_layout_package_templates());
    const auto [good_url, good_sha] = serve(good);
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> sha;
        std::string expected_prefix;
    };
    // Serves an archive built from bare entries, so a case can hold paths and drafts that break
    // one particular rule.
    const auto zip = [&](std::vector<testing::ZipTestEntry> entries) { return serve(testing::build_zip(entries)); };
    const std::string draft = R"({"materials": {}, "tracks": []})";
    // The entry climbs out of the extraction folder with "..". The extractor's message is expected
    // in the package's own wording.
    const auto unsafe = zip({{.name = "../evil/preset_draft/draft_content.json", .data = draft}});
    // Both "a" and "b" contain a proper template, but the search goes down only when the staging
    // folder has exactly one sub-folder. With two it gives no root.
    const auto two_tops = zip({{.name = "a/x/preset_draft/draft_content.json", .data = draft},
                               {.name = "b/y/preset_draft/draft_content.json", .data = draft}});
    // The draft parses and has both members, so it is the kind of "tracks", an object instead of
    // an array, that gets it refused.
    const auto bad_tracks = zip({{.name = "t/preset_draft/draft_content.json",
                                  .data = R"({"materials": {}, "tracks": {}})"}});
    const auto bad_json = zip({{.name = "t/preset_draft/draft_content.json", .data = "{nope"}});
    // The valid template "t" does not save the package. A folder without a draft is normally
    // skipped, but one whose name starts with "layout" fails the whole package.
    const auto layout_without_draft = zip({{.name = "t/preset_draft/draft_content.json", .data = draft},
                                           {.name = "layout-empty/readme.txt", .data = "x"}});
    // Messages are compared by prefix because some continue with a path. Among the addresses, the
    // scheme check is case-sensitive, and a host that merely begins with "localhost" is not local.
    // The ZIP check cuts the address at "?" but not at "#": "p?f=x.zip" is judged as "p", and
    // "p.zip#x" ends in "#x", so both are refused.
    const Case cases[] = {
        // The last attempt's text: the installation stops, nothing is downloaded again.
        {"wrong digest", good_url, std::string(64, 'a'), "下载画面版式资源包失败：下载包 SHA256 校验不一致"},
        {"plain http elsewhere", "http://localhost.example.com/p.zip", good_sha,
         "画面版式下载地址必须是 HTTPS，或本机调试地址。"},
        {"capital scheme", "HTTPS://example.com/p.zip", good_sha, "画面版式下载地址必须是 HTTPS，或本机调试地址。"},
        {"zip only in query", "https://example.com/p?f=x.zip", good_sha, "画面版式资源包必须是 ZIP 文件。"},
        {"zip before fragment", "https://example.com/p.zip#x", good_sha, "画面版式资源包必须是 ZIP 文件。"},
        {"unsafe entry", unsafe.first, unsafe.second, "画面版式资源包包含不安全路径。"},
        {"no root", two_tops.first, two_tops.second,
         "资源包中没有找到有效模板；每套模板必须包含 preset_draft/draft_content.json。"},
        {"tracks object", bad_tracks.first, bad_tracks.second, "版式模板缺少有效的素材和轨道结构："},
        {"draft not json", bad_json.first, bad_json.second, "版式模板 JSON 无效："},
        {"layout folder without draft", layout_without_draft.first, layout_without_draft.second,
         "画面版式缺少草稿内容文件："},
    };
    // The cases share one library and one download folder, so checking after each run ties a
    // leftover to the case that made it.
    for (const auto& c : cases) {
        auto result = run_layout_package_install(&app, c.url, c.sha, "1", options);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.expected_prefix)) << c.name << ": " << result.error();
        // The downloader's own text can end with a promise to download again, which the installer
        // cuts off because no further attempt follows.
        EXPECT_EQ(result.error().find("将重新下载"), std::string::npos) << c.name << ": " << result.error();
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{"mine"}) << c.name;
        // No staging folder of the failed run stays beside the download.
        for (const auto& name : folder_names(layout_download_dir())) {
            EXPECT_FALSE(name.starts_with("_installing_")) << c.name << ": " << name;
        }
    }
}

// A missing digest and a blank one count as the same thing: both install with "verified" false and
// the notice as the first warning.
TEST_F(LayoutPackageTest, APackageWithoutADigestIsInstalledAndSaysItWasNotVerified) {
    const std::string bytes = testing::build_layout_package_zip(testing::default_layout_package_templates());
    for (const std::optional<std::string>& digest : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        const auto [url, sha] = serve(bytes);
        auto status = run_layout_package_install(&app, url, digest, "1", options);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->at("installed"), true);
        EXPECT_EQ(status->at("verified"), false);
        ASSERT_FALSE(status->at("warnings").as_array().empty());
        EXPECT_EQ(status->at("warnings").at(0), json::Value(std::string(kLayoutUnverifiedNotice)));
        // What was installed is on record.
        EXPECT_EQ(text_of(status->at("manifest").at("sha256")), sha);
    }
    // The same bytes with their digest, installed over the unverified library: the notice must be
    // gone, and the templates already there are known as the package's from its list, so no rename
    // is reported.
    auto verified = install(bytes);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->at("verified"), true);
    EXPECT_TRUE(verified->at("warnings").as_array().empty());
}

// The metadata the layout screen sends for a toggle: every field as the
// template shows it, with the change applied, and no override keys.
json::Object page_toggle(const json::Value& record, std::optional<bool> enabled, std::optional<bool> ai_auto_use) {
    // Hands on the record's value with its JSON type unchanged, so numbers and booleans are sent
    // back as such.
    auto text = [&](const char* key) { return record.at(key); };
    // An unset argument sends the value the record shows. A save therefore carries unchanged names
    // and slot counts along with the toggle, and these must not be taken for choices of the
    // user's.
    json::Object args{{"layoutId", text("layout_id")},
                      {"name", text("name")},
                      {"sceneType", text("scene_type")},
                      {"orientation", text("orientation")},
                      {"templateMode", text("template_mode")},
                      {"standardSubtitleMode", text("standard_subtitle_mode")},
                      {"layoutKind", text("layout_kind")},
                      {"slotCount", text("slot_count")},
                      {"isDefault", text("is_default")},
                      {"aiAutoUse", ai_auto_use ? json::Value(*ai_auto_use) : text("ai_auto_use")},
                      {"aiUsagePriority", text("ai_usage_priority")},
                      {"materialFitNote", text("material_fit_note")},
                      {"materialOrientationRequirement", text("material_orientation_requirement")},
                      {"aiDescription", text("ai_description")},
                      {"recommendedSubtitlePosition", text("recommended_subtitle_position")},
                      {"fallbackSubtitlePosition", text("fallback_subtitle_position")},
                      {"enabled", enabled ? json::Value(*enabled) : text("enabled")}};
    return args;
}

// Takes the library through three package versions with edits made after the first. A key the user
// changed must survive each update that still ships its template, while the remaining keys follow
// the newest package.
TEST_F(LayoutPackageTest, AnUpdateKeepsTheUsersChoicesAndTakesTheRestFromThePackage) {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_layout_cover_commands(*registry);
    testing::CommandHarness harness(registry);
    // A failed ASSERT in here leaves only the lambda, not the test, so later checks may fail as a
    // consequence of it.
    const auto install_version = [&](const std::vector<LayoutPackageTemplate>& templates, const std::string& version) {
        const auto [url, sha] = serve(testing::build_layout_package_zip(templates, "pack"));
        auto answer = harness.invoke("install_layout_template_package",
                                     json::Object{{"downloadUrl", url}, {"sha256", sha}, {"version", version}});
        ASSERT_TRUE(answer.ok) << answer.text;
    };
    // Scans anew on each call, so the result reflects the files as they are now. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const auto shown = [&]() {
        auto scanned = harness.invoke("scan_layout_templates");
        EXPECT_TRUE(scanned.ok) << scanned.text;
        std::map<std::string, json::Value> by_id;
        // Held in a local so that the array stays alive for the whole loop.
        const json::Value reply = scanned.value();
        for (const auto& r : reply.at("templates").as_array()) by_id[std::string(r.at("layout_id").as_string())] = r;
        return by_id;
    };
    const auto save = [&](const json::Object& args) {
        auto saved = harness.invoke("save_layout_template_metadata", args);
        ASSERT_TRUE(saved.ok) << saved.text;
    };

    // "layout-retired" is shipped only here, to show that a template dropped by the next version
    // goes away instead of passing for the user's.
    install_version({{.folder = "layout-split", .aroll = 0, .broll = 2, .layout_json = R"({"name":"分屏一版","ai_auto_use":true})"},
                     {.folder = "layout-pip", .aroll = 1, .broll = 1, .layout_json = R"({"name":"画中画一版"})"},
                     {.folder = "layout-retired", .aroll = 1, .broll = 1}},
                    "1");
    const fs::path dir = layout_templates_dir();
    // Written after the install, so the manifest's list does not name it; that absence is what
    // makes it the user's in the updates below.
    testing::write_layout_template(dir, "my-own", 1, 0);

    // The user turns one template off, sets the A-roll positions of another
    // and then turns AI use on for it from the screen (a toggle sends no
    // override keys), and rebuilds the index, which rewrites every file.
    auto before = shown();
    // The save resends the name of version one unchanged. The update must still bring the new
    // name, so only the changed "enabled" may count as the user's.
    save(page_toggle(before.at("layout_split"), false, std::nullopt));
    auto with_override = page_toggle(before.at("layout_pip"), std::nullopt, std::nullopt);
    with_override["arollOccupiedPositionsOverride"] = json::Array{"bottom"};
    save(with_override);
    // The record is fetched again because the earlier snapshot predates the override.
    save(page_toggle(shown().at("layout_pip"), std::nullopt, true));
    // Leaving the override key out of a save keeps the stored positions; it does not reset them.
    EXPECT_EQ(json::write_compact(shown().at("layout_pip").at("aroll_occupied_positions")), R"(["bottom"])");
    ASSERT_TRUE(harness.invoke("rebuild_layout_template_index").ok);

    // Both kept templates get a new name and "layout-pip" a second B-roll, so values held over
    // from version one would show.
    install_version({{.folder = "layout-split", .aroll = 0, .broll = 2, .layout_json = R"({"name":"分屏二版","ai_auto_use":true})"},
                     {.folder = "layout-pip", .aroll = 1, .broll = 2, .layout_json = R"({"name":"画中画二版"})"},
                     {.folder = "layout-new", .aroll = 0, .broll = 1}},
                    "2");
    const auto after = shown();
    // "layout-retired" is on the old list and not in the new package, so it is dropped. "my-own"
    // is on no list and stays, and no folder ends in "-user" because no name of the user's
    // clashes.
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"layout-new", "layout-package.json", "layout-pip", "layout-split",
                                                           "layout-template-index.agent.json",
                                                           "layout-template-index.json", "my-own"}));
    // The package's names and slots, the user's toggles and positions.
    EXPECT_EQ(after.at("layout_split").at("name"), "分屏二版");
    EXPECT_EQ(after.at("layout_split").at("enabled"), false);
    EXPECT_EQ(after.at("layout_split").at("ai_auto_use"), true);
    EXPECT_EQ(after.at("layout_pip").at("name"), "画中画二版");
    // The user's saves had sent back the earlier slot count, so the value 2 shows that the
    // package's new template wins.
    EXPECT_EQ(after.at("layout_pip").at("slot_count"), 2);
    EXPECT_EQ(after.at("layout_pip").at("ai_auto_use"), true);
    EXPECT_EQ(json::write_compact(after.at("layout_pip").at("aroll_occupied_positions")), R"(["bottom"])");
    EXPECT_TRUE(after.contains("my_own"));
    EXPECT_FALSE(after.contains("layout_retired"));

    // A third version keeps the user's template: it was never the package's.
    install_version({{.folder = "layout-split", .aroll = 0, .broll = 2}}, "3");
    // "layout-pip" goes although the user had edited it: choices are merged into a template the
    // new package ships and do not keep a retired one alive.
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"layout-package.json", "layout-split",
                                                           "layout-template-index.agent.json",
                                                           "layout-template-index.json", "my-own"}));
    const auto third = shown();
    // The choice has now passed through two updates, so the merged file of version two must itself
    // have recorded it as the user's.
    EXPECT_EQ(third.at("layout_split").at("enabled"), false);
    EXPECT_EQ(third.at("layout_split").at("name"), "layout-split");  // the package no longer names it
}

// Without the marker, the user's choices have to be worked out from a file that holds every key.
// The switched-off template must stay off, while names and settings that were merely written out
// in full give way to the new package.
TEST_F(LayoutPackageTest, AnUpdateOverFilesOfTheEarlierFullRewriteKeepsTheirToggles) {
    ASSERT_TRUE(install(testing::build_layout_package_zip(testing::default_layout_package_templates())));
    const fs::path dir = layout_templates_dir();
    // Earlier versions rewrote every layout.json in full on each save, with
    // no record of what the user chose: the rebuild's form without the marker.
    write_text_file(dir / "layout-split" / "layout.json", R"({"enabled": false})");
    // The forced scan expands the short file above, and the untouched one beside it, into the full
    // form.
    ASSERT_TRUE(scan_layout_templates(true));
    for (const char* folder : {"layout-split", "layout-pip-top"}) {
        auto config = read_json(dir / folder / "layout.json").as_object();
        // Shows that the rewrite took place; without it, removing the marker would leave a file of
        // a different shape from the one under test.
        ASSERT_TRUE(config.contains("template_dir"));
        config.erase("user_edited_keys");
        write_text_file(dir / folder / "layout.json", json::write_pretty(json::Value(config)));
    }

    auto templates = testing::default_layout_package_templates();
    // Entry 0 is the picture-in-picture template and entry 1 the split one. "ai_auto_use" must
    // come out true even though the rewritten old file may carry another value for it.
    templates[0].layout_json = R"({"name":"画中画新版","ai_auto_use":true})";
    templates[1].layout_json = R"({"name":"分屏新版"})";
    ASSERT_TRUE(install(testing::build_layout_package_zip(templates)));
    std::map<std::string, json::Value> by_id;
    const json::Value index = read_json(layout_template_index_path());
    for (const auto& r : index.at("templates").as_array()) {
        by_id[std::string(r.at("layout_id").as_string())] = r;
    }
    EXPECT_EQ(by_id.at("layout_split").at("name"), "分屏新版");
    EXPECT_EQ(by_id.at("layout_split").at("enabled"), false);
    EXPECT_EQ(by_id.at("layout_pip_top").at("name"), "画中画新版");
    EXPECT_EQ(by_id.at("layout_pip_top").at("ai_auto_use"), true);
}

// Clean-up has to tell folders of dead processes from one that a living process still uses, and to
// put back a library caught in the middle of being replaced.
TEST_F(LayoutPackageTest, TheCleanUpRemovesWhatKilledInstallationsLeft) {
    ASSERT_TRUE(install(testing::build_layout_package_zip(testing::default_layout_package_templates())));
    const fs::path dir = fs::absolute(layout_templates_dir());
    const fs::path downloads = fs::absolute(layout_download_dir());
    // One client is killed with its staging folder filled, another while it
    // publishes, right after it set the layout folder aside.
    const auto outcomes = tarvo::testing::run_in_processes(2, [&](int index) {
        // SIGKILL runs no destructors, so the staging folder and its partial file stay on disk as
        // they would after a real kill.
        if (index == 0) {
            auto staging = runtime::create_install_staging_dir(downloads, "layout");
            if (!staging || !write_file_atomic(staging->path() / "partial.json", "{")) return 1;
        } else {
            // Imitates a publication stopped between its two steps: the old library has its
            // temporary sibling name and nothing has taken its place.
            const fs::path aside = runtime::unique_sibling_path(dir.parent_path(), dir.filename().string());
            if (::rename(dir.c_str(), aside.c_str()) != 0) return 1;
        }
        ::kill(::getpid(), SIGKILL);
        // Reached only if the signal did not end the process; like the set-up failures above, it
        // then reports 1.
        return 1;
    });
    // Set-up failures return 1, so -1 here is the mark of a child that was ended by the signal.
    for (const auto& outcome : outcomes) ASSERT_EQ(outcome.exit_code, -1) << outcome.errors;
    // The library must really be gone at this point, or its presence after the recovery would
    // prove nothing.
    ASSERT_FALSE(fs::exists(dir));
    // This client's own installation in progress is left alone.
    auto live = runtime::create_install_staging_dir(downloads, "layout");
    // The object stays in scope until the end of the test, so its folder is still in use when the
    // clean-up runs.
    ASSERT_TRUE(live) << live.error();

    // The library's part of the start-up and cache clean-up.
    recover_layout_library_leftovers();
    // An exact list of one: the dead client's staging folder is removed and the living one is
    // kept.
    EXPECT_EQ(folder_names(downloads), std::vector<std::string>{live->path().filename().string()});
    // The layout folder is back with its templates, and nothing set aside stays.
    EXPECT_TRUE(has_layout_templates(dir));
    for (const auto& name : folder_names(dir.parent_path())) {
        // Checks the parent folder, since a library is set aside as a sibling and not inside the
        // layout folder.
        EXPECT_EQ(name.find(".previous-"), std::string::npos) << name;
    }
}

TEST_F(LayoutPackageTest, AcceptedAddressesAndRootsAtTheTop) {
    // Template folders at the top of the archive, an unrelated folder beside
    // them, and an upper-case ".ZIP" with a query.
    std::vector<LayoutPackageTemplate> templates = testing::default_layout_package_templates();
    std::string bytes = testing::build_layout_package_zip(templates);
    const std::string path = "/pkg/LAYOUT.ZIP";
    service.set_route("GET " + path, {.body = bytes, .content_type = "application/zip"});
    const std::string local = "http://localhost:" + service.origin().substr(service.origin().rfind(':') + 1);
    // For the ZIP check the query is cut off and the rest lower-cased, so
    // "/pkg/LAYOUT.ZIP?token=1" is judged by "/pkg/layout.zip".
    auto status = run_layout_package_install(&app, local + path + "?token=1", sha256_hex(bytes), "3.1", options);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("manifest").at("package_version"), "3.1");
}

TEST_F(LayoutPackageTest, ASecondInstallWhileTheLockIsHeldIsRefused) {
    // Must stay alive during the install below. The installer takes the lock as its first step, so
    // the refusal comes before the address is looked at.
    auto held = acquire_download_lock();
    ASSERT_TRUE(held);
    auto result = install(testing::build_layout_package_zip(testing::default_layout_package_templates()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kDownloadLockBusy);
}

// Goes through the registered commands rather than the functions, so argument names, argument
// types and the form of the replies are tested too.
TEST_F(LayoutPackageTest, CommandsInstallScanAndSave) {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_layout_cover_commands(*registry);
    testing::CommandHarness harness(registry);
    const std::string bytes = testing::build_layout_package_zip(testing::default_layout_package_templates());
    service.serve_layout_package(bytes, "1.0.0");
    const std::string url = service.origin() + "/packages/layout-templates.zip";

    // Taken before the install, so the later success cannot be due to templates that were already
    // there.
    auto before = harness.invoke("get_layout_template_package_status");
    ASSERT_TRUE(before.ok) << before.text;
    EXPECT_EQ(before.value().at("installed"), false);

    auto installed = harness.invoke("install_layout_template_package",
                                    json::Object{{"downloadUrl", url}, {"sha256", sha256_hex(bytes)}, {"version", "1.0.0"}});
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(installed.value().at("manifest").at("package_version"), "1.0.0");

    auto scanned = harness.invoke("scan_layout_templates");
    ASSERT_TRUE(scanned.ok) << scanned.text;
    EXPECT_EQ(scanned.value().at("templates").as_array().size(), 2u);
    // The record keeps its declared member order in the reply.
    EXPECT_TRUE(scanned.text.find("{\"layout_id\":\"layout_pip_top\",\"name\"") != std::string::npos) << scanned.text;

    // A complete set of arguments, reused below with one fault at a time. The override is sent as
    // an explicit null here, unlike the screen's toggle, which leaves the key out.
    json::Object save{{"layoutId", "layout_split"},   {"name", "分屏"},
                      {"templateMode", "visual_only"}, {"standardSubtitleMode", "keep"},
                      {"sceneType", "broll_only"},     {"orientation", "portrait"},
                      {"layoutKind", "multi_broll"},   {"slotCount", 2},
                      {"isDefault", false},            {"aiAutoUse", true},
                      {"aiUsagePriority", "common"},   {"materialFitNote", ""},
                      {"materialOrientationRequirement", "any"},
                      {"aiDescription", "两路素材"},   {"recommendedSubtitlePosition", "top"},
                      {"fallbackSubtitlePosition", "middle"},
                      {"arollOccupiedPositionsOverride", nullptr},
                      {"enabled", true}};
    auto saved = harness.invoke("save_layout_template_metadata", save);
    ASSERT_TRUE(saved.ok) << saved.text;
    // Without this flag the loop would pass silently if the saved template were missing from the
    // reply.
    bool found = false;
    const json::Value saved_reply = saved.value();
    for (const auto& r : saved_reply.at("templates").as_array()) {
        if (r.at("layout_id") == "layout_split") {
            found = true;
            EXPECT_EQ(r.at("name"), "分屏");
            EXPECT_EQ(r.at("ai_description"), "两路素材");
        }
    }
    EXPECT_TRUE(found);

    // Equal in value to 2 but a floating-point number in JSON, and the command must refuse it
    // instead of converting it.
    save["slotCount"] = 2.0;
    auto rejected = harness.invoke("save_layout_template_metadata", save);
    EXPECT_FALSE(rejected.ok);
    EXPECT_TRUE(rejected.text.starts_with("invalid args `slotCount` for command `save_layout_template_metadata`"))
        << rejected.text;
    // The slot count is made valid again as well, so the missing "enabled" is the only fault left
    // to report.
    save.erase("enabled");
    save["slotCount"] = 2;
    rejected = harness.invoke("save_layout_template_metadata", save);
    EXPECT_FALSE(rejected.ok);
    EXPECT_NE(rejected.text.find("missing required key enabled"), std::string::npos) << rejected.text;
}

}  // namespace
}  // namespace tarvo::layout_cover
