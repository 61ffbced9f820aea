/*
 * Exercises preset import from the job and command entry points down to the path, limit, copy and
 * JSON-walk helpers, using real files, ZIPs, sockets and child processes in temporary folders. The
 * fixture gives a test its own data root and an import context whose neighbours can be swapped for
 * fakes. A typical test builds a preset, runs a job, then compares the returned entries with what
 * stands in the libraries, the index and the work folder. Install faults and step hooks are
 * process-wide, so they are cleared after the call or set in a child process.
 */
#include "template_import/template_import.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <random>

#include "app/fs.h"
#include "app/paths.h"
#include "app/zip_reader.h"
#include "ipc/dispatcher.h"
#include "support/fake_invoke.h"
#include "support/generation/fake_python_core.h"
#include "support/processes.h"
#include "support/template_draft_fixtures.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "support/zip_writer.h"
#include "commands/template_import/commands.h"
#include "draft_template/editor_commands.h"
#include "draft_template/validation.h"
#include "template_import/preset_files.h"
#include "templates/index_store.h"
#include "templates/video_template_analysis.h"
#include "generation/python_core.h"

namespace tarvo::template_import {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// A small preset draft with one text slot; `extra_video` names a media file.
std::string draft_json(const std::string& extra_video = "") {
    // The materials hold "videos" and "audios" as arrays even when nothing goes into them, because
    // several tests reach into the parsed draft with as_array() and append. Leaving either member
    // out would break those tests before the import runs.
    json::Object draft;
    json::Object materials;
    json::Array texts;
    texts.push_back(json::Object{{"id", "T1"}, {"content", R"({"text":"重点字幕"})"}});
    materials["texts"] = std::move(texts);
    json::Array videos;
    if (!extra_video.empty()) videos.push_back(json::Object{{"id", "V1"}, {"path", extra_video}, {"type", "photo"}});
    materials["videos"] = std::move(videos);
    materials["audios"] = json::Array{};
    draft["materials"] = std::move(materials);
    // The text shows on a text track, as the editor saves it.
    json::Object segment{{"id", "S1"}, {"material_id", "T1"},
                         {"target_timerange", json::Object{{"start", 0}, {"duration", 1000000}}}};
    // The segment's material_id "T1" is the id of the text material above, so the slot is tied to
    // something shown on a track from 0 for 1000000 units. A text material that no segment refers
    // to would be a different kind of draft.
    draft["tracks"] = json::Array{json::Object{{"type", "text"}, {"segments", json::Array{segment}}}};
    return json::write_compact(draft);
}

// Gives back the preset folder, not the draft folder inside it. The search for presets looks for a
// draft inside "preset_draft", so the layout <parent>/<name>/preset_draft/draft_content.json is
// what turns a plain folder into a preset; the last part of the path becomes the preset's name in
// the entries.
fs::path make_preset(const fs::path& parent, const std::string& name, const std::string& draft = draft_json()) {
    const fs::path preset = parent / name;
    write_text_file(preset / "preset_draft" / "draft_content.json", draft);
    return preset;
}

// Every file below a folder, as relative paths.
std::vector<std::string> files_below(const fs::path& root) {
    // A root that does not exist gives the same empty list as an empty folder, so a check that
    // nothing was left also holds for a library that was not created at all.
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        // The iterator yields sub-folders as well as files, and both go into the list. An empty
        // folder forgotten in a library or in the work root therefore makes an emptiness check
        // fail too.
        out.push_back(fs::relative(it->path(), root).string());
    }
    // Directory iteration has no defined order, so the list is sorted before it is handed out; one
    // test compares two such lists taken at different times.
    std::sort(out.begin(), out.end());
    return out;
}

// The import's commands alone, as the page calls them.
std::shared_ptr<ipc::CommandRegistry> import_commands() {
    // A command harness takes this registry and calls commands by name with JSON arguments, which
    // brings the argument checks and the JSON form of the entries under test, not just the job
    // functions.
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_template_import_commands(*registry);
    return registry;
}

// Shared ground of the tests that run whole imports. The context starts with the default
// neighbours and no app; a test that needs another packer or installer replaces that one function
// in its context before it starts the job.
class ImportTest : public ::testing::Test {
protected:
    // Declared first, so the temporary data root is in place before the context is built and is
    // taken down after it. Library, AI preset and work paths are asked for afresh at each use, not
    // stored.
    testing::TempDataRoot root_;
    ImportContext context_{nullptr, default_import_neighbours()};

    fs::path library(bool hot) const {
        return templates::local_library_dir(hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video);
    }
    // Holds only where the libraries and the AI preset folder were empty beforehand: a template
    // installed earlier in the same test, or just an index.json, makes it fail. The label tells
    // which case of a loop left something behind.
    void expect_nothing_left(const std::string& label) const {
        EXPECT_TRUE(files_below(library(true)).empty()) << label;
        EXPECT_TRUE(files_below(library(false)).empty()) << label;
        EXPECT_TRUE(files_below(app_data_dir() / "ai-presets").empty()) << label;
        EXPECT_TRUE(files_below(import_work_root()).empty()) << label;
    }
};

