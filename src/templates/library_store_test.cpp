// The template libraries as two clients on one data root meet them, and as a
// client killed half-way through a write leaves them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"
#include "support/draft_fixtures.h"
#include "support/json_helpers.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "templates/hot_template_import.h"
#include "templates/hot_template_save.h"
#include "templates/index_store.h"
#include "templates/library_paths.h"
#include "templates/local_library.h"
#include "templates/template_cache.h"
#include "templates/template_folders.h"
#include "templates/template_test_support.h"
#include "templates/video_template_import.h"
#include "templates/video_template_save.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::parse_json;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

const KitFolders kHotKit{"/kit", "/kit/skills/tarvo-hot-template-skill"};
const KitFolders kVideoKit{"/kit", "/kit/skills/tarvo-video-template-skill"};

// A prepared preset folder named `name`: one text segment, and version.txt,
// which its template's copy carries, to tell two versions apart.
fs::path preset(const fs::path& parent, const std::string& name, const std::string& version = "1") {
    testing::DraftBuilder draft;
    const std::size_t track = draft.add_track("text");
    draft.add_segment(track, draft.add_text("标题 " + version), 0, 3000000);
    const fs::path folder = parent / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", draft.text());
    write_text_file(folder / "version.txt", version);
    return folder;
}

std::set<std::string> slugs_of(const LocalHotTemplateIndex& index) {
    std::set<std::string> out;
    for (const auto& record : index.templates) out.insert(record.slug);
    return out;
}

// What is left in a library that is no template folder: names beside the
// templates other than their lock files.
std::vector<std::string> leftovers(const fs::path& library) {
    std::vector<std::string> out;
    for (const auto& [path, what] : testing_support::snapshot_without_locks(library)) {
        const std::string name = fs::path(path).filename().string();
        if (name.starts_with(".") || name.find(".broken-") != std::string::npos) out.push_back(path);
    }
    return out;
}

