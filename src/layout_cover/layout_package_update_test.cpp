// Package updates over a library the user worked in: each version is a real
// package served on loopback and installed through the command, the user's
// edits go through the screen's commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/digest.h"
#include "app/fs.h"
#include "app/store_notices.h"
#include "commands/layout_cover/commands.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/layout_package.h"
#include "layout_cover/library_paths.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/json_helpers.h"
#include "support/layout_package_fixture.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;
using testing::LayoutPackageTemplate;
using testing::parse_json;
using testing::write_text_file;

// A client whose download is under way when it is killed.
class KilledWhileDownloading : public testing::FakeApp {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        if (event == "resource-download-progress") ::kill(::getpid(), SIGKILL);
        FakeApp::emit(event, payload);
    }
};

class LayoutPackageUpdate : public ::testing::Test {
protected:
    testing::TempDataRoot root;
    testing::FakeWebService service;
    std::unique_ptr<testing::CommandHarness> harness;
    int served = 0;
    fs::path dir;

    void SetUp() override {
        ASSERT_TRUE(service.start());
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_layout_cover_commands(*registry);
        harness = std::make_unique<testing::CommandHarness>(registry);
        dir = layout_templates_dir();
    }
    void TearDown() override {
        detail::set_before_layout_publish_hook(nullptr);
        detail::set_after_layout_publish_hook(nullptr);
    }

    struct Offer {
        std::string url;
        std::string sha;
    };
    Offer serve(const std::vector<LayoutPackageTemplate>& templates) {
        const std::string bytes = testing::build_layout_package_zip(templates, "pack", 64 * 1024);
        const std::string path = "/" + std::to_string(++served) + "/layout-templates.zip";
        service.set_route("GET " + path, {.body = bytes, .content_type = "application/zip"});
        return {service.origin() + path, sha256_hex(bytes)};
    }
    json::Value install_offer(const Offer& offer, const std::string& version) {
        auto answer = harness->invoke("install_layout_template_package",
                                      json::Object{{"downloadUrl", offer.url}, {"sha256", offer.sha}, {"version", version}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? answer.value() : json::Value(nullptr);
    }
    json::Value install(const std::vector<LayoutPackageTemplate>& templates, const std::string& version) {
        return install_offer(serve(templates), version);
    }
    // Kills a client child once in the middle of installing the offer: while
    // it downloads, or once the user's templates are in its staging folder.
    void kill_while_installing(const Offer& offer, bool at_publication) {
        const auto outcomes = testing::run_in_processes(1, [&](int) {
            KilledWhileDownloading killed;
            testing::FakeApp plain;
            host::App* app = &plain;
            if (at_publication) {
                detail::set_before_layout_publish_hook([] { ::kill(::getpid(), SIGKILL); });
            } else {
                app = &killed;
            }
            (void)run_layout_package_install(app, offer.url, offer.sha, "killed", {});
            return 3;  // not reached
        });
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].exit_code, -1) << outcomes[0].errors;
        // The start-up of the next client clears what the killed one left.
        recover_layout_library_leftovers();
    }
    std::map<std::string, json::Value> shown() {
        auto scanned = harness->invoke("scan_layout_templates");
        EXPECT_TRUE(scanned.ok) << scanned.text;
        std::map<std::string, json::Value> by_id;
        const json::Value reply = scanned.value();
        for (const auto& r : reply.at("templates").as_array()) by_id[std::string(r.at("layout_id").as_string())] = r;
        return by_id;
    }
    void invoke_ok(const std::string& name, const json::Object& args) {
        auto answer = harness->invoke(name, args);
        ASSERT_TRUE(answer.ok) << name << ": " << answer.text;
    }
    std::string marker(const std::string& folder) {
        const auto text = read_file(dir / folder / "layout.json");
        if (!text) return "(no layout.json)";
        const auto config = parse_json(*text);
        const auto* keys = config.as_object().if_contains("user_edited_keys");
        // No marker: no key is the user's (the files here are no earlier client's).
        return keys == nullptr ? "[]" : json::write_compact(*keys);
    }
    static std::string list(const json::Value& v) { return json::write_compact(v); }
    // The full metadata save of a template as a record shows it.
    static json::Object full_save(const json::Value& record) {
        json::Object args{{"layoutId", record.at("layout_id")}};
        for (const auto& [arg, key] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"name", "name"}, {"templateMode", "template_mode"}, {"standardSubtitleMode", "standard_subtitle_mode"},
                 {"sceneType", "scene_type"}, {"orientation", "orientation"}, {"layoutKind", "layout_kind"},
                 {"slotCount", "slot_count"}, {"isDefault", "is_default"}, {"aiAutoUse", "ai_auto_use"},
                 {"aiUsagePriority", "ai_usage_priority"}, {"materialFitNote", "material_fit_note"},
                 {"materialOrientationRequirement", "material_orientation_requirement"},
                 {"aiDescription", "ai_description"}, {"recommendedSubtitlePosition", "recommended_subtitle_position"},
                 {"fallbackSubtitlePosition", "fallback_subtitle_position"}, {"enabled", "enabled"}}) {
            args[arg] = record.at(key);
        }
        return args;
    }
};

