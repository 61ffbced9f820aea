/*
 * Runs the preset commands end to end through a fake invoke harness, from JSON arguments to the
 * reply text and the files left on disk. The fixture builds a throwaway data root, a fake
 * JianyingPro folder and a small builtin collection, and the tests install, import, copy and scan
 * presets between them. Several tests check one command by means of another, for instance an
 * install by a later scan. Two need more than the fixture: the copy test starts child processes
 * with harnesses of their own, and the online test starts a local web service.
 */
#include "commands/presets/commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/digest.h"
#include "app/fs.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;

// The registry is shared between the harness, which runs the commands, and registry_, through
// which tests look up the kind a command was registered with. The resource folder is set on the
// harness's app after registration, which works because the handlers ask for it on each call.
class PresetCommands : public ::testing::Test {
protected:
    PresetCommands() {
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_preset_commands(*registry);
        registry_ = registry;
        harness_ = std::make_unique<CommandHarness>(registry);
        jy_ = testing::make_jianying_fixture(root_.base());
        resources_ = testing::make_temp_dir("resources");
        testing::write_builtin_collection(resources_ / "builtin-presets");
        harness_->app().set_resource_dir(resources_);
    }
    // Tests paste this path straight into JSON text, which holds only while the temporary path
    // contains no quote or backslash.
    std::string store() const { return jy_.store.string(); }

    // Declared first, so the data root is in place before the constructor body builds the rest and
    // is the last member to be destroyed.
    testing::TempDataRoot root_;
    std::shared_ptr<ipc::CommandRegistry> registry_;
    std::unique_ptr<CommandHarness> harness_;
    testing::JianyingFixture jy_;
    fs::path resources_;
};

// Keeps the keys in the order of the reply, so comparing with a list checks their order as well as
// their names.
std::vector<std::string> keys_of(const json::Value& value) {
    std::vector<std::string> out;
    for (const auto& member : value.as_object()) out.emplace_back(member.key());
    return out;
}

TEST_F(PresetCommands, ScansAnswerTheScanRecord) {
    const std::vector<std::string> record_keys = {"preset_dir", "store_path", "exists", "categories", "presets", "warnings"};
    // An absent customDir, a null one and the user data folder must all lead to the same store. In
    // the third case the folder given is not the store itself, yet preset_dir in the reply is, so
    // the scan finds the store from the folder above it.
    for (const auto& args : {std::string(R"({})"), std::string(R"({"customDir":null})"),
                             R"({"customDir":")" + jy_.user_data.string() + R"("})"}) {
        const auto local = harness_->invoke_json("scan_local_presets", args);
        ASSERT_TRUE(local.ok) << local.text;
        const auto reply = local.value();
        EXPECT_EQ(keys_of(reply), record_keys);
        EXPECT_EQ(reply.at("preset_dir"), json::Value(store())) << args;
        EXPECT_EQ(reply.at("presets").as_array().size(), 1u) << args;
        EXPECT_EQ(keys_of(reply.at("presets").at(0)).front(), "id");
        EXPECT_EQ(keys_of(reply.at("presets").at(0)).back(), "sort_order");
        EXPECT_EQ(keys_of(reply.at("categories").at(0)), (std::vector<std::string>{"id", "name", "parent_id"}));
    }
    const auto builtin = harness_->invoke("scan_builtin_presets");
    ASSERT_TRUE(builtin.ok) << builtin.text;
    const auto reply = builtin.value();
    EXPECT_EQ(keys_of(reply), record_keys);
    // The key stays in the record with an empty text, so the page can read both scans alike.
    EXPECT_EQ(reply.at("store_path"), "");
    EXPECT_EQ(reply.at("preset_dir"), json::Value((resources_ / "builtin-presets").string()));
    ASSERT_EQ(reply.at("presets").as_array().size(), 2u);
    EXPECT_EQ(reply.at("presets").at(0).at("name"), "青禾粗体字幕");
    EXPECT_EQ(reply.at("presets").at(0).at("analysis").at("slot_count"), 2);
    EXPECT_EQ(reply.at("presets").at(1).at("analysis").at("subtitle_position"), "top");
    // The list holds this one folder although three local scans ran before: only the builtin scan
    // opens its folder to the page.
    EXPECT_EQ(harness_->app().allowed_dirs(), std::vector<fs::path>{resources_ / "builtin-presets"});

    // A value of the wrong type is refused and not treated as if customDir were absent.
    const auto refused = harness_->invoke_json("scan_local_presets", R"({"customDir":5})");
    EXPECT_FALSE(refused.ok);
}