TEST_F(ImportTest, ZipWithItsDirectoryInReverseOrderImports) {
    // The upper-case extension is part of the test: a package has to be known as a ZIP whatever
    // the letter case of its suffix.
    const fs::path zip = make_temp_dir("zip") / "pack.ZIP";
    // With the directory reversed, the entries of files come before those of the folders that hold
    // them, so extraction cannot count on a folder's own entry having been met first. "Intro.png"
    // lies beside the preset folder, not in it.
    testing::write_zip(zip,
                       {{"Intro/", ""},
                        {"Intro/preset_draft/", ""},
                        {"Intro/preset_draft/draft_content.json", draft_json()},
                        {"Intro.png", "cover"}},
                       {.reverse_directory = true});
    // The path is passed with a leading blank. The import finds the file all the same, yet the
    // entry repeats the path just as it was given, blank included, so a page can match an answer
    // to its request.
    const auto entries = import_local_templates_job(context_, {" " + zip.string()}, "video", std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    const auto& entry = entries->front();
    EXPECT_TRUE(entry.ok) << entry.message;
    EXPECT_EQ(entry.source_path, " " + zip.string());
    EXPECT_EQ(entry.message, "导入成功");
    ASSERT_TRUE(entry.template_record);
    const fs::path folder = library(false) / "Intro";
    // The name appears twice on purpose: library/Intro is the template's folder with its report
    // and configuration, and library/Intro/Intro is the copy of the preset inside it.
    EXPECT_TRUE(fs::is_regular_file(folder / "Intro" / "preset_draft" / "draft_content.json"));
    EXPECT_TRUE(fs::is_regular_file(folder / "import-report.json"));
    const auto index = templates::load_local_video_template_index();
    ASSERT_EQ(index.templates.size(), 1u);
    EXPECT_EQ(index.templates[0].slug, "Intro");
    // Paths of the record point into the template's own copy, not the work folder.
    EXPECT_EQ(entry.template_record->template_dir, display_path(folder));
    EXPECT_EQ(entry.template_record->template_config_file.find("template-import-work"), std::string::npos);
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

// Inputs an attacker could hand the import, each refused with its own text
// and nothing left behind in any library or in the work folder.
TEST_F(ImportTest, HostileInputsAreRefusedAndLeaveNothing) {
    const fs::path dir = make_temp_dir("hostile");
    // `make` is a function so that an input is created only when its turn comes, and `expected` is
    // one because some refusals quote the canonical path of the input, which can be resolved only
    // once the input exists.
    struct Case {
        std::string label;
        std::function<fs::path()> make;
        std::function<std::string(const fs::path&)> expected;
    };
    const auto zip_of = [&](const std::string& name, std::vector<testing::ZipTestEntry> entries) {
        // Captures by value, since the name and the entries are parameters that are gone by the
        // time the loop further down calls the function. The makers written out below capture by
        // reference, which works because `dir` outlives the loop.
        return std::function<fs::path()>([=] {
            const fs::path path = dir / (name + ".zip");
            testing::write_zip(path, entries);
            return path;
        });
    };
    std::vector<Case> cases;
    const auto add = [&](std::string label, std::function<fs::path()> make,
                         std::function<std::string(const fs::path&)> expected) {
        cases.push_back({std::move(label), std::move(make), std::move(expected)});
    };
    const auto fixed = [](std::string text) {
        return std::function<std::string(const fs::path&)>([text](const fs::path&) { return text; });
    };
    // A valid draft entry that the link, encrypted and size cases copy and then change in one
    // respect, so that the refusal can be put down to that one change.
    testing::ZipTestEntry draft{"p/preset_draft/draft_content.json", draft_json()};
    testing::ZipTestEntry escape{"../escape.txt", "x"};
    add("traversal", zip_of("traversal", {draft, escape}), fixed("预设包含不安全路径：../escape.txt"));
    testing::ZipTestEntry link = draft;
    link.data = "/etc/passwd";
    // Octal 0120777 is the Unix symbolic link type 0120000 together with the permission bits 0777.
    // For such an entry the data is the link's target, here a path outside the package.
    link.unix_mode = 0120777;
    add("link entry", zip_of("link", {link}), fixed("ZIP 中包含符号链接。"));
    testing::ZipTestEntry encrypted = draft;
    encrypted.method = testing::kZipStored;
    encrypted.encrypted = true;
    add("encrypted", zip_of("encrypted", {encrypted}), fixed(kZipPasswordRequired));
    testing::ZipTestEntry lie = draft;
    lie.method = testing::kZipStored;
    // The directory claims 3 bytes while the stored draft text is much longer. The import has to
    // compare what it really reads with the claim, since its size limits would mean little if a
    // package could understate its contents.
    lie.declared_size = 3;
    add("size lie", zip_of("lie", {lie}), fixed("ZIP 解压大小与目录信息不一致。"));
    // "a/B.json" and "A/b.JSON" differ as bytes but become one path once letter case is folded. On
    // a file system that ignores case the second would overwrite the first, so the pair counts as
    // a duplicate.
    add("duplicate by case", zip_of("dup", {draft, {"a/B.json", "{}"}, {"A/b.JSON", "{}"}}), fixed("ZIP 包含重复路径。"));
    add("too many entries",
        [&] {
            // One entry more than the limit, each with a name of its own so that the duplicate
            // check cannot answer first. None of them is a preset either, so the expected text
            // also shows that the count is judged before presets are looked for.
            std::vector<testing::ZipTestEntry> many(kMaxZipEntries + 1);
            for (std::uint64_t k = 0; k < many.size(); ++k) {
                many[k].name = std::to_string(k);
                many[k].method = testing::kZipStored;
            }
            const fs::path path = dir / "bomb.zip";
            // The classic end record of a ZIP counts entries in 16 bits; the zip64 records hold
            // larger counts, so the archive can state its true number of entries.
            testing::write_zip(path, many, {.zip64 = true});
            return path;
        },
        fixed("ZIP 文件数量超过导入限制。"));
    add("fifo in a folder",
        [&] {
            const fs::path folder = dir / "with-fifo";
            make_preset(folder, "p");
            // Opening a FIFO for reading blocks until somebody opens it for writing. The name ends
            // in .json, where the import would look for a document, so the file's type must be
            // checked before it is opened or the test would hang here.
            EXPECT_EQ(::mkfifo((folder / "p" / "preset_draft" / "pipe.json").c_str(), 0600), 0);
            return folder;
        },
        [](const fs::path& input) {
            // The refusal quotes the path after the input has been resolved, so the expected text
            // goes through canonical() as well; a temp folder reached through a link would
            // otherwise give two spellings.
            return "不支持特殊文件：" + (fs::canonical(input) / "p" / "preset_draft" / "pipe.json").string();
        });
    add("socket in a folder",
        [&] {
            const fs::path folder = dir / "with-socket";
            make_preset(folder, "p");
            const fs::path sock = folder / "s.sock";
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            // bind() is what creates the socket file at this path. The path has to fit into
            // sun_path, because snprintf cuts a longer one and the file would then not be the one
            // the expected text names.
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
            // Closing the descriptor does not remove a bound socket's file, so the folder handed
            // back still contains it.
            return folder;
        },
        [](const fs::path& input) { return "不支持特殊文件：" + (fs::canonical(input) / "s.sock").string(); });
    add("link in a folder",
        [&] {
            const fs::path folder = dir / "with-link";
            make_preset(folder, "p");
            // A link is refused for being a link, before its target is looked at. Following it
            // would bring a file from elsewhere on the machine into the template under a
            // harmless-looking .json name.
            fs::create_symlink("/etc/hostname", folder / "p" / "preset_draft" / "x.json");
            return folder;
        },
        [](const fs::path& input) {
            return "不支持符号链接或目录联接：" + (fs::canonical(input) / "p" / "preset_draft" / "x.json").string();
        });
    add("not a package",
        [&] {
            // An existing regular file that is neither a folder nor named as a ZIP, so the refusal
            // comes from the kind of input and not from a failed read.
            write_text_file(dir / "pack.rar", "rar");
            return dir / "pack.rar";
        },
        fixed("请选择预设文件夹或 ZIP 文件。"));
    add("no preset",
        [&] {
            write_text_file(dir / "empty" / "readme.txt", "nothing");
            return dir / "empty";
        },
        fixed("输入中没有找到预设：草稿文件夹须放在 preset_draft 中，内含 draft_content.json 或 draft_info.json。"));
    for (const auto& c : cases) {
        // Built once per case and then used for three imports, as hot template, video template and
        // key subtitles. Making it again would fail for some cases, for example mkfifo() on a name
        // that already exists.
        const fs::path input = c.make();
        for (const std::string kind : {"hot", "video"}) {
            const auto entries = import_local_templates_job(context_, {input.string()}, kind, std::nullopt);
            ASSERT_TRUE(entries) << c.label << ": " << entries.error();
            ASSERT_EQ(entries->size(), 1u) << c.label;
            EXPECT_FALSE(entries->front().ok) << c.label;
            EXPECT_EQ(entries->front().message, c.expected(input)) << c.label;
            // The input's own failure names the input; a preset's names the preset below it.
            EXPECT_EQ(entries->front().source_path.rfind(input.string(), 0), 0u) << c.label;
            // Checked after each kind and not just at the end, so a leftover is blamed on the
            // import that caused it and the next one starts from empty libraries.
            expect_nothing_left(c.label + " " + kind);
        }
        const auto presets = import_local_ai_presets_job(context_, {input.string()}, std::nullopt);
        ASSERT_TRUE(presets) << c.label;
        ASSERT_EQ(presets->size(), 1u) << c.label;
        EXPECT_EQ(presets->front().message, c.expected(input)) << c.label;
        expect_nothing_left(c.label + " key subtitles");
    }
}

TEST_F(ImportTest, CommandsRefuseTooManyInputsAndUnknownKinds) {
    testing::CommandHarness harness(import_commands());
    json::Array many;
    // One above the limit of 128. The paths do not exist, so the expected error also shows that
    // the count is checked before the inputs are looked at; otherwise there would be 129 entries
    // about missing paths.
    for (int k = 0; k < 129; ++k) many.emplace_back("/nowhere/" + std::to_string(k));
    json::Array few{"/nowhere/x"};
    struct Case {
        std::string command;
        json::Object args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"import_local_templates", {{"paths", many}, {"templateKind", "hot"}}, "单次最多选择 128 个输入。"},
        {"import_local_templates", {{"paths", few}, {"templateKind", "Hot"}}, "模板类型必须为 hot 或 video。"},
        {"import_local_ai_presets", {{"paths", many}}, "单次最多选择 128 个输入。"},
    };
    // These refusals fail the whole command, so there are no entries at all. That differs from a
    // bad input within the limit, which leaves the command successful and fails its own entry. The
    // kind is compared exactly, which is why "Hot" is refused.
    for (const auto& c : cases) {
        const auto outcome = harness.invoke(c.command, c.args);
        EXPECT_FALSE(outcome.ok) << c.command;
        EXPECT_EQ(outcome.text, c.error) << c.command;
    }
    expect_nothing_left("refused commands");
    // 128 inputs are taken; each missing one answers its own entry.
    json::Array limit;
    for (int k = 0; k < 128; ++k) limit.emplace_back("/nowhere/" + std::to_string(k));
    const auto outcome = harness.invoke("import_local_templates", json::Object{{"paths", limit}, {"templateKind", "video"}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().as_array().size(), 128u);
}

TEST_F(ImportTest, OnePresetFailingDoesNotStopTheOthers) {
    const fs::path input = make_temp_dir("three");
    make_preset(input, "a");
    // The text is valid JSON but an array, so it passes the parser and is refused by the check
    // that a main draft is an object. It stands between two good presets to show that the job goes
    // on after a failure.
    make_preset(input, "b", "[1, 2]");
    make_preset(input, "c");
    // The two kinds install into different libraries, so the second round meets no template of the
    // same name although no leave to replace is given.
    for (const bool hot : {false, true}) {
        const auto entries = import_local_templates_job(context_, {input.string()}, hot ? "hot" : "video", std::nullopt);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 3u);
        EXPECT_TRUE((*entries)[0].ok) << (*entries)[0].message;
        EXPECT_FALSE((*entries)[1].ok);
        EXPECT_EQ((*entries)[1].message, "主草稿 JSON 必须为对象。");
        EXPECT_EQ((*entries)[1].name, "b");
        EXPECT_EQ((*entries)[1].source_path, display_path(fs::canonical(input) / "b"));
        EXPECT_TRUE((*entries)[2].ok) << (*entries)[2].message;
        const auto index = hot ? templates::load_local_hot_template_index() : templates::load_local_video_template_index();
        std::vector<std::string> slugs;
        for (const auto& r : index.templates) slugs.push_back(r.slug);
        std::sort(slugs.begin(), slugs.end());
        // The index is compared as a whole list of slugs: "b" must be absent from it, not just
        // marked as failed in the reply, and its folder must be absent from the library as well.
        EXPECT_EQ(slugs, (std::vector<std::string>{"a", "c"}));
        EXPECT_FALSE(fs::exists(library(hot) / "b"));
    }
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

// A preset from outside may name any file on the machine; the template
// takes only what lies in the package and its resource root.
TEST_F(ImportTest, FilesOutsideThePackageAreReportedNotCopied) {
    const fs::path home = make_temp_dir("home");
    write_text_file(home / "secret.png", "private photo");
    // This file's path contains a Resources folder, so it looks like a shared material. It must
    // still not be taken from where it lies, because a suffix is looked up only below the import's
    // own resource root, and this input has none.
    write_text_file(home / "Resources" / "secret2.png", "private too");
    const fs::path input = make_temp_dir("outside");
    json::Value draft = json::parse(draft_json((home / "secret.png").string())).value();
    draft.as_object()["materials"].as_object()["audios"].as_array().push_back(
        json::Object{{"id", "A1"}, {"path", (home / "Resources" / "secret2.png").string()}});
    make_preset(input, "p", json::write_compact(draft));
    for (const bool hot : {true, false}) {
        const auto entries = import_local_templates_job(context_, {input.string()}, hot ? "hot" : "video", std::nullopt);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 1u);
        const auto& entry = entries->front();
        ASSERT_TRUE(entry.ok) << entry.message;
        // The two kinds report by different roads. For a hot template the warning names the full
        // path and says that the file lies outside the preset and its resources; for a video
        // template it names the suffix below Resources that could not be looked up.
        if (hot) {
            EXPECT_NE(std::find(entry.warnings.begin(), entry.warnings.end(), "未打包：" + (home / "secret.png").string() +
                                                                                     "（文件不在预设和它的资源目录中，不随模板打包）"),
                      entry.warnings.end());
        } else {
            EXPECT_NE(std::find(entry.warnings.begin(), entry.warnings.end(), "找不到公共资源目录，未打包素材：secret2.png"),
                      entry.warnings.end());
        }
        // Both files have "secret" in their names, so a search of the relative paths finds either
        // of them wherever in the library it might have been put.
        for (const auto& file : files_below(library(hot))) {
            EXPECT_EQ(file.find("secret"), std::string::npos) << file;
        }
        const auto report = json::parse(read_text_file(library(hot) / "p" / "import-report.json")).value();
        // The report stored beside the template and the entry shown to the user must carry the
        // same number of warnings, or one of the two would hide that material is missing.
        EXPECT_EQ(report.as_object().at("warnings").as_array().size(), entry.warnings.size());
    }
}

// The template's analysis is given the draft the import parsed: it must be
// the draft as the import left it in the copy (the official audio cache's
// path taken out), so the assembly is what an analysis of the installed
// copy gives.
TEST_F(ImportTest, TheTemplatesAnalysisReadsTheDraftAsTheImportLeftIt) {
    const fs::path input = make_temp_dir("as-left");
    const fs::path preset = input / "p";
    write_text_file(preset / "Resources" / "media" / "a.mp4", "video");
    write_text_file(preset / "Resources" / "m" / "cache.mp3", "audio");
    json::Value draft = json::parse(draft_json((preset / "Resources" / "media" / "a.mp4").string())).value();
    // These members make it the editor's own music: type "music" with a resource id, a music id
    // and the source "pgc". The strip empties its path, so the cached file must not turn up among
    // the resources of the assembly.
    draft.as_object()["materials"].as_object()["audios"].as_array().push_back(
        json::Object{{"id", "A1"}, {"type", "music"}, {"resource_id", "r1"}, {"music_id", "m1"},
                     {"music_source", "pgc"}, {"path", (preset / "Resources" / "m" / "cache.mp3").string()}});
    make_preset(input, "p", json::write_compact(draft));
    const auto entries = import_local_templates_job(context_, {preset.string()}, "video", std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    ASSERT_TRUE(entries->front().ok) << entries->front().message;

    const fs::path installed = library(false) / "p";
    const auto assembly = json::parse(read_text_file(installed / "p.assembly.json"));
    ASSERT_TRUE(assembly);
    // A second analysis that reads the installed copy from disk serves as the yardstick. If the
    // import had analysed the draft as it was before the strip, the resources would differ here.
    const auto again = templates::analyze_video_template(installed / "p", "p", "p");
    ASSERT_TRUE(again) << again.error();
    // These members depend on the draft's content alone. The folder the preset was read from is
    // checked by itself further down, since that is where a work path could slip through.
    for (const char* key : {"resources", "title_slots", "excluded_title_slots", "excluded_media_slots",
                            "subtitle_style_groups", "duration_ms"}) {
        EXPECT_EQ(json::write_compact(assembly->at(key)), json::write_compact(again->at(key))) << key;
    }
    EXPECT_EQ(json::write_compact(assembly->at("resources")), R"(["media/a.mp4"])");
    // Both configurations name the template's copy of the preset, never the
    // import's work folder it was analysed in.
    EXPECT_EQ(assembly->at("source_preset_dir").as_string(), display_path(installed / "p"));
    for (const char* file : {"p.assembly.json", "p.template.json"}) {
        EXPECT_EQ(read_text_file(installed / file).find(display_path(import_work_root())), std::string::npos) << file;
    }
}

// A large draft's excluded slots are written on threads of their own: the
// assembly is still its own pretty text, with the slots an analysis of the
// installed copy gives, whatever the draft's size.
TEST_F(ImportTest, TheAssemblyIsItsOwnPrettyTextAtEverySize) {
    // A small and a large list, meant to reach both ways of writing the excluded slots. The slots
    // and the text have to satisfy the same checks at both sizes.
    for (const int count : {3, 1200}) {
        const fs::path input = make_temp_dir("sizes");
        const std::string name = "p" + std::to_string(count);
        const fs::path preset = input / name;
        write_text_file(preset / "Resources" / "media" / "a.mp4", "video");
        json::Value draft = json::parse(draft_json()).value();
        json::Array& videos = draft.as_object()["materials"].as_object()["videos"].as_array();
        json::Array segments;
        for (int i = 0; i < count; ++i) {
            const std::string id = "V" + std::to_string(i);
            // The material name contains a double quote, so the writer has to escape it. A piece
            // of text put together without escaping would no longer parse, or would not match when
            // it is written again.
            videos.push_back(json::Object{{"id", id}, {"type", "video"}, {"width", 1080}, {"height", 1920},
                                          {"path", (preset / "Resources" / "media" / "a.mp4").string()},
                                          {"material_name", "a\"" + std::to_string(i) + ".mp4"}});
            // The starts follow one another without a gap. For the largest index the product is
            // 1199 * 1000000 = 1199000000, which still fits a 32-bit int.
            segments.push_back(json::Object{{"id", "S" + id}, {"material_id", id},
                                            {"target_timerange", json::Object{{"start", i * 1000000},
                                                                              {"duration", 1000000}}}});
        }
        draft.as_object()["tracks"].as_array().push_back(
            json::Object{{"type", "video"}, {"segments", std::move(segments)}});
        make_preset(input, name, json::write_compact(draft));
        const auto entries = import_local_templates_job(context_, {preset.string()}, "video", std::nullopt);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_TRUE(entries->front().ok) << entries->front().message;

        const fs::path installed = library(false) / name;
        const std::string text = read_text_file(installed / (name + ".assembly.json"));
        const auto assembly = json::parse(text);
        ASSERT_TRUE(assembly);
        // Parsing the file and writing it again must give the same bytes, plus the closing line
        // break. That catches a wrong indent, comma or order at the joints between separately
        // written pieces, which a comparison of parsed values would miss.
        EXPECT_EQ(text, json::write_pretty(*assembly) + "\n") << count;
        EXPECT_EQ(text.find(display_path(import_work_root())), std::string::npos) << count;
        EXPECT_EQ(assembly->at("excluded_media_slots").as_array().size(), static_cast<std::size_t>(count));
        const auto again = templates::analyze_video_template(installed / name, name, name);
        ASSERT_TRUE(again) << again.error();
        for (const char* key : {"excluded_media_slots", "excluded_title_slots", "title_slots", "resources"}) {
            EXPECT_EQ(json::write_compact(assembly->at(key)), json::write_compact(again->at(key))) << key << count;
        }
    }
}

TEST_F(ImportTest, FailedInstallRestoresThePreviousTemplateAndIndex) {
    const fs::path input = make_temp_dir("restore");
    make_preset(input, "p");
    // The last argument allows replacing. Here it is a first installation; the same call below
    // runs over the template it made, and without the leave it would be refused before it reached
    // the failing step.
    ASSERT_TRUE(import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true));
    // No import writes this file, so its presence later proves that the folder standing there is
    // the previous one and not a fresh installation with equal contents.
    write_text_file(library(false) / "p" / "marker.txt", "the old template");
    const std::string index_before = read_text_file(library(false) / "index.json");

    detail::set_import_report_fault("disk full");
    const auto entries = import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true);
    // The fault stays set until cleared, so it is cleared straight after the call, ahead of any
    // assertion that could leave the test and let the fault spill into the next one.
    detail::clear_import_report_fault();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().message, "写入导入报告失败：disk full");
    EXPECT_EQ(read_text_file(library(false) / "p" / "marker.txt"), "the old template");
    // The index is compared byte for byte, so a restored record must also keep its place and all
    // its values, not merely exist.
    EXPECT_EQ(read_text_file(library(false) / "index.json"), index_before);
    for (const auto& file : files_below(library(false))) EXPECT_EQ(file.find(".import-backup-"), std::string::npos);

    // A library without the template before the import has no record of it
    // after it fails (only the failed folder's record is taken back, so other
    // writers' records are never undone with it).
    const fs::path other = make_temp_dir("restore2");
    make_preset(other, "q");
    detail::set_import_report_fault("disk full");
    ASSERT_TRUE(import_local_templates_job(context_, {other.string()}, "hot", std::nullopt));
    detail::clear_import_report_fault();
    // With no previous template there is nothing to bring back: undoing the installation means
    // removing the new folder and its record, and leaving the rest of the index alone.
    EXPECT_TRUE(templates::load_local_hot_template_index().templates.empty());
    EXPECT_FALSE(fs::exists(library(true) / "q"));

    // Importing over the existing template leaves one record and no backup.
    const auto again = import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true);
    ASSERT_TRUE(again && again->front().ok);
    EXPECT_FALSE(fs::exists(library(false) / "p" / "marker.txt"));
    EXPECT_EQ(templates::load_local_video_template_index().templates.size(), 1u);
}