TEST_F(LayoutPackageUpdate, ThePackagesOwnFilesNeverCountAsTheUsersChoices) {
    // Files the maker's own client rewrote carry "template_dir" (of the
    // maker's folder, or by chance of the very folder this client uses) or a
    // marker of the maker's choices; none of that is this user's.
    const std::string ours = (fs::absolute(dir) / "layout-ours").string();
    const auto v1 = [&](const std::string& folder, const std::string& extra) {
        return LayoutPackageTemplate{
            .folder = folder, .aroll = 1, .broll = 1,
            .layout_json = R"({"name":"一版",)" + extra +
                           R"("ai_auto_use":true,"enabled":true,"aroll_occupied_positions_override":["top","bottom"]})"};
    };
    const auto v2 = [](const std::string& folder) {
        return LayoutPackageTemplate{
            .folder = folder, .aroll = 1, .broll = 1,
            .layout_json = R"({"name":"二版","ai_auto_use":false,"enabled":false,"aroll_occupied_positions_override":["bottom"]})"};
    };
    const char* folders[] = {"layout-maker", "layout-ours", "layout-marked", "layout-earlier"};
    const std::string maker = R"("template_dir":"C:\\Users\\maker\\AppData\\layout\\layout-earlier",)";
    install({v1("layout-maker", R"("template_dir":"C:\\Users\\maker\\AppData\\layout\\layout-maker",)"),
             v1("layout-ours", "\"template_dir\":" + json::write_compact(json::Value(ours)) + ","),
             v1("layout-marked", R"("user_edited_keys":["ai_auto_use","enabled"],)"), v1("layout-earlier", maker)},
            "1");
    // The version before this one installed the package's files as they came.
    write_text_file(dir / "layout-earlier" / "layout.json", v1("layout-earlier", maker).layout_json);
    // The user rebuilds the index, which rewrites every file in full.
    ASSERT_TRUE(harness->invoke("rebuild_layout_template_index").ok);
    for (const char* folder : folders) EXPECT_EQ(marker(folder), "[]") << folder;

    install({v2("layout-maker"), v2("layout-ours"), v2("layout-marked"), v2("layout-earlier")}, "2");
    const auto after = shown();
    for (const char* folder : folders) {
        std::string id = folder;
        std::replace(id.begin(), id.end(), '-', '_');
        const auto& record = after.at(id);
        EXPECT_EQ(record.at("name"), "二版") << folder;
        EXPECT_EQ(record.at("ai_auto_use"), false) << folder;
        EXPECT_EQ(record.at("enabled"), false) << folder;
        EXPECT_EQ(list(record.at("aroll_occupied_positions")), R"(["bottom"])") << folder;
        EXPECT_EQ(marker(folder), "[]") << folder;
    }
}