TEST_F(PresetCommands, InstallsABuiltinPresetUnderOurCategory) {
    // The spaces around the name are deliberate: the target path checked below ends in the trimmed
    // name.
    const auto done = harness_->invoke_json(
        "install_builtin_preset", R"({"folderName":"  qinghe-bold-caption ","customDir":")" + store() + R"("})");
    ASSERT_TRUE(done.ok) << done.text;
    const auto reply = done.value();
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"installed", "message", "target_path", "cache_path", "backup_path"}));
    EXPECT_EQ(reply.at("installed"), true);
    EXPECT_EQ(reply.at("message"), "安装完成，重启剪映后生效。");
    EXPECT_EQ(reply.at("target_path"), json::Value((jy_.store / "qinghe-bold-caption").string()));
    EXPECT_TRUE(reply.at("cache_path").is_null());
    EXPECT_TRUE(reply.at("backup_path").is_string());
    EXPECT_EQ(testing::read_text_file(jy_.resources / "stickers" / "qinghe-star.png"), "our own star sticker");

    // Reads the store back through the scan command, so the category is checked as the page would
    // see it after the install, not as the install reported it.
    const auto listed = harness_->invoke_json("scan_local_presets", R"({"customDir":")" + store() + R"("})").value();
    bool found = false;
    for (const auto& p : listed.at("presets").as_array()) {
        if (p.at("folder_name") == "qinghe-bold-caption") {
            found = true;
            EXPECT_EQ(p.at("category_name"), "青禾剪辑");
        }
    }
    EXPECT_TRUE(found);

    struct Case {
        const char* name;
        const char* error;
    };
    // A name is refused for a slash, a backslash or two dots in a row, even inside a word as in
    // x..y, and for being blank once trimmed. The backslash is escaped twice, for C++ and for
    // JSON, so the command receives a\b. The last name is well formed and just does not exist,
    // which has an error of its own.
    for (const Case& c : {Case{"a/b", "内置预设名称无效。"}, Case{"a\\\\b", "内置预设名称无效。"}, Case{"..", "内置预设名称无效。"},
                          Case{"x..y", "内置预设名称无效。"}, Case{"   ", "内置预设名称无效。"},
                          Case{"no-such-preset", "未找到内置预设目录。"}}) {
        const auto refused = harness_->invoke_json("install_builtin_preset", std::string(R"({"folderName":")") + c.name + R"("})");
        EXPECT_FALSE(refused.ok) << c.name;
        EXPECT_EQ(refused.text, c.error) << c.name;
    }
}

TEST_F(PresetCommands, ImportsAnswerOneLinePerInput) {
    const fs::path picks = testing::make_temp_dir("picks");
    const fs::path preset = testing::write_preset(picks, testing::PresetShape{.folder = "mine", .id = "mine-1"});
    const auto done = harness_->invoke_json("install_imported_presets", R"({"paths":[")" + preset.string() +
                                                                            R"(",""],"customDir":")" + store() + R"("})");
    ASSERT_TRUE(done.ok) << done.text;
    // Two paths go in and one line comes out: the empty path is dropped without a line. Comparing
    // the raw text also fixes the order of the keys.
    EXPECT_EQ(done.text, R"([{"source_path":")" + preset.string() + R"(","ok":true,"message":"安装完成，重启剪映后生效。","target_path":")" +
                             (jy_.store / "mine").string() + R"("}])");
    EXPECT_FALSE(harness_->invoke_json("install_imported_presets", R"({"customDir":null})").ok);
}

TEST_F(PresetCommands, FavoriteIndexAndCommandKinds) {
    EXPECT_EQ(harness_->invoke("load_local_favorite_preset_index").text, "{}");
    testing::write_text_file(root_.data_root() / "presets" / "index.json", R"({"groups":[],"b":1,"a":2})");
    // The file lists groups first, but the answer comes with its keys sorted: a, b, groups.
    EXPECT_EQ(harness_->invoke("load_local_favorite_preset_index").text, R"({"a":2,"b":1,"groups":[]})");
    // What reads JianyingPro's folder or the user's picks never holds the serial thread.
    for (const char* name : {"scan_local_presets", "scan_builtin_presets", "install_builtin_preset", "install_imported_presets"}) {
        const auto* entry = registry_->find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, ipc::CommandRegistry::Entry::Kind::blocking) << name;
    }
}