// A client killed at any step of an import over an existing template
// leaves, once the recovery has run, the previous template whole and listed
// as before, and nothing hidden beside it; a first import killed half-way
// leaves no template of that name.
TEST_F(ImportTest, AKillAtAnyStepLeavesThePreviousTemplateOnceRecovered) {
    const fs::path input = make_temp_dir("killed");
    make_preset(input, "p");
    ASSERT_TRUE(import_local_templates_job(context_, {input.string()}, "video", std::nullopt));
    write_text_file(library(false) / "p" / "marker.txt", "the old template");
    const auto old_tree = testing::snapshot_tree(library(false) / "p");
    const std::string index_before = read_text_file(library(false) / "index.json");
    const auto import_killed_at = [&](const fs::path& from, std::string_view step) {
        // The import runs in a child process, because SIGKILL cannot be caught and no destructor
        // runs after it. The hook is set inside that child, so the parent's later imports and the
        // recovery run without one.
        const auto outcomes = testing::run_in_processes(1, [&](int) {
            detail::set_install_step_hook([&](std::string_view at) {
                if (at == step) ::raise(SIGKILL);
            });
            (void)import_local_templates_job(context_, {from.string()}, "video", std::nullopt, true);
            return 0;  // only when the step was never reached
        });
        return outcomes.at(0).exit_code;
    };
    const auto hidden_left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : list_dir_sorted(library(false))) {
            const std::string name = entry.path().filename().string();
            // Lock files may stay, since they carry no template data. Anything else hidden, such
            // as a journal, a folder moved aside or a staging folder, counts as left over.
            if (name.starts_with(".") && !name.ends_with(".lock")) names.push_back(name);
        }
        return names;
    };
    // A ZIP's preset reaches the library by links and a move, a folder's by
    // a copy and a move: a kill between any two steps of either.
    const fs::path zipped = make_temp_dir("killed-zip") / "p.zip";
    // The ZIP's draft names a file of exactly the size from which files are linked, so this input
    // takes the linking road while the plain folder takes the copying one.
    testing::write_zip(zipped, {{"p/preset_draft/draft_content.json", draft_json("Resources/big.bin")},
                                {"p/Resources/big.bin", std::string(kLinkFromBytes, 'b')}});
    for (const fs::path& from : {input, zipped}) {
        for (const char* step : {"moved aside", "placed", "copied", "reported", "indexed"}) {
            // An exit code of -1 stands for a child ended by the signal, while 0 means that the
            // import ran to its end without meeting the step. Without this assertion a renamed
            // step would let the test pass with nothing interrupted.
            ASSERT_EQ(import_killed_at(from, step), -1) << step << " was never reached";
            recover_interrupted_installs();
            // Two inputs and five steps make ten kills, one after the other on the same library. A
            // round starts from what the recovery left in the round before, so the comparison also
            // proves the starting point of the next kill.
            EXPECT_EQ(testing::snapshot_tree(library(false) / "p"), old_tree) << from << " " << step;
            EXPECT_EQ(read_text_file(library(false) / "index.json"), index_before) << from << " " << step;
            EXPECT_EQ(hidden_left(), std::vector<std::string>{}) << from << " " << step;
            EXPECT_TRUE(files_below(import_work_root()).empty()) << from << " " << step;
        }
    }

    const fs::path first = make_temp_dir("killed-first");
    make_preset(first, "fresh");
    // Killed in the staging folder, before a template of this name stood in the library. There is
    // no previous folder to fall back on, so the recovery must end with no "fresh" at all while
    // "p" stays listed.
    ASSERT_EQ(import_killed_at(first, "reported"), -1);
    recover_interrupted_installs();
    EXPECT_FALSE(fs::exists(library(false) / "fresh"));
    const auto listed = templates::load_local_video_template_index().templates;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].slug, "p");
    EXPECT_EQ(hidden_left(), std::vector<std::string>{});

    // With nothing interrupted, the next import over the template goes through.
    const auto again = import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true);
    ASSERT_TRUE(again && again->front().ok) << (again ? again->front().message : again.error());
    EXPECT_FALSE(fs::exists(library(false) / "p" / "marker.txt"));
}

// The earlier import moved a previous template aside as
// ".import-backup-<pid>-<n>" and, killed, left it hidden for good: the
// recovery brings it back where nothing took its place, and never removes one
// whose place is taken.
TEST_F(ImportTest, TheRecoveryBringsBackATemplateTheEarlierImportLeftAside) {
    const fs::path input = make_temp_dir("legacy");
    make_preset(input, "p");
    make_preset(input, "q");
    ASSERT_TRUE(import_local_templates_job(context_, {input.string()}, "video", std::nullopt));
    // A child that ends at once supplies the id of a process known to be dead, and waiting for it
    // removes it from the process table. With the id of a living process the folder could pass for
    // one that is still in use.
    const pid_t ended = ::fork();
    // Uses _exit() so that the child runs none of the parent's exit handlers or test clean-up,
    // which would delete folders the parent still needs.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string hidden = ".import-backup-" + std::to_string(ended) + "-";
    const auto p_tree = testing::snapshot_tree(library(false) / "p");
    // Two leftovers are set up: "p" is moved aside, so its place is free, and "q" is copied aside,
    // so its place is taken. The first must come back with an unchanged tree, and the second must
    // stay hidden without touching the "q" that stands.
    fs::rename(library(false) / "p", library(false) / (hidden + "0"));
    fs::copy(library(false) / "q", library(false) / (hidden + "1"), fs::copy_options::recursive);

    recover_interrupted_installs();
    EXPECT_EQ(testing::snapshot_tree(library(false) / "p"), p_tree);
    EXPECT_FALSE(fs::exists(library(false) / (hidden + "0")));
    EXPECT_TRUE(fs::exists(library(false) / "q"));
    EXPECT_TRUE(fs::exists(library(false) / (hidden + "1")));  // q's place is taken: left as it is
}