TEST(TemplateLibraries, TwoClientsImportingAndListingAtOnceLoseNoRecord) {
    TempDataRoot root;
    constexpr int kClients = 2;
    constexpr int kEach = 25;
    const fs::path work = make_temp_dir("presets");
    for (int client = 0; client < kClients; ++client) {
        for (int i = 0; i < kEach; ++i) preset(work, "c" + std::to_string(client) + "-" + std::to_string(i));
    }
    // Each client imports its presets into both libraries, listing both (the
    // listing repairs and rewrites the index) after every import.
    const auto outcomes = testing::run_in_processes(kClients, [&](int client) {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) {
            const fs::path folder = work / ("c" + std::to_string(client) + "-" + std::to_string(i));
            if (auto hot = import_preset_as_local_hot_template(kHotKit, folder.string(), std::nullopt); !hot) {
                std::fprintf(stderr, "hot %s: %s\n", folder.c_str(), hot.error().c_str());
                ++failures;
            }
            if (auto video = import_preset_as_local_video_template(kVideoKit, folder.string(), std::nullopt); !video) {
                std::fprintf(stderr, "video %s: %s\n", folder.c_str(), video.error().c_str());
                ++failures;
            }
            (void)list_local_templates(LocalLibrary::hot, kHotKit);
            (void)list_local_templates(LocalLibrary::video, kVideoKit);
        }
        return failures == 0 ? 0 : 1;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");

    std::set<std::string> expected;
    for (int client = 0; client < kClients; ++client) {
        for (int i = 0; i < kEach; ++i) expected.insert("c" + std::to_string(client) + "-" + std::to_string(i));
    }
    for (const LocalLibrary library : {LocalLibrary::hot, LocalLibrary::video}) {
        const auto stored = load_local_template_index(library);
        EXPECT_EQ(stored.templates.size(), expected.size());
        EXPECT_EQ(slugs_of(stored), expected);
        for (const std::string& slug : expected) {
            EXPECT_TRUE(is_regular_file_at(local_library_dir(library) / slug / (slug + ".template.json"))) << slug;
        }
        EXPECT_EQ(leftovers(local_library_dir(library)), std::vector<std::string>{});
    }
}

TEST(TemplateLibraries, TwoClientsSavingOneTemplateIntoTheCacheLeaveItWhole) {
    TempDataRoot root;
    const fs::path work = make_temp_dir("presets");
    for (int client = 0; client < 2; ++client) preset(work / std::to_string(client), "demo", std::to_string(client));
    const auto outcomes = testing::run_in_processes(2, [&](int client) {
        const std::string dir = (work / std::to_string(client) / "demo").string();
        for (int i = 0; i < 20; ++i) {
            const auto hot = save_hot_template_config({"demo", std::to_string(client), dir, "{}"}, kHotKit);
            const auto video = save_video_template_config({"demo", std::to_string(client), dir, "{}"}, kVideoKit);
            if (!hot || !video) {
                std::fprintf(stderr, "%s %s\n", hot ? "" : hot.error().c_str(), video ? "" : video.error().c_str());
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    for (const fs::path& cache : {hot_template_cache_dir(), video_template_cache_dir()}) {
        // The configuration and the copy come from the same save.
        const json::Value assembly = parse_json(read_text_file(cache / "demo" / "demo.assembly.json"));
        const std::string version(assembly.at("template_name").as_string());
        EXPECT_EQ(read_text_file(cache / "demo" / "demo" / "version.txt"), version) << cache;
        EXPECT_EQ(leftovers(cache), std::vector<std::string>{});
    }
}

// The templates the real imports wrote, listed again from their folders once
// the index is damaged: nothing the user imported goes missing.
TEST(TemplateLibraries, ADamagedIndexIsRebuiltFromTheImportedFolders) {
    TempDataRoot root;
    const fs::path work = make_temp_dir("presets");
    for (const LocalLibrary library : {LocalLibrary::hot, LocalLibrary::video}) {
        SCOPED_TRACE(library == LocalLibrary::hot ? "hot" : "video");
        const KitFolders& kit = library == LocalLibrary::hot ? kHotKit : kVideoKit;
        for (const char* name : {"first", "second"}) {
            const std::string folder = preset(work, name).string();
            const auto imported = library == LocalLibrary::hot
                                      ? import_preset_as_local_hot_template(kit, folder, std::string("名 ") + name)
                                      : import_preset_as_local_video_template(kit, folder, std::string("名 ") + name);
            ASSERT_TRUE(imported) << imported.error();
        }
        const auto before = list_local_templates(library, kit);
        ASSERT_EQ(before.templates.size(), 2u);
        const std::string damaged = "{\"templates\": [";
        write_text_file(local_library_index_path(library), damaged);

        ::testing::internal::CaptureStderr();
        const auto after = list_local_templates(library, kit);
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(told.find("本地模板索引无法读取，已移到"), std::string::npos) << told;
        ASSERT_EQ(slugs_of(after), slugs_of(before));
        for (const auto& was : before.templates) {
            const auto* now = find_local_template_by_slug(after.templates, was.slug);
            ASSERT_NE(now, nullptr) << was.slug;
            EXPECT_EQ(now->name, was.name);
            EXPECT_EQ(now->template_dir, was.template_dir);
            EXPECT_EQ(now->template_config_file, was.template_config_file);
            EXPECT_EQ(now->tool_dir, kit.tool_dir);
            EXPECT_EQ(now->tags, was.tags);
            EXPECT_EQ(now->orientation, was.orientation);
            EXPECT_EQ(now->duration_ms, was.duration_ms);
            EXPECT_EQ(now->template_kind, was.template_kind);
            EXPECT_EQ(now->template_config, was.template_config);
        }
        // Stored again, and the damaged file kept whole beside it.
        EXPECT_EQ(slugs_of(load_local_template_index(library)), slugs_of(before));
        std::vector<std::string> aside;
        for (const auto& entry : list_dir_sorted(local_library_dir(library))) {
            if (entry.path().filename().string().starts_with("index.json.broken-")) {
                aside.push_back(read_text_file(entry.path()));
            }
        }
        EXPECT_EQ(aside, std::vector<std::string>{damaged});
    }
}

// The folders are the truth when index.json is gone: the listing rebuilds it
// and says so, and the next import keeps every template beside its own. A
// library whose index cannot be written still lists what is on disk.
TEST(TemplateLibraries, AMissingOrUnwritableIndexStillListsEveryImportedFolder) {
    TempDataRoot root;
    const fs::path work = make_temp_dir("presets");
    for (const LocalLibrary library : {LocalLibrary::hot, LocalLibrary::video}) {
        SCOPED_TRACE(library == LocalLibrary::hot ? "hot" : "video");
        const KitFolders& kit = library == LocalLibrary::hot ? kHotKit : kVideoKit;
        const auto import = [&](const std::string& name) {
            const std::string folder = preset(work, name).string();
            const auto imported = library == LocalLibrary::hot
                                      ? import_preset_as_local_hot_template(kit, folder, name)
                                      : import_preset_as_local_video_template(kit, folder, name);
            ASSERT_TRUE(imported) << imported.error();
        };
        import("first");
        import("second");
        const auto before = list_local_templates(library, kit);
        ASSERT_EQ(before.templates.size(), 2u);
        EXPECT_TRUE(before.warnings.empty());

        fs::remove(local_library_index_path(library));
        ::testing::internal::CaptureStderr();
        const auto rebuilt = list_local_templates(library, kit);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(slugs_of(rebuilt), slugs_of(before));
        EXPECT_EQ(rebuilt.warnings, std::vector<std::string>{"本地模板索引缺失，已按模板目录重建（2 个模板）"});
        EXPECT_NE(serialize_local_template_index_reply(rebuilt).find("\"warnings\":[\"本地模板索引缺失"),
                  std::string::npos);
        EXPECT_EQ(slugs_of(load_local_template_index(library)), slugs_of(before));
        EXPECT_TRUE(list_local_templates(library, kit).warnings.empty());

        // Gone again, then an import: the index holds all three.
        fs::remove(local_library_index_path(library));
        ::testing::internal::CaptureStderr();
        import("third");
        ::testing::internal::GetCapturedStderr();
        const std::string text = read_text_file(local_library_index_path(library));
        for (const auto& was : before.templates) EXPECT_NE(text.find("\"" + was.slug + "\""), std::string::npos) << was.slug;
        EXPECT_EQ(list_local_templates(library, kit).templates.size(), 3u);

        // No lock can be taken beside the index (a folder stands at its
        // name): the listing still shows every template, and says why.
        const fs::path lock = local_library_dir(library) / ("." + local_library_index_path(library).filename().string() + ".lock");
        fs::remove(lock);
        fs::create_directory(lock);
        fs::remove(local_library_index_path(library));
        const auto unwritable = list_local_templates(library, kit);
        EXPECT_EQ(unwritable.templates.size(), 3u);
        ASSERT_EQ(unwritable.warnings.size(), 1u);
        EXPECT_TRUE(unwritable.warnings[0].starts_with("本地模板索引无法写入，列表按磁盘上的模板目录显示：")) << unwritable.warnings[0];
        EXPECT_FALSE(fs::exists(local_library_index_path(library)));
        for (const auto& record : unwritable.templates) EXPECT_FALSE(record.template_config.is_null()) << record.slug;
        fs::remove(lock);
    }
}

// One template write over an existing template, by the real function.
struct Writer {
    const char* name;
    fs::path library;
    std::function<Status(const fs::path& preset, const std::string& version)> write;
    // The template as the user sees it: its folder, when it is listed whole.
    std::function<std::optional<fs::path>()> shown;
};

std::optional<fs::path> listed_locally(LocalLibrary library, const KitFolders& kit) {
    const auto index = list_local_templates(library, kit);
    const auto* record = find_local_template_by_slug(index.templates, "demo");
    if (record == nullptr || record->template_config.is_null()) return std::nullopt;
    return fs::path(record->template_dir);
}

std::optional<fs::path> scanned(const Result<json::Object>& scan, const fs::path& cache) {
    if (!scan) return std::nullopt;
    const json::Value* entry = scan->if_contains("demo");
    if (entry == nullptr || entry->at("config_path").is_null()) return std::nullopt;
    return cache / "demo";
}

std::vector<Writer> writers() {
    const auto status = [](const auto& result) -> Status {
        if (!result) return fail(result.error());
        return {};
    };
    return {
        {"hot import", local_hot_template_dir(),
         [=](const fs::path& p, const std::string& v) {
             return status(import_preset_as_local_hot_template(kHotKit, p.string(), v));
         },
         [] { return listed_locally(LocalLibrary::hot, kHotKit); }},
        {"video import", local_video_template_dir(),
         [=](const fs::path& p, const std::string& v) {
             return status(import_preset_as_local_video_template(kVideoKit, p.string(), v));
         },
         [] { return listed_locally(LocalLibrary::video, kVideoKit); }},
        {"hot save", hot_template_cache_dir(),
         [=](const fs::path& p, const std::string& v) {
             return status(save_hot_template_config({"demo", v, p.string(), "{}"}, kHotKit));
         },
         [] { return scanned(scan_hot_template_cache(), hot_template_cache_dir()); }},
        {"video save", video_template_cache_dir(),
         [=](const fs::path& p, const std::string& v) {
             return status(save_video_template_config({"demo", v, p.string(), "{}"}, kVideoKit));
         },
         [] { return scanned(scan_video_template_cache(), video_template_cache_dir()); }},
    };
}

// A child runs the write and is killed with SIGKILL at one step of it; after
// the start-up recovery the user sees the previous template or the new one,
// whole (its configuration and its copy from the same write), and nothing of
// the dead write is left.
TEST(TemplateLibraries, AKillAtAnyStepLeavesThePreviousOrTheNewTemplateWhole) {
    const struct {
        const char* step;
        const char* shown_version;
    } steps[] = {{"begun", "old"}, {"staged", "old"}, {"placed", "new"}};
    for (const auto& step : steps) {
        for (std::size_t w = 0; w < writers().size(); ++w) {
            TempDataRoot root;
            const Writer writer = writers()[w];  // its folders in this round's data root
            SCOPED_TRACE(std::string(writer.name) + " killed at " + step.step);
            const fs::path work = make_temp_dir("presets");
            ASSERT_TRUE(writer.write(preset(work / "old", "demo", "old"), "old"));
            const fs::path fresh = preset(work / "new", "demo", "new");

            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(ready[0]);
                detail::set_template_write_hook([&](std::string_view at, const fs::path&, const fs::path&) {
                    if (at != step.step) return;
                    const char byte = 1;
                    (void)::write(ready[1], &byte, 1);
                    while (true) ::pause();
                });
                (void)writer.write(fresh, "new");
                ::_exit(3);  // the step was never reached
            }
            ::close(ready[1]);
            char byte = 0;
            const bool reached = ::read(ready[0], &byte, 1) == 1;
            ::close(ready[0]);
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(reached) << "the child ended without reaching the step";

            recover_interrupted_writes();
            const auto shown = writer.shown();
            ASSERT_TRUE(shown.has_value());
            const json::Value assembly = parse_json(read_text_file(*shown / "demo.assembly.json"));
            EXPECT_EQ(assembly.at("template_name").as_string(), step.shown_version);
            EXPECT_EQ(read_text_file(*shown / "demo" / "version.txt"), step.shown_version);
            EXPECT_EQ(leftovers(writer.library), std::vector<std::string>{});

            // And the next write goes through as usual.
            ASSERT_TRUE(writer.write(fresh, "new"));
            EXPECT_EQ(read_text_file(writer.library / "demo" / "demo" / "version.txt"), "new");
        }
    }
}

// A client without the one-step exchange, killed between its two renames,
// leaves the previous template only under its "replaced" name: recovery finds
// it from that name alone and puts it back, and clears the staging folders.
// Other dot-names are no write's and stay.
TEST(TemplateLibraries, RecoveryPutsBackATemplateLeftAsideByADeadClient) {
    TempDataRoot root;
    const fs::path work = make_temp_dir("presets");
    ASSERT_TRUE(import_preset_as_local_hot_template(kHotKit, preset(work, "demo").string(), std::nullopt));
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string tail = "-" + std::to_string(ended) + "-0-0123456789abcdef";
    const fs::path library = local_hot_template_dir();
    fs::rename(library / "demo", library / (".demo.replaced" + tail));
    fs::create_directories(library / (".demo.staging" + tail) / "demo");
    fs::create_directories(library / ".demo.replaced" / "not ours");  // no name of a write: left alone

    recover_interrupted_writes();
    EXPECT_EQ(listed_locally(LocalLibrary::hot, kHotKit), library / "demo");
    EXPECT_EQ(leftovers(library), std::vector<std::string>{".demo.replaced"});

    // A listing by another client before any recovery ran puts it back too,
    // instead of dropping its record for good.
    fs::rename(library / "demo", library / (".demo.replaced" + tail));
    EXPECT_EQ(listed_locally(LocalLibrary::hot, kHotKit), library / "demo");
}

}  // namespace
}  // namespace tarvo::templates