TEST_F(LayoutPackageUpdate, ASwitchFromAStalePageRecordsOnlyItsOwnKey) {
    install({{.folder = "layout-pip", .layout_json = R"({"name":"画中画一版","ai_auto_use":false,"ai_description":"一版说明"})"}},
            "1");
    // The page read the list of version 1; version 2 is installed meanwhile.
    const auto stale = shown().at("layout_pip");
    install({{.folder = "layout-pip", .layout_json = R"({"name":"画中画二版","ai_auto_use":true,"ai_description":"二版说明"})"}},
            "2");
    invoke_ok("save_layout_template_switches", {{"layoutId", stale.at("layout_id")}, {"enabled", false}});
    auto now = shown().at("layout_pip");
    EXPECT_EQ(now.at("name"), "画中画二版");
    EXPECT_EQ(now.at("ai_description"), "二版说明");
    EXPECT_EQ(now.at("ai_auto_use"), true);
    EXPECT_EQ(now.at("enabled"), false);
    EXPECT_EQ(marker("layout-pip"), R"(["enabled"])");

    // The menu's "开启 AI 使用" turns two switches; both are the user's then.
    invoke_ok("save_layout_template_switches",
              {{"layoutId", "layout_pip"}, {"aiAutoUse", true}, {"enabled", true}});
    EXPECT_EQ(marker("layout-pip"), R"(["ai_auto_use","enabled"])");
    install({{.folder = "layout-pip", .layout_json = R"({"name":"画中画三版","ai_auto_use":false,"enabled":false})"}}, "3");
    now = shown().at("layout_pip");
    EXPECT_EQ(now.at("name"), "画中画三版");
    EXPECT_EQ(now.at("ai_auto_use"), true);
    EXPECT_EQ(now.at("enabled"), true);

    // Refusals change nothing.
    const std::string before = read_file(dir / "layout-pip" / "layout.json").value_or("");
    struct Refused {
        json::Object args;
        std::string error;
    };
    const Refused refused[] = {
        {{{"layoutId", "  "}, {"enabled", true}}, "布局模板 ID 不能为空。"},
        {{{"layoutId", "nope"}, {"enabled", true}}, "没有找到布局模板：nope"},
        {{{"layoutId", "layout_pip"}, {"enabled", "yes"}}, "invalid args `enabled` for command `save_layout_template_switches`"},
    };
    for (const auto& r : refused) {
        auto answer = harness->invoke("save_layout_template_switches", r.args);
        ASSERT_FALSE(answer.ok) << r.error;
        EXPECT_TRUE(answer.text.starts_with(r.error)) << answer.text;
    }
    EXPECT_EQ(read_file(dir / "layout-pip" / "layout.json").value_or(""), before);
}