// However the preset arrives (a folder of the user's, or a ZIP whose media
// the import links instead of copying), the installed template shares no
// file with anything outside it, and an edit of the template in place
// leaves the user's folder as it was.
TEST_F(ImportTest, TheTemplateSharesNoFileWithAnythingOutsideIt) {
    // Media does not deflate a thousandfold, as a run of one byte would: a
    // package of such runs is refused as a bomb.
    std::string clip(kLinkFromBytes + 3, 'c');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 noise(3);
    for (char& c : clip) c = static_cast<char>(noise());
    const std::string sound(kLinkFromBytes, 's');
    const std::string preview(kLinkFromBytes, 'v');
    // The path names a folder on some Windows machine that does not exist here. What counts is the
    // suffix "media/clip.mp4" below Resources, which is looked up in the preset's own copy first.
    const std::string draft = draft_json("C:/jy/Combination/Resources/media/clip.mp4");
    json::Value with_sound = json::parse(draft).value();
    with_sound.as_object()["materials"].as_object()["audios"].as_array().push_back(
        json::Object{{"id", "A1"}, {"path", "C:/jy/Combination/Resources/fx/sound.bin"}});
    const std::string draft_text = json::write_compact(with_sound);
    // The folder: the preset carries its clip; its sound lies in a shared
    // Resources beside it. The ZIP: the same layout packed.
    const fs::path folder = make_temp_dir("shared-src");
    write_text_file(folder / "p" / "preset_draft" / "draft_content.json", draft_text);
    write_text_file(folder / "p" / "Resources" / "media" / "clip.mp4", clip);
    write_text_file(folder / "p.mp4", preview);
    write_text_file(folder / "Resources" / "fx" / "sound.bin", sound);
    const fs::path zip = make_temp_dir("shared-zip") / "pack.zip";
    testing::write_zip(zip, {{"p/preset_draft/draft_content.json", draft_text},
                             {"p/Resources/media/clip.mp4", clip},
                             {"p.mp4", preview},
                             {"Resources/fx/sound.bin", sound}});
    // Taken before any import, as the measure for the whole loop: neither an import nor the later
    // edit of an installed template may change a byte of the user's folder.
    const auto user_tree = testing::snapshot_tree(folder);

    for (const bool hot : {false, true}) {
        for (const fs::path& input : {folder, zip}) {
            // The four rounds install the same name, two in each library, so the second input of a
            // kind needs the leave to replace the first one's template.
            const auto entries =
                import_local_templates_job(context_, {input.string()}, hot ? "hot" : "video", std::nullopt, true);
            ASSERT_TRUE(entries) << entries.error();
            ASSERT_EQ(entries->size(), 1u) << input;
            ASSERT_TRUE(entries->front().ok) << entries->front().message;
            const fs::path copy = library(hot) / "p" / "p";
            EXPECT_EQ(read_text_file(copy / "Resources" / "media" / "clip.mp4"), clip) << input;
            // The preview lies beside the preset folder in the input but inside the copy of the
            // preset in the template.
            EXPECT_EQ(read_text_file(copy / "p.mp4"), preview) << input;
            if (!hot) {
                EXPECT_EQ(read_text_file(copy / "Resources" / "fx" / "sound.bin"), sound) << input;
            }
            std::size_t files = 0;
            for (const auto& entry : fs::recursive_directory_iterator(library(hot) / "p")) {
                struct stat st{};
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                if (!S_ISREG(st.st_mode)) continue;
                ++files;
                // A count of 1 means that no other name leads to the same data. For the ZIP this
                // also depends on the work folder being gone, because while the job runs the
                // extracted file and the template's file can be two links to one inode.
                EXPECT_EQ(st.st_nlink, 1u) << entry.path();
            }
            EXPECT_GE(files, 5u) << input;
            // An edit in place, as a tool that rewrites a media file would make.
            for (const char* file : {"Resources/media/clip.mp4", "p.mp4"}) {
                // Opened without O_TRUNC and written at offset 0, so the bytes change within the
                // existing inode. Replacing the file would give it a new inode and hide a link
                // that is still shared with the user's folder.
                UniqueFd out(::open((copy / file).c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_TRUE(out.valid());
                ASSERT_EQ(::pwrite(out.get(), "EDITED", 6, 0), 6);
            }
            EXPECT_EQ(testing::snapshot_tree(folder), user_tree) << input;
            EXPECT_TRUE(files_below(import_work_root()).empty()) << input;
        }
    }
}

// A replica's package is built by the analysis in the template's copy of
// the preset; the import's own copy takes that place and brings the package
// along: every file the manifest names is there, in a ZIP's import as in a
// folder's.
TEST_F(ImportTest, AReplicaKeepsThePackageItsManifestNames) {
    const fs::path media = make_temp_dir("replica-media");
    // A draft that the analysis turns into a "replica" template, with its media in a separate temp
    // folder. The packed input holds just the draft.
    const auto showcase = testing::make_showcase_template(media);
    const fs::path folder = make_temp_dir("replica");
    make_preset(folder, "showcase", json::write_compact(showcase.root));
    const fs::path zip = make_temp_dir("replica-zip") / "showcase.zip";
    testing::write_zip(zip, {{"showcase/preset_draft/draft_content.json", json::write_compact(showcase.root)}});
    // The folder input is the preset itself and not its parent, so a preset may be chosen
    // directly. Both inputs install as "showcase", hence the leave to replace.
    for (const fs::path& input : {folder / "showcase", zip}) {
        const auto entries = import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 1u);
        ASSERT_TRUE(entries->front().ok) << entries->front().message;
        EXPECT_EQ(entries->front().template_record->template_kind, "replica");
        const fs::path installed = library(false) / "showcase";
        const auto manifest = json::parse(read_text_file(installed / "draft_template_manifest.json"));
        ASSERT_TRUE(manifest);
        // The check runs against the installed folder, so a manifest that still pointed into the
        // staging or work folder, or a package file lost when the import's copy took its place,
        // would appear among the errors.
        const auto checked = draft_template::validate_template_manifest(installed, *manifest);
        EXPECT_EQ(checked.errors, std::vector<std::string>{}) << input;
        EXPECT_FALSE(files_below(installed / "showcase" / "Resources" / "_ai_package").empty()) << input;
        EXPECT_TRUE(files_below(import_work_root()).empty()) << input;
    }
}

// The import hands its own parse of the draft, as the official-audio strip
// left it, to the replica's analysis: what it stores is what an analysis of
// the installed copy stores, digest and resources included.
TEST_F(ImportTest, AReplicaStoresWhatAnAnalysisOfItsCopyStores) {
    const fs::path media = make_temp_dir("as-stored-media");
    auto showcase = testing::make_showcase_template(media);
    const fs::path folder = make_temp_dir("as-stored");
    const fs::path preset = folder / "showcase";
    write_text_file(preset / "Resources" / "m" / "cache.mp3", "audio");
    json::Value& audios = showcase.root.as_object()["materials"].as_object()["audios"];
    // The showcase may come without an audio list; operator[] has then just created an empty
    // member, which has to become an array before anything can be appended.
    if (!audios.is_array()) audios = json::Array{};
    audios.as_array().push_back(
        json::Object{{"id", "A9"}, {"type", "music"}, {"resource_id", "r9"}, {"music_id", "m9"},
                     {"music_source", "pgc"}, {"path", (preset / "Resources" / "m" / "cache.mp3").string()}});
    make_preset(folder, "showcase", json::write_compact(showcase.root));
    const auto entries = import_local_templates_job(context_, {preset.string()}, "video", std::nullopt, true);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    ASSERT_TRUE(entries->front().ok) << entries->front().message;
    ASSERT_EQ(entries->front().template_record->template_kind, "replica");

    const fs::path installed = library(false) / "showcase";
    const std::vector<std::string> files{"draft_template_manifest.json", "draft_template_analysis.json"};
    std::vector<std::string> imported;
    // Read into memory before the second analysis, because that one works on the installed
    // template by name and writes the same two files again. Reading them later would compare the
    // new text with itself.
    for (const auto& file : files) imported.push_back(read_text_file(installed / file));
    const auto package = files_below(installed / "showcase" / "Resources" / "_ai_package");
    EXPECT_EQ(imported.front().find("cache.mp3"), std::string::npos);
    const auto again = draft_template::analyze_draft_template("showcase");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(imported[0], read_text_file(installed / files[0]));
    // The import analysed the copy in its staging folder, and says so.
    auto analysis_of = [](const std::string& text) {
        json::Value analysis = json::parse(text).value();
        // The member that records where the draft was read from differs by nature between the two
        // analyses. It is taken out of both texts, so whatever difference remains is one of
        // content.
        analysis.as_object().erase("source_draft_path");
        return json::write_compact(analysis);
    };
    EXPECT_EQ(analysis_of(imported[1]), analysis_of(read_text_file(installed / files[1])));
    EXPECT_EQ(package, files_below(installed / "showcase" / "Resources" / "_ai_package"));
}

TEST_F(ImportTest, DuplicateInputsAndNestedPresetsGiveOneEntry) {
    const fs::path input = make_temp_dir("dups");
    make_preset(input / "group", "x");
    // Three spellings lead to one preset: the folder, the same folder with a closing slash, and
    // the sub-folder that holds the preset. It has to be recognised as one, as a second import
    // would be refused for the name the first had just taken.
    const auto entries = import_local_templates_job(
        context_, {input.string(), input.string() + "/", (input / "group").string()}, "video", std::nullopt);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE(entries->front().ok) << entries->front().message;
}

// At most 128 distinct presets a job: a search that finds more refuses its
// input; across inputs the job stops taking presets at the 129th.
TEST_F(ImportTest, OneJobTakesAtMost128Presets) {
    const fs::path big = make_temp_dir("big");
    // Numbering from 1000 keeps the names at four digits, so their byte order equals their numeric
    // order and the place of an entry can be worked out below.
    for (int k = 0; k < 130; ++k) make_preset(big, "p" + std::to_string(1000 + k));
    const fs::path first = make_temp_dir("first");
    const fs::path second = make_temp_dir("second");
    for (int k = 0; k < 100; ++k) {
        make_preset(first, "a" + std::to_string(1000 + k));
        make_preset(second, "b" + std::to_string(1000 + k));
    }
    const auto alone = import_local_templates_job(context_, {big.string()}, "video", std::nullopt);
    ASSERT_TRUE(alone);
    // An input with too many presets gives one entry that names the input, not 130 entries, and
    // none of its presets is installed.
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ(alone->front().message, kTooManyPresets);
    EXPECT_EQ(alone->front().source_path, big.string());
    expect_nothing_left("130 presets in one input");

    const auto entries =
        import_local_templates_job(context_, {first.string(), second.string(), big.string()}, "video", std::nullopt);
    ASSERT_TRUE(entries);
    // The count adds up as 100 presets of the first input, 28 of the second, one refusal for the
    // rest of the second and one for the third: 100 + 28 + 1 + 1 = 130.
    ASSERT_EQ(entries->size(), 130u);
    for (std::size_t k = 0; k < 128; ++k) EXPECT_TRUE((*entries)[k].ok) << k << (*entries)[k].message;
    // The second input starts at entry 100 with "b1000", so entry 127, the last one taken, is
    // "b1027". Presets imported before the limit was met stay installed.
    EXPECT_EQ((*entries)[127].name, "b1027");
    EXPECT_EQ((*entries)[128].message, kTooManyPresets);
    EXPECT_EQ((*entries)[128].source_path, second.string());
    EXPECT_EQ((*entries)[129].message, kTooManyPresets);
    EXPECT_EQ(templates::load_local_video_template_index().templates.size(), 128u);

    const auto none = import_local_templates_job(context_, {}, "video", std::nullopt);
    ASSERT_TRUE(none);
    // No inputs is a success with no entries. The work root may remain, but without anything in
    // it.
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fs::is_directory(import_work_root()));
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

TEST_F(ImportTest, KeySubtitlePresetsNeedATextSlot) {
    const fs::path input = make_temp_dir("keysub");
    make_preset(input, "good");
    json::Value no_slots = json::parse(draft_json()).value();
    // The text materials go while the text track still refers to "T1", so the draft stays readable
    // and just has no slot to offer.
    no_slots.as_object()["materials"].as_object()["texts"] = json::Array{};
    make_preset(input, "empty", json::write_compact(no_slots));
    const fs::path ai = app_data_dir() / "ai-presets";
    // An earlier preset with the name of the one that will fail. A failing import must notice the
    // missing slot before it clears the folder it would install into, or this file would be gone.
    write_text_file(ai / "empty" / "old.txt", "earlier preset");
    write_text_file(ai / "index.json", R"({"presets":[]})");

    const auto entries = import_local_ai_presets_job(context_, {input.string()}, std::nullopt);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // Sub-folders are visited in byte order: "empty" before "good".
    EXPECT_FALSE((*entries)[0].ok);
    EXPECT_EQ((*entries)[0].message, "该预设没有可用的文字槽和字数限制，无法作为重点字幕导入。");
    EXPECT_FALSE((*entries)[0].analysis);
    EXPECT_EQ(read_text_file(ai / "empty" / "old.txt"), "earlier preset");
    EXPECT_TRUE((*entries)[1].ok) << (*entries)[1].message;
    EXPECT_EQ((*entries)[1].folder_name, "good");
    ASSERT_TRUE((*entries)[1].preset_path);
    // A key-subtitle preset is installed without the second folder level of a template:
    // preset_draft lies directly below the reported path.
    EXPECT_TRUE(fs::is_regular_file(fs::path(*(*entries)[1].preset_path) / "preset_draft" / "draft_content.json"));
    // This import leaves the index beside the presets alone; the text must come back byte for
    // byte.
    EXPECT_EQ(read_text_file(ai / "index.json"), R"({"presets":[]})");
    const auto reply = json::write_compact_ordered((*entries)[0].to_json());
    // Optional paths that were not set are left out of the reply, not sent as null or as an empty
    // text.
    EXPECT_EQ(reply.find("cover_path"), std::string::npos);
}

// What the packer answers decides the entry; the request names only the work folder.
TEST_F(ImportTest, HotImportsFollowThePackersAnswer) {
    const fs::path input = make_temp_dir("packer");
    make_preset(input, "p");
    testing::FakePythonCore core;
    std::string request_text;
    // Keeps the text of the request, which lies in the work folder and is gone once the job
    // returns, and then runs the real packer call against a fake program. Reading the answer and
    // turning it into an entry are thus the real code.
    context_.neighbours.run_preset_packer = [&](const host::App*, const fs::path& request) {
        request_text = read_text_file(request);
        return generation::run_preset_packer(core.location(), request);
    };
    struct Case {
        std::string stdout_text;
        bool ok;
        std::string message;
    };
    // An empty error falls back to a general sentence, while a given one is passed on as it is. Of
    // the three warnings the number is dropped because it is no text, and the repeated sentence is
    // merged, which leaves one.
    const std::vector<Case> cases = {
        {R"({"ok":false,"error":""})", false, "预设打包失败。"},
        {R"({"ok":false,"error":"素材打包出错"})", false, "素材打包出错"},
        {R"({"ok":true,"result":{"warnings":["少了一张图",3,"少了一张图"]}})", true, "导入成功"},
    };
    // The successful answer comes last. The check that nothing is left looks at the whole library,
    // so a template installed in an earlier round would make the failing rounds look wrong.
    for (const auto& c : cases) {
        core.answer(c.stdout_text);
        const auto entries = import_local_templates_job(context_, {input.string()}, "hot", std::nullopt);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().ok, c.ok) << c.stdout_text;
        EXPECT_EQ(entries->front().message, c.message) << c.stdout_text;
        if (c.ok) {
            EXPECT_EQ(entries->front().warnings, std::vector<std::string>{"少了一张图"});
        } else {
            expect_nothing_left(c.stdout_text);
        }
        const auto request = json::parse(request_text).value();
        std::vector<std::string> keys;
        for (const auto& member : request.as_object()) keys.emplace_back(member.key());
        // The exact list of members is pinned, so a new one cannot reach the packer unnoticed.
        EXPECT_EQ(keys, (std::vector<std::string>{"ffmpeg", "ffprobe", "output_dir", "preset_draft", "resource_root"}));
        const std::string copy_root = std::string(request.as_object().at("preset_draft").as_string());
        // Despite its name the member carries the root of the preset's copy, which must lie below
        // the work root. The packer thus works on the copy, and its resource root is the copy's
        // own Resources, neither one being a folder of the user's.
        EXPECT_EQ(copy_root.rfind(import_work_root().string(), 0), 0u);
        EXPECT_EQ(std::string(request.as_object().at("resource_root").as_string()), copy_root + "/Resources");
    }
}