// What the page saves comes back unchanged; what the agent reads is the
// normalised light index of it.
TEST_F(PresetCommands, AiPresetIndexRoundTripsAndItsLightFormIsNormalised) {
    EXPECT_EQ(harness_->invoke("load_local_ai_preset_index").text, "{}");
    const char* empty_light = R"({"enabled_preset_ids":[],"kind":"ai_preset_index","presets":[],"schema_version":2})";
    struct Case {
        const char* saved;
        std::string light;
    };
    // What a preset saved with nothing but its id turns into: each missing field is written out
    // with a default, null or a set value such as "unspecified". From the ids "x", "x" and 3 one
    // "x" remains, the unknown key extra is dropped, and so is the preset whose id is a number.
    const std::string defaults =
        R"({"enabled_preset_ids":["x"],"kind":"ai_preset_index","presets":[{"ai_editing_ready":false,)"
        R"("category_ids":["default"],"cover_path":null,"duration_ms":null,"name":null,"orientation":null,)"
        R"("preset_id":"x","preset_path":null,"preview_path":null,"slot_count":null,"slot_max_chars":[],)"
        R"("style_level":null,"subtitle_position":"unspecified","subtitle_style_type":"unspecified","tags":[]}],)"
        R"("schema_version":2})";
    // A preset with its fields filled in keeps their values. The preset "off" is left out because
    // its id is not among the enabled ones, and schema_version is added although the saved index
    // had none.
    const std::string kept =
        R"({"enabled_preset_ids":["y"],"kind":"ai_preset_index","presets":[{"ai_editing_ready":true,)"
        R"("category_ids":["c"],"cover_path":"/c.png","duration_ms":1500,"name":"乙","orientation":"portrait",)"
        R"("preset_id":"y","preset_path":"/p","preview_path":null,"slot_count":2,"slot_max_chars":[8,6],)"
        R"("style_level":"03","subtitle_position":"bottom","subtitle_style_type":"talking_preset","tags":["t"]}],)"
        R"("schema_version":2})";
    // An index that is an array or a text is still stored as sent, and only its light form comes
    // out empty. The fourth case shows that being listed under presets is not enough: with no
    // enabled id the light form holds nothing. Each save replaces the one before, so the cases can
    // share one data root.
    for (const auto& c :
         {Case{R"([1,2])", empty_light}, Case{R"("text")", empty_light}, Case{R"({})", empty_light},
          Case{R"({"enabled_preset_ids":[],"presets":[{"preset_id":"x"}]})", empty_light},
          Case{R"({"schema_version":2,"enabled_preset_ids":["x","x",3],"presets":[{"preset_id":"x","extra":1},{"preset_id":3}]})",
               defaults},
          Case{R"({"enabled_preset_ids":["y"],"presets":[{"preset_id":"y","name":"乙","preset_path":"/p","cover_path":"/c.png",)"
               R"("preview_path":null,"style_level":"03","slot_count":2,"slot_max_chars":[8,6],"duration_ms":1500,)"
               R"("orientation":"portrait","tags":["t"],"ai_editing_ready":true,"category_ids":["c"],)"
               R"("subtitle_position":"bottom","subtitle_style_type":"talking_preset"},{"preset_id":"off"}]})",
               kept}}) {
        const auto saved = harness_->invoke_json("save_local_ai_preset_index", std::string(R"({"index":)") + c.saved + "}");
        ASSERT_TRUE(saved.ok) << c.saved << ": " << saved.text;
        // The answer is the index as stored, read back.
        const auto stored = harness_->invoke("load_local_ai_preset_index").value();
        EXPECT_EQ(stored, testing::parse_json(c.saved));
        EXPECT_EQ(saved.value(), stored) << c.saved;
        // The light index is read from disk, since no command here answers it, and is parsed and
        // written again so that the file's spacing does not matter.
        const auto light = testing::read_text_file(root_.data_root() / "ai-presets" / "ai-preset-index.json");
        EXPECT_EQ(json::write_compact(testing::parse_json(light)), c.light) << c.saved;
    }
    EXPECT_FALSE(harness_->invoke("save_local_ai_preset_index").ok) << "the index is required";
}

TEST_F(PresetCommands, APresetPickedForAiEditingIsCopiedAndAnalysed) {
    const fs::path picks = testing::make_temp_dir("picks");
    const fs::path preset = testing::write_preset(picks, testing::PresetShape{.folder = "重点甲", .name = "重点甲",
                                                                             .texts = {"第一句", "第二句"}, .cover = true});
    const auto copied = harness_->invoke_json("cache_local_preset_as_ai_preset",
                                              R"({"presetDir":")" + preset.string() + R"(","presetName":"展示"})");
    ASSERT_TRUE(copied.ok) << copied.text;
    // The copy is named after the picked folder; the presetName "展示" only shows up as the name in
    // the reply.
    const fs::path copy = root_.data_root() / "ai-presets" / "重点甲";
    // The cover path must point into the copy and not at the user's folder, which may later be
    // moved or deleted.
    EXPECT_EQ(copied.value(), testing::parse_json(R"({"name":"展示","preset_path":")" + copy.string() +
                                                  R"(","cover_path":")" + (copy / "重点甲.png").string() +
                                                  R"(","preview_path":null})"));
    const auto analysed = harness_->invoke_json("analyze_ai_preset_from_dir", R"({"presetDir":")" + copy.string() + R"("})");
    ASSERT_TRUE(analysed.ok) << analysed.text;
    // One slot for each of the two texts the preset was written with.
    EXPECT_EQ(analysed.value().at("slot_count"), 2);
    EXPECT_EQ(analysed.value().at("slug"), "重点甲");
    // The picks folder contains a valid preset one level down but has no preset_draft of its own:
    // the analysis does not search subfolders.
    const auto refused = harness_->invoke_json("analyze_ai_preset_from_dir", R"({"presetDir":")" + picks.string() + R"("})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "请选择有效的剪映预设目录，目录下需要包含 preset_draft。");
}