TEST_F(LayoutPackageUpdate, AUserFolderNamedLikeANewPackageTemplateStaysBesideIt) {
    install({{.folder = "layout-split", .aroll = 0, .broll = 2}}, "1");
    // The user's own template, with its cover and an id of its folder's name.
    const fs::path mine = testing::write_layout_template(dir, "layout-new", 1, 0);
    write_text_file(mine / "layout-new.png", "my cover");
    write_text_file(mine / "layout.json", R"({"layout_id":"layout_new","name":"我的版式"})");
    struct stat before{};
    ASSERT_EQ(::stat((mine / "preset_draft" / "draft_content.json").c_str(), &before), 0);

    const auto answer = install({{.folder = "layout-split", .aroll = 0, .broll = 2},
                                 {.folder = "layout-new", .aroll = 0, .broll = 3, .layout_json = R"({"name":"新版式"})"}},
                                "2");
    EXPECT_EQ(list(answer.at("warnings")),
              list(json::Value(json::Array{"画面版式资源包带有与你的模板同名的「layout-new」，你的模板已改名为「layout-new-user」保留。"})));
    const auto after = shown();
    EXPECT_EQ(after.at("layout_new").at("name"), "新版式");
    EXPECT_EQ(after.at("layout_new").at("slot_count"), 3);
    const auto& kept = after.at("layout_new_user");
    EXPECT_EQ(kept.at("name"), "我的版式");
    EXPECT_EQ(kept.at("scene_type"), "with_aroll");
    EXPECT_EQ(kept.at("cover_path"), json::Value((fs::absolute(dir) / "layout-new-user" / "layout-new-user.png").string()));
    EXPECT_EQ(read_file(dir / "layout-new-user" / "layout-new-user.png").value_or(""), "my cover");
    // The user's files moved into the new library without a copy of their bytes.
    struct stat moved{};
    ASSERT_EQ(::stat((dir / "layout-new-user" / "preset_draft" / "draft_content.json").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, before.st_ino);
    EXPECT_EQ(moved.st_nlink, 1u);

    // The next version keeps it as the user's: it is in no package's list.
    install({{.folder = "layout-new", .aroll = 0, .broll = 1}}, "3");
    EXPECT_EQ(shown().at("layout_new_user").at("name"), "我的版式");
    EXPECT_FALSE(fs::exists(dir / "layout-new-user-user"));
}

// A user entry that links to a template folder elsewhere, named like a
// package template (even one an earlier version shipped): kept as the link
// under a name of its own, said so, and nothing is written through it.
TEST_F(LayoutPackageUpdate, AUserLinkToAFolderElsewhereIsKeptAndNothingWrittenThroughIt) {
    install({{.folder = "layout-split", .aroll = 0, .broll = 2}}, "1");
    const fs::path elsewhere = testing::make_temp_dir("mine");
    const fs::path mine = testing::write_layout_template(elsewhere, "my-layout", 1, 0);
    write_text_file(mine / "layout.json", R"({"layout_id":"layout_split","name":"我的版式"})");
    write_text_file(mine / "layout-split.png", "my cover");
    const auto before = testing::snapshot_tree(elsewhere);
    fs::remove_all(dir / "layout-split");
    fs::create_directory_symlink(mine, dir / "layout-split");

    const auto answer = install({{.folder = "layout-split", .aroll = 0, .broll = 3}}, "2");
    EXPECT_EQ(list(answer.at("warnings")),
              list(json::Value(json::Array{"画面版式资源包带有与你的模板同名的「layout-split」，你链接到其他位置的模板已改名为「layout-split-user」保留。"})));
    EXPECT_TRUE(fs::is_symlink(dir / "layout-split-user"));
    EXPECT_EQ(fs::read_symlink(dir / "layout-split-user"), mine);
    EXPECT_FALSE(fs::is_symlink(dir / "layout-split"));
    EXPECT_EQ(testing::snapshot_tree(elsewhere), before);
}

// An install killed after it published the library, before its answer:
// the user's template it renamed is told at the next start.
TEST_F(LayoutPackageUpdate, ARenameOfAnInstallKilledBeforeItsAnswerIsToldAtTheNextStart) {
    install({{.folder = "layout-split", .aroll = 0, .broll = 2}}, "1");
    testing::write_layout_template(dir, "layout-new", 1, 0);
    const Offer offer = serve({{.folder = "layout-new", .aroll = 0, .broll = 3}});
    const auto outcomes = testing::run_in_processes(1, [&](int) {
        testing::FakeApp app;
        detail::set_after_layout_publish_hook([] { ::kill(::getpid(), SIGKILL); });
        (void)run_layout_package_install(&app, offer.url, offer.sha, "2", {});
        return 3;  // not reached
    });
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].exit_code, -1) << outcomes[0].errors;
    ASSERT_TRUE(fs::is_directory(dir / "layout-new-user"));
    (void)take_all_store_notices();
    recover_layout_library_leftovers();
    EXPECT_EQ(take_all_store_notices(),
              std::vector<std::string>{"画面版式资源包带有与你的模板同名的「layout-new」，你的模板已改名为「layout-new-user」保留。"});
    recover_layout_library_leftovers();
    EXPECT_TRUE(take_all_store_notices().empty()) << "told once";
}