// A packer child that hangs holds its own import only: a video import (no
// child) goes through meanwhile, and the hung one ends at its cancel.
TEST_F(ImportTest, AHungPackerHoldsOnlyItsOwnImport) {
    const fs::path hot_input = make_temp_dir("hung");
    make_preset(hot_input, "hung");
    const fs::path video_input = make_temp_dir("beside");
    make_preset(video_input, "beside");
    testing::FakePythonCore core;
    core.hang();
    // Declared ahead of the futures that use it, so it outlives the import threads. It is atomic
    // because the test sets it while another thread is reading it.
    std::atomic<bool> cancel{false};
    context_.neighbours.run_preset_packer = [&](const host::App*, const fs::path& request) {
        // Takes a copy of the fake program's location and hangs this test's cancel flag on it, so
        // setting the flag ends this packer and no other.
        auto where = core.location();
        where.cancel = &cancel;
        return generation::run_preset_packer(where, request);
    };
    auto hot = std::async(std::launch::async,
                          [&] { return import_local_templates_job(context_, {hot_input.string()}, "hot", std::nullopt); });
    // However the test ends, the hung child is ended before the imports are waited for.
    const std::shared_ptr<void> release(nullptr, [&](void*) { cancel = true; });
    // The packer child has started once it recorded its call.
    for (int i = 0; i < 600 && !fs::exists(core.dir() / "calls.jsonl"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(core.dir() / "calls.jsonl")) << "the packer never started";

    auto video = std::async(std::launch::async, [&] {
        return import_local_templates_job(context_, {video_input.string()}, "video", std::nullopt);
    });
    // A second guard, because `video` is destroyed before the first one runs. If the video import
    // were waiting for the hung one, its future's destructor would block for good; this guard goes
    // first and ends the child.
    const std::shared_ptr<void> release_first(nullptr, [&](void*) { cancel = true; });
    const bool video_done = video.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(video_done) << "the video import waited for the hung packer";
    // The hot import must still be running at this moment. If it had ended already, the video
    // import's success would say nothing about the two running side by side.
    EXPECT_EQ(hot.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    cancel = true;
    const auto hung = hot.get();
    ASSERT_TRUE(hung) << hung.error();
    ASSERT_EQ(hung->size(), 1u);
    EXPECT_FALSE(hung->front().ok);
    // A cancelled packer fails its own entry with a text of its own, while the job as a whole
    // still returns normally.
    EXPECT_EQ(hung->front().message, "预设打包已取消。");
    EXPECT_TRUE(files_below(library(true)).empty());

    const auto beside = video.get();
    ASSERT_TRUE(beside) << beside.error();
    ASSERT_EQ(beside->size(), 1u);
    EXPECT_TRUE(beside->front().ok) << beside->front().message;
    EXPECT_TRUE(fs::is_regular_file(library(false) / "beside" / "beside.template.json"));
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

// An import that ends abnormally leaves the lock unusable, not held.
TEST_F(ImportTest, AnAbnormalEndBreaksTheImportLock) {
    const fs::path input = make_temp_dir("abnormal");
    make_preset(input, "p");
    // The block runs in a child process, so the lock it makes unusable does not reach the other
    // tests. The child exits with 0 only if a second import and a save are both refused with the
    // lock's text and the work root is empty although the first import threw.
    ASSERT_EXIT(
        {
            ImportContext throwing = context_;
            throwing.neighbours.import_preset_as_local_template =
                [](const host::App*, bool, bool, const std::string&, const std::optional<std::string>&,
                   const templates::FinishStagedTemplate&, std::optional<json::Value>*,
                   templates::BegunVideoTemplateAnalysis*) -> Result<LocalHotTemplateRecord> {
                throw std::runtime_error("boom");
            };
            try {
                (void)import_local_templates_job(throwing, {input.string()}, "video", std::nullopt);
            } catch (const std::runtime_error&) {
            }
            const auto again = import_local_templates_job(context_, {input.string()}, "video", std::nullopt);
            const auto save = save_preset_as_template(context_, input.string() + "/p", std::nullopt, false);
            std::exit(!again && again.error() == "模板导入锁不可用。" && !save && save.error() == "模板导入锁不可用。" &&
                              files_below(import_work_root()).empty()
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ImportTest, SaveCommandsTrimThePresetFolder) {
    testing::CommandHarness harness(import_commands());
    const fs::path input = make_temp_dir("save");
    const fs::path preset = make_preset(input, "片头");
    // The two arguments are treated differently: blanks and the line break around the folder are
    // trimmed to find it, while the template's name is stored as typed, blanks included. The slug
    // comes from the folder's name and not from the chosen one.
    const auto outcome = harness.invoke("save_local_preset_as_video_template",
                                        json::Object{{"presetDir", "  " + preset.string() + "\n"}, {"templateName", " 我的片头 "}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().as_object().at("slug").as_string(), "片头");
    EXPECT_EQ(outcome.value().as_object().at("name").as_string(), " 我的片头 ");
    EXPECT_TRUE(fs::is_regular_file(library(false) / "片头" / "片头" / "preset_draft" / "draft_content.json"));
    // Another preset of the same folder name replaces that template only
    // with the user's word.
    const fs::path other = make_preset(make_temp_dir("other"), "片头");
    const json::Object again{{"presetDir", other.string()}, {"templateName", "另一个"}};
    const auto refused = harness.invoke("save_local_preset_as_video_template", again);
    EXPECT_EQ(refused.text, "模板库中已有同名模板：片头。导入会替换它，请确认后再导入。");
    // The clash is about the folder name, so the refusal names the template already there and not
    // the new name, which is free and would mislead the user.
    EXPECT_TRUE(refused.text.find("另一个") == std::string::npos);
    json::Object replacing = again;
    replacing["replaceExisting"] = true;
    const auto replaced = harness.invoke("save_local_preset_as_video_template", replacing);
    ASSERT_TRUE(replaced.ok) << replaced.text;
    EXPECT_EQ(replaced.value().as_object().at("name").as_string(), "另一个");
    // A folder whose name really ends in a space is found as it is named.
    const fs::path spaced = make_preset(input, "片尾 ");
    const auto kept = harness.invoke("save_local_preset_as_hot_template",
                                     json::Object{{"presetDir", spaced.string()}, {"templateName", ""}});
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(kept.value().as_object().at("slug").as_string(), "片尾");
    const auto missing = harness.invoke("save_local_preset_as_hot_template",
                                        json::Object{{"presetDir", (input / "nothing").string()}, {"templateName", ""}});
    EXPECT_FALSE(missing.ok);
    // Just the start of the message is compared, up to the colon; what follows is the reason for
    // the failed read.
    EXPECT_EQ(missing.text.rfind("读取 " + (input / "nothing").string() + " 失败：", 0), 0u) << missing.text;
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

TEST(SafeRelativePath, RefusesWhatCouldLeaveTheFolder) {
    struct Case {
        std::string text;
        bool ok;
        std::string result;
    };
    // A backslash is turned into "/", while a doubled slash passes unchanged. Parts that end in a
    // dot or a blank are refused, because Windows drops such endings and the name would then mean
    // another file. The NUL case gives its length, as the plain literal would stop at "a", which
    // is a valid path.
    const std::vector<Case> cases = {
        {"a/b.png", true, "a/b.png"}, {"a\\b", true, "a/b"}, {"a//b", true, "a//b"},
        {"../x", false, ""},          {"C:/x", false, ""},   {"/x", false, ""},
        {"\\x", false, ""},           {"a/b./c", false, ""}, {"a /b", false, ""},
        {".", false, ""},             {"", false, ""},       {std::string("a\0b", 3), false, ""},
    };
    for (const auto& c : cases) {
        const auto result = check_safe_relative_path(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*result, c.result);
        } else {
            // The message quotes the text as it came in, before any backslash was turned, so the
            // user can find it in the preset.
            EXPECT_EQ(result.error(), "预设包含不安全路径：" + c.text);
        }
    }
}

TEST(ImportTotalsLimits, ExactLimitsPassOneMoreIsRefused) {
    // One file and 10 bytes below the limits. Adding a file of 10 bytes lands exactly on both and
    // passes; that call changes the totals, so the next file of 0 bytes is refused for the number
    // of entries alone.
    ImportTotals totals{kMaxWalkEntries - 1, kMaxWalkBytes - 10};
    EXPECT_TRUE(check_import_totals(totals, 10));
    EXPECT_EQ(check_import_totals(totals, 0).error(), "预设超过导入限制（100000 个文件或 8 GB）。");
    ImportTotals bytes{0, kMaxWalkBytes};
    EXPECT_EQ(check_import_totals(bytes, 1).error(), "预设超过导入限制（100000 个文件或 8 GB）。");
    // Adding 2 to UINT64_MAX - 1 wraps round to 0, which would look far below the limit. The
    // separate overflow text shows that the addition is checked before the limit is, and the total
    // stays as it was after the refusal.
    ImportTotals overflow{0, UINT64_MAX - 1};
    EXPECT_EQ(check_import_totals(overflow, 2).error(), "预设文件大小溢出。");
    EXPECT_EQ(overflow.bytes, UINT64_MAX - 1);
}

// The size read before a copy is the size copied: a file that grew or
// shrank since is refused, whichever copy path the kernel allows.
TEST(ExactCopy, ASourceOfAnotherSizeIsRefused) {
    const fs::path dir = make_temp_dir("exact");
    const std::string content(100000, 'x');
    write_text_file(dir / "src", content);
    struct Case {
        std::uint64_t expected;
        bool ok;
    };
    // One byte too few, one too many and nothing at all stand for a source that grew, shrank or
    // was empty when it was measured. A copy that stopped at the expected size would miss the
    // first of these.
    for (const Case c : {Case{100000, true}, Case{99999, false}, Case{100001, false}, Case{0, false}}) {
        // Both files are opened afresh for each case: the source must be read from offset 0 again,
        // and O_TRUNC removes what the last copy wrote.
        UniqueFd in(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd out(::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const auto copied = copy_fd_exact(in.get(), out.get(), c.expected);
        EXPECT_EQ(copied.has_value(), c.ok) << c.expected;
        if (c.ok) {
            EXPECT_EQ(read_text_file(dir / "dst"), content);
        } else {
            EXPECT_EQ(copied.error(), kSourceChanged) << c.expected;
        }
    }
}

// Uses lstat(), so a symbolic link would show its own inode and not its target's. A missing file
// gives 0, and two missing files would compare equal, so a caller needs a second check that the
// file is there.
ino_t inode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A linked copy shares only large files that are no JSON document, counts and
// refuses exactly what the copy does, and so does the bare check.
TEST(LinkedTreeCopy, SharesOnlyLargeMediaAndRefusesWhatTheCopyRefuses) {
    const fs::path dir = make_temp_dir("linked");
    const fs::path source = dir / "p";
    // The sizes stand at the border: exactly kLinkFromBytes is shared, one byte less is copied.
    // JSON documents are copied at any size and in any letter case of the suffix, because the
    // import rewrites them in place and would otherwise change the source through the shared
    // inode.
    const struct {
        const char* file;
        std::size_t size;
        bool shared;
    } files[] = {
        {"Resources/clip.mp4", kLinkFromBytes, true},
        {"Resources/a/b/sound.BIN", kLinkFromBytes + 7, true},
        {"Resources/small.png", kLinkFromBytes - 1, false},
        {"preset_draft/draft_content.json", kLinkFromBytes + 1, false},
        {"preset_draft/extra.JSON", kLinkFromBytes, false},
        {"empty", 0, false},
    };
    std::uint64_t bytes = 0;
    for (const auto& f : files) {
        write_text_file(source / f.file, std::string(f.size, 'x'));
        bytes += f.size;
    }
    ImportTotals totals;
    ASSERT_TRUE(copy_preset_tree_checked(source, dir / "copy", totals, 0, TreeFiles::link));
    for (const auto& f : files) {
        // Equal inodes show a hard link, which works only within one file system; source and copy
        // therefore lie below the same temp folder. The size check after it makes sure that the
        // file exists.
        EXPECT_EQ(inode_of(dir / "copy" / f.file) == inode_of(source / f.file), f.shared) << f.file;
        EXPECT_EQ(fs::file_size(dir / "copy" / f.file), f.size) << f.file;
    }
    EXPECT_EQ(totals.bytes, bytes);
    ImportTotals checked;
    ASSERT_TRUE(check_preset_tree(source, checked, 0));
    // The bare check has to count as the copy does. A caller may check a tree first and move or
    // link it afterwards, and differing counts would let the limits depend on the road taken.
    EXPECT_EQ(checked.entries, totals.entries);
    EXPECT_EQ(checked.bytes, totals.bytes);

    // A link anywhere in the tree stops all three walks with one text.
    fs::create_symlink("/etc/passwd", source / "Resources" / "a" / "evil");
    const std::string refused = "不支持符号链接或目录联接：" + (source / "Resources" / "a" / "evil").string();
    for (const TreeFiles mode : {TreeFiles::copy, TreeFiles::link}) {
        ImportTotals t;
        const auto copied = copy_preset_tree_checked(source, dir / "again", t, 0, mode);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), refused);
        // The refused copy may have written part of the tree before it met the link, so the target
        // is cleared for the next mode to start without it.
        fs::remove_all(dir / "again");
    }
    ImportTotals t;
    EXPECT_EQ(check_preset_tree(source, t, 0).error(), refused);
}

// The move is one rename of the whole tree after the checks; a tree the
// checks refuse, or a taken target, stays where it was.
TEST(MovedTree, OneRenameAfterTheChecksOrNothingMoves) {
    const fs::path dir = make_temp_dir("moved");
    write_text_file(dir / "p" / "Resources" / "clip.mp4", "clip");
    write_text_file(dir / "p" / "preset_draft" / "draft_content.json", "{}");
    const auto before = testing::snapshot_tree(dir / "p");
    const ino_t clip = inode_of(dir / "p" / "Resources" / "clip.mp4");

    write_text_file(dir / "taken" / "x", "x");
    ImportTotals totals;
    // An existing target refuses the move, and both sides stay as they were. The new tree is not
    // merged into the folder that is there.
    EXPECT_FALSE(move_preset_tree_checked(dir / "p", dir / "taken", totals));
    EXPECT_EQ(testing::snapshot_tree(dir / "p"), before);
    EXPECT_EQ(read_text_file(dir / "taken" / "x"), "x");

    fs::create_symlink("/etc", dir / "p" / "link");
    const auto refused = move_preset_tree_checked(dir / "p", dir / "lib" / "p", totals);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "不支持符号链接或目录联接：" + (dir / "p" / "link").string());
    // The refusal comes while the tree is being checked, before the target is made, so not even an
    // empty folder shows up in the library.
    EXPECT_FALSE(fs::exists(dir / "lib" / "p"));
    fs::remove(dir / "p" / "link");

    ASSERT_TRUE(move_preset_tree_checked(dir / "p", dir / "lib" / "p", totals));
    EXPECT_FALSE(fs::exists(dir / "p"));
    EXPECT_EQ(testing::snapshot_tree(dir / "lib" / "p"), before);
    // The same inode as before proves that the file was renamed. A copy followed by a removal
    // would leave an equal tree but a new inode.
    EXPECT_EQ(inode_of(dir / "lib" / "p" / "Resources" / "clip.mp4"), clip);
    // Two refused moves were given the same totals before this one, so the 5 also shows that they
    // left nothing counted.
    EXPECT_EQ(totals.entries, 5u);  // p, Resources, clip.mp4, preset_draft, draft_content.json
}

TEST(PresetMaterials, CopiesWhatTheDraftNamesFromTheResourceRootOnly) {
    testing::TempDataRoot root;
    const fs::path copy = make_temp_dir("copy") / "p";
    const fs::path resources = make_temp_dir("res") / "Resources";
    write_text_file(resources / "fonts" / "a.ttf", "font");
    write_text_file(resources / "m" / "folder" / "x", "");
    // Four kinds of text: a Windows path whose file exists, a path inside JSON held in a text, a
    // path with the folder in lower case, which is no reference, and a path that leads to a
    // folder. In key order they are met as dir, font, lower, nested.
    json::Object draft{{"font", "C:\\Users\\u\\Combination\\Resources\\fonts\\a.ttf"},
                       {"nested", R"({"p":"/x/Resources/missing.png"})"},
                       {"lower", "/x/resources/fonts/a.ttf"},
                       {"dir", "/y/Resources/m/folder"}};
    write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(draft));
    write_text_file(copy / "preset_draft" / "extra.JSON", "not json");
    // Files the editor always writes empty are no fault.
    write_text_file(copy / "preset_draft" / "draft_biz_config.json", "");
    write_text_file(copy / "preset_draft" / "blank.json", " \n");
    ImportTotals totals;
    const auto warnings = copy_preset_materials(copy, resources, totals);
    ASSERT_TRUE(warnings) << warnings.error();
    EXPECT_EQ(read_text_file(copy / "Resources" / "fonts" / "a.ttf"), "font");
    // Three warnings and no more: the empty side file and the one with just white space raise
    // none, and the copied font does not either.
    ASSERT_EQ(warnings->size(), 3u);
    // Files in name order, each document's suffixes in key order.
    EXPECT_EQ((*warnings)[0], "素材不是可用文件，未打包：m/folder");
    EXPECT_EQ((*warnings)[1], "预设缺少素材，未打包：missing.png");
    EXPECT_EQ((*warnings)[2].rfind("可选附属 JSON 无法读取或解析，已跳过：extra.JSON（", 0), 0u);

    // An unsafe suffix ends the whole call with an error where a missing file is only a warning.
    // The unreadable extra.JSON from above is still there and does not stand in the way of that
    // refusal.
    write_text_file(copy / "preset_draft" / "bad.json", R"({"x":"/a/Resources/../etc/passwd"})");
    EXPECT_EQ(copy_preset_materials(copy, resources, totals).error(), "预设包含不安全路径：../etc/passwd");
}

// Media the editor copied into the draft's folder are named through its
// placeholder: found in the copy of that folder, never taken from the shared
// resource root, and told when they are not there.
TEST(PresetMaterials, DraftFolderMediaAreTheCopysOwn) {
    testing::TempDataRoot root;
    const fs::path copy = make_temp_dir("copy") / "p";
    const fs::path resources = make_temp_dir("res") / "Resources";
    // A decoy with the same path below Resources. Taking it would silently put a different video
    // in the place of the one the draft lost.
    write_text_file(resources / "local" / "absent.mp4", "shared, not the draft's");
    write_text_file(copy / "preset_draft" / "Resources" / "local" / "a.mp4", "own");
    const std::string prefix = "##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##";
    json::Object draft{{"a", prefix + "/Resources/local/a.mp4"}, {"b", prefix + "/Resources/local/absent.mp4"}};
    write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(draft));
    ImportTotals totals;
    const auto warnings = copy_preset_materials(copy, resources, totals);
    ASSERT_TRUE(warnings) << warnings.error();
    // The path in the warning starts at the draft folder and so keeps its "Resources/" part,
    // unlike the suffix of a shared material, which starts below that folder. The file that is
    // present gives no warning and is not copied to the preset's Resources.
    EXPECT_EQ(*warnings, std::vector<std::string>{"预设缺少素材，未打包：Resources/local/absent.mp4"});
    EXPECT_FALSE(fs::exists(copy / "Resources" / "local" / "absent.mp4"));
    EXPECT_FALSE(fs::exists(copy / "Resources" / "local" / "a.mp4"));
}

TEST(ResourcesReferences, APathEndsWhereTheTextStopsNamingAFile) {
    using V = std::vector<std::string>;
    // The escaped case shows the cleaning at work: the text holds doubled backslashes,
    // C:\\jy\\Resources\\Font\\b.ttf, and the result is "Font/b.ttf" with single slashes and
    // without the backslash that escapes the closing quote.
    const struct {
        const char* label;
        std::string text;
        V expected;
    } cases[] = {
        {"tag markup of an early draft",
         R"(<font id="" path="C:/Users/x/AppData/Local/JianyingPro/Apps/5.0/Resources/Font/SystemFont/en.ttf">)"
         R"(<color=(1,1,1,1)>[13:00]</color></font>)",
         V{"Font/SystemFont/en.ttf"}},
        {"two fonts in one markup", R"(<font path="D:\a\Resources\f\a.ttf">x</font><font path="/b/Resources/f/b.ttf">)",
         V{"f/a.ttf", "f/b.ttf"}},
        {"JSON-escaped quotes", R"(<font path=\"C:\\jy\\Resources\\Font\\b.ttf\">[00:01]</font>)", V{"Font/b.ttf"}},
        {"a Windows path", R"(C:\Users\u\Combination\Resources\fonts\a b.ttf)", V{"fonts/a b.ttf"}},
        {"a POSIX path", "/Users/u/Movies/JianyingPro/Resources/img/a.png", V{"img/a.png"}},
        {"the last segment of one path counts", "a/Resources/b/Resources/c.png", V{"c.png"}},
        {"a line break ends a path", "/x/Resources/a.png\n12:00 /y/Resources/b.png\r\n", V{"a.png", "b.png"}},
        {"prose that mentions the folder", "把素材放进 /Resources/ 文件夹，13:00 前完成", V{}},
        {"prose with a time after the folder", "/Resources/说明 13:00", V{}},
        {"a folder, not a file", "/x/Resources/", V{}},
        {"a query is no file name", "/x/Resources/a.png?x=1", V{}},
        {"another letter case", "/x/resources/a.png", V{}},
        // An escape attempt stays a reference, so the import refuses it.
        {"a traversal", "/a/Resources/../etc/passwd", V{"../etc/passwd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_resources_references(c.text), c.expected) << c.label;
}

TEST_F(ImportTest, AnEarlyDraftWithStyledTextImportsWithItsFont) {
    testing::CommandHarness harness(import_commands());
    // JianyingPro's layout: the preset in Combination, the shared resources beside it.
    const fs::path combination = make_temp_dir("store") / "Combination";
    write_text_file(combination / "Resources" / "Font" / "SystemFont" / "en.ttf", "font");
    auto draft = json::parse(draft_json()).value();
    // Replaces the JSON content of the text slot with markup that is not JSON. The font path
    // points into a Windows user's folder, so the font can be found just by its suffix
    // "Font/SystemFont/en.ttf" in the Resources folder beside the preset.
    draft.as_object()["materials"].as_object()["texts"].as_array()[0].as_object()["content"] =
        R"(<font id="" path="C:/Users/x/AppData/Local/JianyingPro/Apps/5.0/Resources/Font/SystemFont/en.ttf">)"
        R"(<color=(1,1,1,1)>[13:00]</color></font>)";
    const fs::path preset = make_preset(combination, "早期字幕", json::write_compact(draft));
    for (const std::string kind : {"video", "hot"}) {
        const auto outcome = harness.invoke(
            "import_local_templates", json::Object{{"paths", json::Array{preset.string()}}, {"templateKind", kind}});
        ASSERT_TRUE(outcome.ok) << outcome.text;
        // Kept in a local because `entry` is a reference into it; a reference into a temporary
        // would dangle after this statement.
        const json::Value reply = outcome.value();
        const auto& entry = reply.as_array().at(0).as_object();
        EXPECT_TRUE(entry.at("ok").as_bool()) << kind << ": " << entry.at("message").as_string();
    }
    // Both imports carry the font the markup names into the template's copy.
    for (const bool hot : {false, true}) {
        // Its samples, slots and capacities read the text as the app shows it, without the markup's brackets.
        const std::string config = read_text_file(library(hot) / "早期字幕" / "早期字幕.template.json");
        // The quotes belong to the search: the config must hold 13:00 as a complete text value,
        // not as part of a longer one that still carries markup.
        EXPECT_NE(config.find("\"13:00\""), std::string::npos) << (hot ? "hot" : "video");
        EXPECT_EQ(config.find("[13:00]"), std::string::npos) << (hot ? "hot" : "video");
        EXPECT_EQ(read_text_file(library(hot) / "早期字幕" / "早期字幕" / "Resources" / "Font" / "SystemFont" / "en.ttf"),
                  "font")
            << (hot ? "hot" : "video");
    }
}

// A draft folder the editor saved, imported whole as the preset's draft,
// whose side file is broken: the import goes on and its warning reads in
// Chinese, the reader's words only after a Chinese sentence, in brackets.
TEST_F(ImportTest, ABrokenSideFileOfAWholeDraftFolderIsWarnedOfInChinese) {
    testing::CommandHarness harness(import_commands());
    const fs::path preset = make_temp_dir("whole") / "整份草稿";
    fs::create_directories(preset);
    fs::copy(testing::shared_fixtures_dir() / "draft-folder" / "jy590-win-blank", preset / "preset_draft",
             fs::copy_options::recursive);
    // The text breaks off after the colon and the blank, eight characters in all, which is the
    // "column 8" that the expected warning names.
    write_text_file(preset / "preset_draft" / "draft_biz_config.json", "{\"biz\": ");
    const auto outcome = harness.invoke(
        "import_local_templates", json::Object{{"paths", json::Array{preset.string()}}, {"templateKind", "video"}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    const auto& entry = reply.as_array().at(0).as_object();
    ASSERT_TRUE(entry.at("ok").as_bool()) << entry.at("message").as_string();
    std::vector<std::string> warnings;
    for (const auto& warning : entry.at("warnings").as_array()) warnings.emplace_back(warning.as_string());
    EXPECT_EQ(warnings, std::vector<std::string>{"可选附属 JSON 无法读取或解析，已跳过：draft_biz_config.json"
                                                 "（JSON 内容不完整，位于第 1 行第 8 列"
                                                 "（EOF while parsing a value at line 1 column 8））"});
}

// A draft folder as the app writes it (the blank JianyingPro 5.9 one, with
// its empty draft_biz_config.json, .backup/ and template-2.tmp), imported
// whole as the preset's draft on every road that takes one: no warning at
// all. Its three copies of the timeline hold one text, so that the
// key-subtitle import has a slot to take.
TEST_F(ImportTest, AWholeDraftFolderAsTheAppWritesItImportsWithoutAWarning) {
    testing::CommandHarness harness(import_commands());
    const fs::path preset = make_temp_dir("whole") / "整份草稿";
    fs::create_directories(preset);
    fs::copy(testing::shared_fixtures_dir() / "draft-folder" / "jy590-win-blank", preset / "preset_draft",
             fs::copy_options::recursive);
    // Makes sure that the fixture really holds the zero-byte side file; with other contents the
    // absence of warnings below would not cover the empty one.
    ASSERT_EQ(fs::file_size(preset / "preset_draft" / "draft_biz_config.json"), 0u);
    for (const char* timeline : {"draft_content.json", "draft_content.json.bak", "template-2.tmp"}) {
        // The copied files may have come over read-only from the fixtures, so the owner's write
        // permission is added before they are overwritten.
        fs::permissions(preset / "preset_draft" / timeline, fs::perms::owner_write, fs::perm_options::add);
        write_text_file(preset / "preset_draft" / timeline, draft_json());
    }
    // The three roads install into three different places, so the same preset name does not clash.
    // The key-subtitle command takes no template kind, which the null pointer marks so that the
    // argument is left out.
    const struct {
        const char* command;
        const char* kind;
    } roads[] = {{"import_local_templates", "video"}, {"import_local_templates", "hot"}, {"import_local_ai_presets", nullptr}};
    for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.command) + " " + (road.kind ? road.kind : ""));
        json::Object args{{"paths", json::Array{preset.string()}}};
        if (road.kind != nullptr) args["templateKind"] = road.kind;
        const auto outcome = harness.invoke(road.command, args);
        ASSERT_TRUE(outcome.ok) << outcome.text;
        const json::Value reply = outcome.value();
        const auto& entry = reply.as_array().at(0).as_object();
        EXPECT_TRUE(entry.at("ok").as_bool()) << entry.at("message").as_string();
        EXPECT_EQ(json::write_compact(entry.at("warnings")), "[]");
    }
}

// A template already in the library stays until the user says it may go:
// the import names it and changes nothing, and the same import with the
// user's word replaces it.
TEST_F(ImportTest, ATemplateOfTheSameNameIsReplacedOnlyWithTheUsersWord) {
    testing::CommandHarness harness(import_commands());
    const fs::path first = make_preset(make_temp_dir("first"), "同名");
    const fs::path second = make_preset(make_temp_dir("second"), "同名");
    // With no value for `replace` the argument is left out of the call, which is not the same
    // request as sending false. The object is returned by value because the reply it comes from
    // ends with the lambda.
    const auto import = [&](const fs::path& preset, const std::string& kind, std::optional<bool> replace) {
        json::Object args{{"paths", json::Array{preset.string()}}, {"templateKind", kind}};
        if (replace) args["replaceExisting"] = *replace;
        const auto outcome = harness.invoke("import_local_templates", args);
        EXPECT_TRUE(outcome.ok) << outcome.text;
        return outcome.ok ? outcome.value().as_array().at(0).as_object() : json::Object{};
    };
    for (const std::string kind : {"video", "hot"}) {
        SCOPED_TRACE(kind);
        const fs::path folder = library(kind == "hot") / "同名";
        const auto installed = import(first, kind, std::nullopt);
        ASSERT_TRUE(installed.at("ok").as_bool()) << installed.at("message").as_string();
        EXPECT_FALSE(installed.contains("exists"));
        write_text_file(folder / "marker.txt", "the user's template");
        const auto tree = testing::snapshot_tree(folder);
        const std::string index = read_text_file(library(kind == "hot") / "index.json");
        // Leaving the choice out and saying no must act alike. The tree with its marker and the
        // index are compared after each of them, so a refusal that had already moved something
        // would be noticed.
        for (const std::optional<bool> replace : {std::optional<bool>(), std::optional<bool>(false)}) {
            const auto refused = import(second, kind, replace);
            EXPECT_FALSE(refused.at("ok").as_bool());
            EXPECT_EQ(refused.at("message").as_string(), "模板库中已有同名模板：同名。导入会替换它，请确认后再导入。");
            // The mark lets a page tell this refusal from other failures without reading the
            // message, and offer to replace the template.
            EXPECT_TRUE(refused.at("exists").as_bool());
            EXPECT_FALSE(refused.contains("template"));
            EXPECT_EQ(testing::snapshot_tree(folder), tree);
            EXPECT_EQ(read_text_file(library(kind == "hot") / "index.json"), index);
        }
        const auto replaced = import(second, kind, true);
        EXPECT_TRUE(replaced.at("ok").as_bool()) << replaced.at("message").as_string();
        EXPECT_FALSE(replaced.contains("exists"));
        // The marker is gone, so the old folder was replaced as a whole and the new one was not
        // laid over it.
        EXPECT_FALSE(fs::exists(folder / "marker.txt"));
    }
    EXPECT_TRUE(files_below(import_work_root()).empty());
}

TEST(OfficialAudioCache, StripsPathsAndDeletesUnsharedCache) {
    testing::TempDataRoot root;
    const fs::path source = make_temp_dir("src") / "p";
    const fs::path copy = make_temp_dir("copy") / "p";
    // Official music with the source "pgc": "path" and "cover_path" are emptied, while "paths"
    // stays, since a member counts as a path only if its key is "path" or ends in "_path".
    json::Object music{{"type", "music"}, {"resource_id", "r1"}, {"music_id", "m1"}, {"music_source", "pgc"},
                       {"path", "D:/jy/Resources/m/a.mp3"}, {"cover_path", "x"}, {"paths", "kept"}};
    // The same shape with the source "local" is the user's own music, so its path and its file
    // must survive.
    json::Object ordinary{{"type", "music"}, {"resource_id", "r2"}, {"music_id", "m2"}, {"music_source", "local"},
                          {"path", "D:/jy/Resources/m/b.mp3"}};
    // An effect id of "none" counts as not set, so this sound is not taken for official audio. The
    // entry under "shared" below has numbers as ids, which do count as set.
    json::Object sound{{"type", "sound"}, {"resource_id", "r3"}, {"effect_id", "none"}, {"path", "/z/Resources/m/c.mp3"}};
    json::Object draft{{"audios", json::Array{music, ordinary, sound}},
                       {"shared", json::Object{{"type", "sound"}, {"resource_id", 7}, {"effect_id", 9},
                                               {"path", "/q/Resources/m/shared.wav"}}},
                       {"other", "E:\\Resources\\m\\SHARED.wav"}};
    write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(draft));
    for (const std::string name : {"a.mp3", "b.mp3", "c.mp3", "shared.wav"}) {
        write_text_file(copy / "Resources" / "m" / name, "audio");
    }
    // The empty file the editor writes beside the draft leaves the cache's removal sure.
    write_text_file(copy / "preset_draft" / "draft_biz_config.json", "");
    const auto warnings = remove_official_audio_cache(source, copy);
    ASSERT_TRUE(warnings) << warnings.error();
    // An empty list matters here: a JSON file that could not be read might still name the cache,
    // and the empty side file must not be taken for such a case.
    EXPECT_TRUE(warnings->empty());
    const auto stripped = json::parse(read_text_file(copy / "preset_draft" / "draft_content.json")).value();
    const auto& audios = stripped.as_object().at("audios").as_array();
    EXPECT_EQ(audios[0].as_object().at("path").as_string(), "");
    EXPECT_EQ(audios[0].as_object().at("cover_path").as_string(), "");
    EXPECT_EQ(audios[0].as_object().at("paths").as_string(), "kept");
    EXPECT_EQ(audios[1].as_object().at("path").as_string(), "D:/jy/Resources/m/b.mp3");
    EXPECT_EQ(audios[2].as_object().at("path").as_string(), "/z/Resources/m/c.mp3");
    EXPECT_FALSE(fs::exists(copy / "Resources" / "m" / "a.mp3"));
    EXPECT_TRUE(fs::exists(copy / "Resources" / "m" / "b.mp3"));
    EXPECT_TRUE(fs::exists(copy / "Resources" / "m" / "c.mp3"));
    // Still named by another text in another letter case and separator form.
    EXPECT_TRUE(fs::exists(copy / "Resources" / "m" / "shared.wav"));
}

// A text that names the cache through the preset's own folder, in another
// letter case, keeps it; an unsafe reference refuses the import whether or
// not anything is to be removed.
TEST(OfficialAudioCache, TextsThroughThePresetFolderKeepTheCacheAndUnsafeOnesRefuse) {
    testing::TempDataRoot root;
    const fs::path source = make_temp_dir("src") / "Preset";
    const fs::path copy = make_temp_dir("copy") / "Preset";
    json::Object sound{{"type", "sound"}, {"resource_id", "r"}, {"effect_id", "e"}, {"path", "/z/Resources/m/c.mp3"}};
    std::string upper_source = source.string();
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which bytes above 0x7f have where char is signed.
    for (char& c : upper_source) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json::Object draft{{"audios", json::Array{sound}}, {"other", upper_source + "/Resources/m/C.MP3"}};
    write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(draft));
    write_text_file(copy / "Resources" / "m" / "c.mp3", "audio");
    const auto warnings = remove_official_audio_cache(source, copy);
    ASSERT_TRUE(warnings) << warnings.error();
    EXPECT_TRUE(fs::exists(copy / "Resources" / "m" / "c.mp3"));

    // Once with official audio to strip and once with none. The second round would pass if unsafe
    // references were looked for only when there is a file to delete.
    for (const bool official : {true, false}) {
        json::Object unsafe{{"x", "/a/Resources/../etc/passwd"}};
        if (official) unsafe["audios"] = json::Array{sound};
        write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(unsafe));
        const auto refused = remove_official_audio_cache(source, copy);
        ASSERT_FALSE(refused) << official;
        EXPECT_EQ(refused.error(), "预设包含不安全路径：../etc/passwd");
    }
    // Folding reaches beyond ASCII to accented Latin and Cyrillic letters. Names that differ only
    // in such letters have to meet under one key, or a cached file still in use would be deleted.
    EXPECT_EQ(lower_key("Ab/ÀÉ/ЖД/Ѐ"), "ab/àé/жд/ѐ");
}

// A text that names the cache without a Resources folder (through the
// preset's folder, or relative to it) still keeps it, and only it.
TEST(OfficialAudioCache, TextsWithoutAResourcesFolderKeepTheCacheTheyName) {
    testing::TempDataRoot root;
    const fs::path source = make_temp_dir("src") / "Preset";
    const fs::path copy = make_temp_dir("copy") / "Preset";
    const auto sound = [](std::string path) {
        return json::Object{{"type", "sound"}, {"resource_id", "r"}, {"effect_id", "e"}, {"path", std::move(path)}};
    };
    // Three cached files and two other texts: a.mp3 is named by an absolute path through the
    // source folder in another case, b.mp3 by JSON held inside a text, and c.mp3 by nothing else,
    // so it alone is deleted.
    json::Object draft{{"audios", json::Array{sound("cache/a.mp3"), sound("cache/b.mp3"), sound("cache/c.mp3")}},
                       {"named", json::Array{source.string() + "/cache/A.MP3", "[\"cache/b.mp3\"]"}}};
    write_text_file(copy / "preset_draft" / "draft_content.json", json::write_compact(draft));
    for (const std::string name : {"a.mp3", "b.mp3", "c.mp3"}) write_text_file(copy / "cache" / name, "audio");
    const auto warnings = remove_official_audio_cache(source, copy);
    ASSERT_TRUE(warnings) << warnings.error();
    EXPECT_TRUE(fs::exists(copy / "cache" / "a.mp3"));
    EXPECT_TRUE(fs::exists(copy / "cache" / "b.mp3"));
    EXPECT_FALSE(fs::exists(copy / "cache" / "c.mp3"));
}

// The strip gathers the kept texts in its own walk: the same texts, in the
// same order, as a walk of what it left.
TEST(PresetWalks, TheStripKeepsWhatAWalkOfItsResultKeeps) {
    // The object is left open on purpose: the drafts below add further members and the closing
    // brace themselves.
    const std::string sound = R"({"type":"sound","resource_id":"r","effect_id":"e","path":"/p/Resources/c.mp3")";
    const std::vector<std::string> drafts{
        R"({"b":"x","a":["","y",{"c":"z"}]})",
        "{\"audios\":[" + sound + R"(,"name":"n","wave_path":{"deep":"/q/w.wav"},"cover_path":""}]})",
        // Official audio inside a text that holds JSON, beside one that does not change.
        R"({"extra":)" + json::write_compact(json::Value(sound + R"(,"title":"t"})")) +
            R"(,"other":"[\"k\",{\"m\":\"v\"}]"})",
        R"({"z":"[1, 2","y":"{}","x":" [\"spaced\"]"})",
        // The Resources segment with either slash, or one missing, or in another case.
        R"({"a":"C:\\jy\\Resources\\f.ttf","b":"/x/Resources","c":"Resources/y","d":"/x/Resources\\y",)"
        R"("e":"/x/resources/y","f":"/x/Resources/","g":"x//Resources//y","h":"/Resources/Resources"})",
    };
    // Takes its text by value because it changes the copy. It states the rule of
    // KeptTexts::naming_resources independently of the code under test, so both have to agree.
    const auto names_resources = [](std::string text) {
        std::replace(text.begin(), text.end(), '\\', '/');
        return text.find("/Resources/") != std::string::npos;
    };
    for (const auto& text : drafts) {
        json::Value walked = json::parse(text).value();
        json::Value merged = walked;
        std::vector<std::string> removed_walked;
        std::vector<std::string> kept_walked;
        // The yardstick in two steps: strip without gathering, then walk the result. The combined
        // call below has to match it in the returned flag, the tree, the removed texts and the
        // kept ones.
        const bool changed_walked = strip_official_audio_paths(walked, false, removed_walked);
        collect_json_strings(walked, kept_walked);
        std::vector<std::string> removed;
        std::vector<std::string> kept;
        EXPECT_EQ(strip_official_audio_paths(merged, false, removed, &kept), changed_walked) << text;
        EXPECT_EQ(json::write_compact(merged), json::write_compact(walked)) << text;
        EXPECT_EQ(removed, removed_walked) << text;
        EXPECT_EQ(kept, kept_walked) << text;
        // Guards the comparison above, which two empty lists would also pass.
        EXPECT_FALSE(kept.empty()) << text;
        // Gathering only the texts that may refuse an import keeps those of the walk.
        json::Value narrowed = json::parse(text).value();
        std::vector<std::string> removed_narrowed;
        std::vector<std::string> kept_narrowed;
        strip_official_audio_paths(narrowed, false, removed_narrowed, &kept_narrowed, KeptTexts::naming_resources);
        std::vector<std::string> expected;
        // Filtering keeps the order, so the narrowed strip is held to the same sequence and not
        // just to the same set of texts.
        std::ranges::copy_if(kept_walked, std::back_inserter(expected), names_resources);
        EXPECT_EQ(kept_narrowed, expected) << text;
        EXPECT_EQ(removed_narrowed, removed_walked) << text;
    }
}

// A long list is stripped in runs side by side: the same tree, the same
// removed and kept texts in the same order as each element stripped alone,
// one after another; texts holding JSON rewritten in any run. The draft is
// parsed as a large one is, into one arena.
TEST(PresetWalks, ALongListIsStrippedAsItsElementsOneByOne) {
    const auto sound = [](std::size_t i) {
        return json::Object{{"type", "sound"}, {"resource_id", "r"}, {"effect_id", "e"},
                            {"path", "/p/Resources/s" + std::to_string(i) + ".mp3"}};
    };
    // A dozen elements, a round power of two and an odd larger number, so that a list may be cut
    // into even runs, uneven ones or not at all.
    for (const std::size_t n : {std::size_t{12}, std::size_t{8192}, std::size_t{20001}}) {
        json::Array list;
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back(json::Object{{"text", "/x/Resources/t" + std::to_string(i)}, {"plain", "p"}});
        }
        // Official sounds stand at both ends, at a third and in the middle, and JSON texts that
        // hold one follow at a quarter and at three quarters. For n = 12 the places are 0, 4, 6,
        // 11, 3 and 9, so no one overwrites another.
        for (const std::size_t i : {std::size_t{0}, n / 3, n / 2, n - 1}) list[i] = sound(i);
        list[n / 4] = json::Object{{"extra", json::write_compact(json::Value(sound(n / 4)))}, {"k", "/y/Resources/k"}};
        list[3 * n / 4] = json::Object{{"extra", json::write_compact(json::Value(json::Array{sound(3 * n / 4)}))}};
        const std::string text = json::write_compact(json::Object{{"materials", json::Object{{"audios", list}}}});

        json::Value one_by_one = json::parse(text).value();
        std::vector<std::string> removed_each;
        std::vector<std::string> kept_each;
        bool changed_each = false;
        for (auto& element : one_by_one.as_object()["materials"].as_object()["audios"].as_array()) {
            // The call stands to the left of ||, so it runs for every element. The other way
            // round, the first change would stop the remaining elements from being stripped.
            changed_each = strip_official_audio_paths(element, false, removed_each, &kept_each,
                                                      KeptTexts::naming_resources) ||
                           changed_each;
        }
        json::Value whole = json::parse(text).value();
        std::vector<std::string> removed;
        std::vector<std::string> kept;
        EXPECT_EQ(strip_official_audio_paths(whole, false, removed, &kept, KeptTexts::naming_resources),
                  changed_each)
            << n;
        EXPECT_EQ(json::write_compact(whole), json::write_compact(one_by_one)) << n;
        EXPECT_EQ(removed, removed_each) << n;
        EXPECT_EQ(kept, kept_each) << n;
        EXPECT_EQ(removed.size(), 6u) << n;
        // Six elements hold a sound and lose its path, which leaves n - 6 plain ones with a
        // Resources text each. The member "k" beside the first JSON text adds one more, giving n -
        // 5; for n = 12 that is 7.
        EXPECT_EQ(kept.size(), n - 5) << n;
        EXPECT_EQ(json::write_compact(whole).find("/Resources/s"), std::string::npos) << n;
    }
}

// The walks of a draft meet its members in key byte order, whatever order
// the object holds them in: keys with a shared start, an empty key, bytes
// above 0x7f, objects already in order and one too large for the stack.
// A long list is read in runs side by side: what is found keeps the order of
// its first mention in the list, wherever the runs are cut.
TEST(PresetWalks, ALongListKeepsTheOrderOfFirstMentions) {
    const auto named = [](std::string_view file) { return "C:/jy/预设/Resources/media/" + std::string(file); };
    const std::string own = "##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##/Resources/own.mp4";
    for (const std::size_t n : {std::size_t{12}, std::size_t{8192}, std::size_t{20001}}) {
        json::Array list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(json::Object{{"text", "plain " + std::to_string(i)}});
        // The places are spread so that first and later mentions of a file can fall into different
        // runs: b.mp4 is named at the start and the end, c.mp4 at two fifths and the end, and
        // a.mp4 inside a JSON text and again near the end.
        list[0] = json::Object{{"path", named("b.mp4")}};
        list[2 * n / 5] = json::Object{{"path", named("c.mp4")}};
        list[n / 2] = json::Object{{"path", own}};
        list[3 * n / 4] = json::Object{{"content", json::write_compact(json::Object{{"path", named("a.mp4")}})}};
        list[n - 2] = json::Object{{"path", own}, {"z", named("a.mp4")}};
        // The members are held as c, a, b but read as a, b, c. The other two names are known by
        // then, so late.mp4 is the one new suffix and comes last.
        list[n - 1] = json::Object{{"c", named("c.mp4")}, {"a", named("late.mp4")}, {"b", named("b.mp4")}};
        // The list starts with an entry already in it. Results are appended behind it, so a caller
        // can gather several documents into one list.
        std::vector<std::string> suffixes{"media/first.mp4"};
        std::vector<std::string> draft_files;
        collect_resource_suffixes(json::Value(json::Object{{"materials", json::Object{{"videos", list}}}}), suffixes,
                                  &draft_files);
        EXPECT_EQ(suffixes,
                  (std::vector<std::string>{"media/first.mp4", "media/b.mp4", "media/c.mp4", "media/a.mp4", "media/late.mp4"}))
            << n;
        // Named twice but listed once, and not among the suffixes, although its path too contains
        // a Resources folder.
        EXPECT_EQ(draft_files, std::vector<std::string>{"Resources/own.mp4"}) << n;
    }
}

TEST(PresetWalks, MeetMembersInKeyByteOrder) {
    // The third list tells signed from unsigned comparison: as unsigned bytes the order is 0x01,
    // 0x7f, 0x80, 0xff, while signed chars would put 0x80 and 0xff first.
    const std::vector<std::vector<std::string>> cases{
        {"b", "a", "", "ab", "a_path", "\xc3\xa9", "z", "Z", "~"},
        {"", "a", "ab", "b"},
        {"\x7f", "\x80", "\xff", "\x01"},
    };
    std::vector<std::vector<std::string>> all = cases;
    std::vector<std::string> many;
    // 17 and 40 have no common factor, so the 40 products modulo 40 are all different: the keys k0
    // to k39 appear once each in a mixed order.
    for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string((i * 17) % 40));
    all.push_back(many);
    for (const auto& keys : all) {
        json::Object object;
        json::Object official{{"type", "sound"}, {"resource_id", "r"}, {"effect_id", "e"}};
        for (const auto& key : keys) {
            object[key] = "t:" + key;
            official[key + "_path"] = "p:" + key;
        }
        std::vector<std::string> expected_texts;
        std::vector<std::string> expected_removed;
        auto sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& key : sorted) expected_texts.push_back("t:" + key);
        std::vector<std::string> path_keys;
        for (const auto& key : keys) path_keys.push_back(key + "_path");
        // Sorted again with the suffix on, because that can change the order: the empty key comes
        // before "Z", but "_path" comes after "Z_path", as the underscore is a larger byte than
        // any capital letter.
        std::sort(path_keys.begin(), path_keys.end());
        // The last five characters are the "_path" added above; cutting them off leads back to the
        // key that the path's value was built from.
        for (const auto& key : path_keys) expected_removed.push_back("p:" + key.substr(0, key.size() - 5));
        std::vector<std::string> texts;
        collect_json_strings(json::Value(object), texts);
        EXPECT_EQ(texts, expected_texts) << keys.front();
        std::vector<std::string> removed;
        json::Value draft(official);
        EXPECT_TRUE(strip_official_audio_paths(draft, false, removed));
        EXPECT_EQ(removed, expected_removed) << keys.front();
    }
}

}  // namespace
}  // namespace tarvo::template_import