// Two clients copying the same preset for AI editing at once: every copy
// answers success and the folder is one whole copy, nothing beside it.
TEST_F(PresetCommands, CopiesOfTwoClientsIntoOneAiPresetFolderStayWhole) {
    const fs::path picks = testing::make_temp_dir("picks");
    const fs::path preset = testing::write_preset(
        picks, testing::PresetShape{.folder = "并发", .texts = {"一", "二"}, .resources = {{"a.png", "a"}}, .cover = true});
    const std::string args = R"({"presetDir":")" + preset.string() + R"("})";
    // One copy made before the children start gives the snapshot that the folder must still match
    // after all the others.
    ASSERT_TRUE(harness_->invoke_json("cache_local_preset_as_ai_preset", args).ok);
    const fs::path copy = root_.data_root() / "ai-presets" / "并发";
    const auto whole = testing::snapshot_tree(copy);
    // Two processes with 15 copies each make 30 copies into one folder. Separate processes are
    // used because two clients of the program do not share memory, so a lock inside one process
    // would not keep them apart.
    const auto outcomes = testing::run_in_processes(2, [&](int) {
        // A harness of the child's own: the parent's worker threads do not survive the fork.
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_preset_commands(*registry);
        CommandHarness harness(registry);
        int failures = 0;
        for (int i = 0; i < 15; ++i) {
            const auto done = harness.invoke_json("cache_local_preset_as_ai_preset", args);
            // The reason is printed here because a child hands back only its count of failures;
            // the parent sees nothing else of the reply.
            if (!done.ok) std::fprintf(stderr, "%s\n", done.text.c_str());
            failures += done.ok ? 0 : 1;
        }
        return failures;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    EXPECT_EQ(testing::snapshot_tree(copy), whole);
    // Looks for leftovers of a copy next to the folder. Names with a leading dot are taken as
    // working files, and the lock file is the one allowed to stay.
    for (const auto& entry : list_dir_sorted(copy.parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(!name.starts_with(".") || name == ".并发.install.lock") << name;
    }
}

TEST_F(PresetCommands, OnlinePresetInstallRunsAsyncAndTheCacheScanFindsIt) {
    testing::FakeWebService service;
    auto offers = testing::default_online_preset_offers(1);
    service.serve_online_presets(offers);
    ASSERT_TRUE(service.start());
    ::setenv("TARVO_PRESET_DOWNLOAD_ORIGIN", service.origin().c_str(), 1);
    const std::string slug = offers[0].slug;
    // The digest is taken from the very package the service hands out, so the download passes its
    // check. With folderName null, the store folder and the cache folder both end up named by the
    // slug.
    const std::string args = R"({"downloadUrl":")" + service.origin() + "/down/presets/" + slug + R"(.zip","sha256":")" +
                             sha256_hex(offers[0].package) + R"(","syncToJianying":true,"customDir":")" + store() +
                             R"(","installKind":null,"folderName":null})";
    // The override is removed right after this call and before the first ASSERT, so a failing
    // check cannot leave it set for later tests.
    const auto done = harness_->invoke_json("install_online_preset", args);
    ::unsetenv("TARVO_PRESET_DOWNLOAD_ORIGIN");
    ASSERT_TRUE(done.ok) << done.text;
    const fs::path cache = root_.data_root() / "presets" / slug;
    EXPECT_EQ(keys_of(done.value()), (std::vector<std::string>{"installed", "message", "target_path", "cache_path", "backup_path"}));
    EXPECT_EQ(done.value().at("target_path"), json::Value((jy_.store / slug).string()));
    EXPECT_EQ(done.value().at("cache_path"), json::Value(cache.string()));
    // The cache scan answers an object from slug to cache folder, here with the single preset just
    // installed.
    EXPECT_EQ(harness_->invoke("scan_online_preset_cache").value(),
              testing::parse_json(R"({")" + slug + R"(":")" + cache.string() + R"("})"));
    // Without the override the test service is not the maker's download server.
    const auto refused = harness_->invoke_json("install_online_preset", args);
    EXPECT_EQ(refused.text, "在线预设地址不在允许的官方下载目录中。");
    EXPECT_EQ(registry_->find("install_online_preset")->kind, ipc::CommandRegistry::Entry::Kind::async);
}

}  // namespace
}  // namespace tarvo::presets