TEST_F(LayoutPackageUpdate, ThreeVersionsWithEditsStaleSwitchesAUserFolderAndKilledInstalls) {
    const auto version = [](const std::string& n, bool ai, const std::string& positions, bool with_extra) {
        std::vector<LayoutPackageTemplate> templates = {
            {.folder = "layout-a", .aroll = 1, .broll = 1,
             .layout_json = R"({"name":"A)" + n + R"(","ai_auto_use":)" + (ai ? "true" : "false") +
                            R"(,"ai_description":"A 说明)" + n + R"(","aroll_occupied_positions_override":)" + positions + "}"},
            {.folder = "layout-b", .aroll = 0, .broll = 2,
             .layout_json = R"({"name":"B)" + n + R"(","enabled":true,"ai_auto_use":)" + (ai ? "true" : "false") + "}"},
        };
        if (with_extra) templates.push_back({.folder = "layout-extra", .aroll = 0, .broll = 1, .layout_json = R"({"name":"附加)" + n + R"("})"});
        return templates;
    };
    const auto v1 = serve(version("1", true, R"(["top","bottom"])", false));
    const auto v2 = serve(version("2", false, R"(["bottom"])", false));
    const auto v3 = serve(version("3", true, R"(["middle"])", true));

    kill_while_installing(v1, false);
    install_offer(v1, "1");
    // The user renames A, sets B's A-roll positions and adds a template of
    // their own whose name a later version also ships.
    auto page = shown();
    auto rename = full_save(page.at("layout_a"));
    rename["name"] = "我的 A";
    invoke_ok("save_layout_template_metadata", rename);
    auto positions = full_save(page.at("layout_b"));
    positions["arollOccupiedPositionsOverride"] = json::Array{"middle"};
    invoke_ok("save_layout_template_metadata", positions);
    const fs::path extra = testing::write_layout_template(dir, "layout-extra", 1, 0);
    write_text_file(extra / "layout.json", R"({"name":"我的附加"})");
    page = shown();  // what the page shows from here on

    kill_while_installing(v2, true);
    install_offer(v2, "2");
    // A switch from the page that still shows version 1.
    invoke_ok("save_layout_template_switches", {{"layoutId", "layout_b"}, {"enabled", false}});

    kill_while_installing(v3, false);
    kill_while_installing(v3, true);
    const auto answer = install_offer(v3, "3");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("manifest").at("package_version"), "3");

    const auto last = shown();
    ASSERT_EQ(last.size(), 4u);
    // A: the user's name, the package's latest everything else.
    EXPECT_EQ(last.at("layout_a").at("name"), "我的 A");
    EXPECT_EQ(last.at("layout_a").at("ai_auto_use"), true);
    EXPECT_EQ(last.at("layout_a").at("ai_description"), "A 说明3");
    EXPECT_EQ(list(last.at("layout_a").at("aroll_occupied_positions")), R"(["middle"])");
    EXPECT_EQ(marker("layout-a"), R"(["name"])");
    // B: the user's positions and switch, the package's name and AI use.
    EXPECT_EQ(last.at("layout_b").at("name"), "B3");
    EXPECT_EQ(last.at("layout_b").at("ai_auto_use"), true);
    EXPECT_EQ(last.at("layout_b").at("enabled"), false);
    EXPECT_EQ(list(last.at("layout_b").at("aroll_occupied_positions")), R"(["middle"])");
    EXPECT_EQ(marker("layout-b"), R"(["aroll_occupied_positions_override","enabled"])");
    // The package's new template, and the user's folder of that name beside it.
    EXPECT_EQ(last.at("layout_extra").at("name"), "附加3");
    EXPECT_EQ(last.at("layout_extra_user").at("name"), "我的附加");
    EXPECT_EQ(last.at("layout_extra_user").at("scene_type"), "with_aroll");
    // Nothing a killed client left stays.
    for (const auto& entry : list_dir_sorted(dir.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".previous-"), std::string::npos) << entry.path();
    }
    for (const auto& entry : list_dir_sorted(layout_download_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("_installing_")) << entry.path();
    }
}

}  // namespace
}  // namespace tarvo::layout_cover
