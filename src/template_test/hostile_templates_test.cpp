// Templates made by someone else, shaped as an attacker would shape them,
// through every way a template enters the client: the template import (hot
// and video), the preset import into JianyingPro, the test bench and the share
// upload. Nothing outside the template may be read into what the client
// keeps or sends, the data root may grow by no more than the template's own
// files, and every refusal or skip is named.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fs.h"
#include "app/json.h"
#include "app/paths.h"
#include "app/zip_directory.h"
#include "app/zip_extract.h"
#include "commands/draft_template/commands.h"
#include "commands/layout_cover/commands.h"
#include "draft/resource_packing.h"
#include "draft_template/analyzer.h"
#include "platform/process.h"
#include "presets/import.h"
#include "presets/package_limits.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/media_samples.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"
#include "template_import/template_import.h"
#include "commands/template_test/commands.h"
#include "template_test/packing.h"
#include "template_test/share.h"
#include "templates/library_paths.h"

namespace tarvo::template_test {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;
using testing::ZipTestEntry;

constexpr const char* kSecret = "-----BEGIN OPENSSH PRIVATE KEY-----\nnever leaves this computer\n";

// A draft with one text on a text track and a video material per path.
std::string draft_naming(const std::vector<std::string>& paths) {
    json::Array videos;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        videos.push_back(json::Object{{"id", "V" + std::to_string(i)}, {"path", paths[i]}, {"type", "video"}});
    }
    json::Object materials{{"texts", json::Array{json::Object{{"id", "T1"}, {"content", R"({"text":"标题"})"}}}},
                           {"videos", std::move(videos)},
                           {"audios", json::Array{}}};
    json::Object segment{{"id", "S1"}, {"material_id", "T1"},
                         {"target_timerange", json::Object{{"start", 0}, {"duration", 1000000}}}};
    json::Object draft{{"materials", std::move(materials)},
                       {"tracks", json::Array{json::Object{{"type", "text"}, {"segments", json::Array{segment}}}}}};
    return json::write_compact(draft);
}

std::string deep_draft(std::size_t depth) {
    return R"({"materials":{"videos":[],"texts":[]},"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A draft whose text's `content`, JSON inside a string, is nested `depth` deep.
std::string deep_content_draft(std::size_t depth) {
    json::Value draft = json::parse(draft_naming({})).value();
    draft.as_object()["materials"].as_object()["texts"].as_array()[0].as_object()["content"] =
        R"({"text":"标题","styles":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    return json::write_compact(draft);
}

std::uint64_t bytes_below(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    if (!fs::exists(root, ec)) return 0;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
    }
    return total;
}

// Whether any regular file below the folder holds the text.
bool holds_text(const fs::path& root, std::string_view text) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return false;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (read_text_file(it->path()).find(text) != std::string::npos) return true;
    }
    return false;
}

// One hostile template: the file or folder the user picks, and the text every
// importer must answer it with (empty: it imports, with `warnings`).
// `unpacked_bytes`: what its files take once unpacked, the most any importer
// may add to the data root for it.
struct Hostile {
    std::string name;
    fs::path input;
    std::string refusal;
    std::vector<std::string> warnings;
    std::uint64_t unpacked_bytes = 0;
    // What the analysis of a library template with this draft fails with.
    std::string analysis_error;
};

class HostileTemplates : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("HOME"));
        write_text_file(home_ / ".ssh" / "id_rsa", kSecret);
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_template_test_commands(*registry);
        layout_cover::register_layout_cover_commands(*registry);
        draft_template::register_draft_template_commands(*registry);
        harness_ = std::make_unique<testing::CommandHarness>(registry);
        harness_->app().set_resource_dir(make_temp_dir("no-resources"));
        fs::create_directories(drafts_);
        fs::create_directories(combination_);
    }

    // Built once for the process: the bombs take a while to write.
    const std::vector<Hostile>& table() {
        static const std::vector<Hostile> cases = build_table();
        return cases;
    }

    std::vector<Hostile> build_table() {
        const fs::path dir = make_temp_dir("hostile");
        std::vector<Hostile> cases;
        const fs::path key = home_ / ".ssh" / "id_rsa";
        const std::string leak = draft_naming({key.string(), "/etc/passwd", "/etc/hostname"});
        const std::vector<std::string> not_packed = {
            "未打包：" + display_path(key) + "（隐藏文件夹中的文件不随模板打包）",
            "未打包：/etc/passwd（系统目录中的文件不随模板打包）",
            "未打包：/etc/hostname（系统目录中的文件不随模板打包）",
        };
        write_text_file(dir / "LeakFolder" / "preset_draft" / "draft_content.json", leak);
        cases.push_back({"paths to private and system files (folder)", dir / "LeakFolder", "", not_packed});
        testing::write_zip(dir / "LeakZip.zip", {{"LeakZip/preset_draft/draft_content.json", leak}});
        cases.push_back({"paths to private and system files (zip)", dir / "LeakZip.zip", "", not_packed});

        const std::string filler(8 * 1024 * 1024, '\0');
        testing::write_zip(dir / "RatioBomb.zip", {{"RatioBomb/preset_draft/draft_content.json", draft_naming({})},
                                                    {"RatioBomb/Resources/filler.mp4", filler}});
        cases.push_back({"bomb by ratio", dir / "RatioBomb.zip",
                         std::string(kZipEntryOutOfProportion) + "RatioBomb/Resources/filler.mp4", {}});

        std::vector<ZipTestEntry> many{{"CountBomb/preset_draft/draft_content.json", draft_naming({})}};
        for (std::uint64_t i = 0; i < presets::kMaxZipEntries; ++i) {
            many.push_back({"CountBomb/f/" + std::to_string(i), "", testing::kZipStored});
        }
        testing::write_zip(dir / "CountBomb.zip", many, {.zip64 = true});
        cases.push_back({"bomb by count", dir / "CountBomb.zip", presets::kTooManyZipEntries, {}});

        for (const auto& [label, mode] : {std::pair{"Fifo", S_IFIFO | 0644}, std::pair{"Device", S_IFCHR | 0644}}) {
            const fs::path zip = dir / (std::string(label) + ".zip");
            ZipTestEntry special{std::string(label) + "/preset_draft/pipe", ""};
            special.unix_mode = mode;
            testing::write_zip(zip, {{std::string(label) + "/preset_draft/draft_content.json", draft_naming({})}, special});
            cases.push_back({std::string("special entry: ") + label, zip, kZipLinkOrSpecial, {}});
        }

        write_text_file(dir / "Deep" / "preset_draft" / "draft_content.json", deep_draft(200000));
        cases.push_back({"deep draft", dir / "Deep", "recursion limit exceeded", {}, 0, "recursion limit exceeded"});
        // JSON too deep inside a text: the template works as a standard one,
        // and its report says why the draft was not analysed whole.
        write_text_file(dir / "DeepText" / "preset_draft" / "draft_content.json", deep_content_draft(200000));
        const std::string too_deep = "草稿素材 T1 的 /content 嵌套超过 128 层，无法分析。";
        cases.push_back({"deep text content", dir / "DeepText", "", {"草稿未能完整分析：" + too_deep}, 0, too_deep});
        for (Hostile& c : cases) c.unpacked_bytes = unpacked_size(c.input);
        return cases;
    }

    static std::uint64_t unpacked_size(const fs::path& input) {
        if (fs::is_directory(input)) return bytes_below(input);
        // Bombs are measured by what they declare: unpacking them is the fault.
        auto opened = open_regular_file(input);
        auto entries = read_zip_directory(opened->fd.get());
        std::uint64_t total = 0;
        for (const auto& entry : *entries) total += entry.uncompressed_size;
        return total;
    }

    // Where a deep case's draft must fail to be analysed: in a template the
    // library holds (imported whole, its draft then replaced).
    fs::path library_template_with(const std::string& slug, const std::string& draft) {
        const fs::path preset = make_temp_dir("plain") / slug;
        write_text_file(preset / "preset_draft" / "draft_content.json", draft_naming({}));
        const auto entries = template_import::import_local_templates_job(context_, {preset.string()}, "video", std::nullopt);
        EXPECT_TRUE(entries && entries->size() == 1u && entries->front().ok);
        const fs::path dir(entries->front().template_record->template_dir);
        write_text_file(dir / slug / "preset_draft" / "draft_content.json", draft);
        return dir;
    }

    fs::path data_root() const { return root_.data_root(); }

    testing::TempDataRoot root_;
    fs::path home_;
    std::unique_ptr<testing::CommandHarness> harness_;
    fs::path drafts_ = make_temp_dir("drafts") / "JianyingPro Drafts";
    fs::path combination_ = make_temp_dir("jy") / "Combination";
    template_import::ImportContext context_{nullptr, template_import::default_import_neighbours()};
};

TEST_F(HostileTemplates, EveryImporterRefusesOrNamesWhatItLeftOut) {
    for (const Hostile& c : table()) {
        SCOPED_TRACE(c.name);
        const std::uint64_t own_bytes = fs::is_directory(c.input) ? bytes_below(c.input) : fs::file_size(c.input);
        for (const char* kind : {"video", "hot"}) {
            const std::uint64_t before = bytes_below(data_root());
            const auto entries = template_import::import_local_templates_job(context_, {c.input.string()}, kind,
                                                                             combination_.string());
            ASSERT_TRUE(entries) << entries.error();
            ASSERT_EQ(entries->size(), 1u) << kind;
            const auto& entry = entries->front();
            if (c.refusal.empty()) {
                EXPECT_TRUE(entry.ok) << kind << ": " << entry.message;
                if (std::string(kind) == "video") {
                    EXPECT_EQ(entry.warnings, c.warnings);
                }
            } else {
                EXPECT_FALSE(entry.ok) << kind;
                EXPECT_NE(entry.message.find(c.refusal), std::string::npos) << kind << ": " << entry.message;
            }
            // The library keeps the draft in its copy and its backup, and
            // the documents made from it (configuration, assembly, analysis),
            // where a long text of the draft shows again.
            EXPECT_LE(bytes_below(data_root()), before + 8 * own_bytes + 262144) << kind;
        }

        const std::uint64_t before = bytes_below(data_root()) + bytes_below(combination_.parent_path());
        const auto lines = presets::install_imported_presets({c.input.string()}, combination_.string());
        ASSERT_EQ(lines.size(), 1u);
        // The preset installer copies a preset as it is (these carry no
        // manifest, so it stops there) and never reads its timeline.
        if (!c.refusal.empty() && c.analysis_error.empty()) {
            EXPECT_FALSE(lines[0].ok);
            EXPECT_NE(lines[0].message.find(c.refusal), std::string::npos) << lines[0].message;
        }
        // No unpacked copy stays behind, on success or failure.
        EXPECT_EQ(bytes_below(presets::preset_imports_dir()), 0u);
        EXPECT_LE(bytes_below(data_root()) + bytes_below(combination_.parent_path()), before + own_bytes + 262144);
        fs::remove_all(combination_);
        fs::create_directories(combination_);

        const std::uint64_t before_cover = bytes_below(data_root());
        const auto cover = harness_->invoke("import_cover_template", json::Object{{"path", c.input.string()}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(cover.ok) << cover.text;
            EXPECT_LE(bytes_below(data_root()), before_cover + 2 * c.unpacked_bytes + 262144);
            // What the cover left out is named in its record's warnings.
            if (c.warnings.size() == 3) {
                EXPECT_NE(cover.text.find(c.warnings[1]), std::string::npos) << cover.text;
            }
        } else {
            EXPECT_FALSE(cover.ok);
            EXPECT_FALSE(cover.text.empty());
            EXPECT_LE(bytes_below(data_root()), before_cover + 262144) << cover.text;
        }
    }
    // Nothing of the key reached anything the client keeps.
    EXPECT_FALSE(holds_text(data_root(), "never leaves this computer"));
}

// The bench refuses what the import refuses. A test that runs leaves its
// draft playable with the template's files in the draft's own folder, and
// keeps nothing of the template in the data root.
TEST_F(HostileTemplates, TheTestBenchKeepsNoCopyOfTheTemplate) {
    if (!platform::find_executable("python3")) GTEST_SKIP() << "python3 is needed";
    for (const Hostile& c : table()) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = bytes_below(data_root());
        json::Object input{{"templateType", "hot_template"}, {"zipPath", c.input.string()},
                           {"draftOutputDir", drafts_.string()}};
        const auto outcome = harness_->invoke("test_template_zip", json::Object{{"input", input}});
        if (!c.refusal.empty() || !c.analysis_error.empty()) {
            // Refused, or a draft too deep for the core: no test, and no
            // folder or unpacked bytes kept for it.
            EXPECT_FALSE(outcome.ok);
            EXPECT_NE(outcome.text.find(c.refusal.empty() ? "RecursionError" : c.refusal), std::string::npos)
                << outcome.text;
            EXPECT_EQ(bytes_below(data_root()), before);
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.text;
        const json::Value reply = outcome.value();
        // The bench's own notes (configuration, plan, report), nothing of the template.
        EXPECT_LE(bytes_below(data_root()), before + 262144);
        const fs::path test_dir(std::string(reply.at("test_dir").as_string()));
        EXPECT_FALSE(fs::exists(test_dir / "template"));
        const fs::path draft(std::string(reply.at("draft_dir").as_string()));
        EXPECT_EQ(draft.parent_path(), drafts_);
        if (!fs::is_directory(c.input)) {
            // What the draft names of the template lies in the draft's folder.
            const fs::path moved = draft / "Resources" / "template";
            EXPECT_TRUE(fs::is_regular_file(fs::path(std::string(reply.at("template_dir").as_string())) /
                                            "preset_draft" / "draft_content.json"));
            EXPECT_EQ(std::string(reply.at("template_dir").as_string()).rfind(moved.string(), 0), 0u);
            EXPECT_EQ(read_text_file(draft / "draft_content.json").find(test_dir.string()), std::string::npos);
        }
        EXPECT_FALSE(holds_text(draft, "never leaves this computer"));
    }
    EXPECT_FALSE(holds_text(data_root(), "never leaves this computer"));
}

// The analysis the editor and a save run fails on a draft too deep to read,
// the outer document or JSON inside a text, and says so; the template stays.
TEST_F(HostileTemplates, TheAnalysisOfADeepDraftFailsAndSaysWhy) {
    for (const Hostile& c : table()) {
        if (c.analysis_error.empty()) continue;
        SCOPED_TRACE(c.name);
        const std::string slug = c.input.filename().string();
        const fs::path dir = library_template_with(slug, read_text_file(c.input / "preset_draft" / "draft_content.json"));
        const auto before = bytes_below(dir);
        const auto outcome = harness_->invoke("analyze_draft_template", json::Object{{"slug", slug}});
        EXPECT_FALSE(outcome.ok) << outcome.text.substr(0, 300);
        EXPECT_NE(outcome.text.find(c.analysis_error), std::string::npos) << outcome.text;
        EXPECT_EQ(bytes_below(dir), before);
    }
}

TEST_F(HostileTemplates, ASharedTemplateCarriesNothingOfTheComputer) {
    testing::FakeWebService service;
    ASSERT_TRUE(service.start());
    const Hostile& leak = table()[1];
    const auto entries =
        template_import::import_local_templates_job(context_, {leak.input.string()}, "video", std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u && entries->front().ok);
    const fs::path template_dir(entries->front().template_record->template_dir);
    const fs::path copy = template_dir / entries->front().template_record->slug;
    auto answer = upload_share_source({copy.string(), service.origin(), "tok", std::nullopt, std::nullopt},
                                      service.origin());
    ASSERT_TRUE(answer) << answer.error();
    const auto uploads = service.share_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].file_bytes.substr(0, 2), "PK");
    // Stored entries of the upload would hold the key's text as it is; the
    // unpacked upload is searched as well.
    const fs::path received = make_temp_dir("received") / "share.zip";
    write_text_file(received, uploads[0].file_bytes);
    const fs::path unpacked = received.parent_path() / "unpacked";
    ASSERT_TRUE(extract_zip_file(received, unpacked));
    EXPECT_FALSE(holds_text(unpacked, "never leaves this computer"));
    EXPECT_FALSE(holds_text(template_dir, "never leaves this computer"));
    EXPECT_FALSE(holds_text(data_root(), "never leaves this computer"));
}

// A preset folder as unzip restores a friend's ZIP: a file link and a folder
// link to the user's keys. Neither the pack nor the share sends them away.
TEST_F(HostileTemplates, LinksOutOfAPresetFolderAreNeitherPackedNorShared) {
    testing::FakeWebService service;
    ASSERT_TRUE(service.start());
    setenv("TARVO_WEB_SERVICE_ORIGIN", service.origin().c_str(), 1);
    struct Link {
        const char* label;
        std::string name;
        fs::path target;
    };
    for (const Link& link : {Link{"file link", "说明.txt", home_ / ".ssh" / "id_rsa"},
                             Link{"folder link", "keys", home_ / ".ssh"},
                             Link{"resource link", "Resources/a.png", home_ / ".ssh" / "id_rsa"}}) {
        SCOPED_TRACE(link.label);
        const fs::path preset = make_temp_dir("linked") / "Friend";
        write_text_file(preset / "preset_draft" / "draft_content.json", draft_naming({"D:/x/Resources/a.png"}));
        fs::create_directories((preset / link.name).parent_path());
        fs::create_symlink(link.target, preset / link.name);
        const std::string refusal = kLinkOutOfFolderText + (preset / link.name).string();

        const auto packed = harness_->invoke("pack_template_folder",
                                             json::Object{{"input", json::Object{{"presetDir", preset.string()}}}});
        EXPECT_EQ(packed.text, refusal);
        EXPECT_FALSE(fs::exists(preset.parent_path() / "Friend.zip"));
        const auto shared = harness_->invoke(
            "upload_share_source",
            json::Object{{"path", preset.string()}, {"apiBaseUrl", service.origin()}, {"authToken", "tok"}});
        EXPECT_EQ(shared.text, refusal);
    }
    unsetenv("TARVO_WEB_SERVICE_ORIGIN");
    EXPECT_TRUE(service.share_uploads().empty());
    EXPECT_FALSE(holds_text(data_root(), "never leaves this computer"));
}

// Opening a fresh template's structure view is a look: another account
// watching the shared temporary folder meanwhile sees nothing made there,
// and no byte of the media is copied. What killed runs of older releases
// left there goes at the next start.
TEST_F(HostileTemplates, TheStructureViewCopiesNoMediaIntoTheSharedTemporaryFolder) {
    const fs::path media = make_temp_dir("media") / "clip.png";
    write_text_file(media, testing::kPng);
    const fs::path preset = make_temp_dir("look") / "Look";
    write_text_file(preset / "preset_draft" / "draft_content.json", draft_naming({media.string()}));
    const auto entries = template_import::import_local_templates_job(context_, {preset.string()}, "video", std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u && entries->front().ok);
    const std::string slug = entries->front().template_record->slug;
    const fs::path template_dir(entries->front().template_record->template_dir);
    fs::remove_all(template_dir / slug / "Resources" / "_ai_package");

    const fs::path shared_tmp = make_temp_dir("shared-tmp");
    const fs::path leftover = shared_tmp / ".tarvo-package.look-999999999-1-00000000000000ab";
    write_text_file(leftover / "Resources" / "_ai_package" / "video" / "clip.png", testing::kPng);
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string kept_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
    setenv("TMPDIR", shared_tmp.c_str(), 1);
    draft_template::recover_package_look_leftovers();
    EXPECT_FALSE(fs::exists(leftover));

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, shared_tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const auto opened = harness_->invoke("load_draft_template_editor", json::Object{{"slug", slug}});
    char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    if (old_tmpdir != nullptr) setenv("TMPDIR", kept_tmpdir.c_str(), 1); else unsetenv("TMPDIR");
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_LT(seen, 0) << "something was made in the shared temporary folder";
    // The editor still gets the package's names and sizes.
    const json::Value reply = opened.value();
    const auto& resources = reply.at("manifest").at("resource_package").at("resources").as_array();
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].at("size"), json::Value(static_cast<std::uint64_t>(testing::kPng.size())));
    EXPECT_TRUE(resources[0].at("package_path").as_string().starts_with("Resources/_ai_package/"));
    EXPECT_FALSE(fs::exists(template_dir / slug / "Resources" / "_ai_package"));
}

// A draft from outside names a photo in the user's home: the import and the
// share leave it out, named, until the user says to pack it (once for the
// template); then the package holds it.
TEST_F(HostileTemplates, AnOutsideDraftPacksTheUsersHomeFilesOnlyWhenTheUserSays) {
    const fs::path photo = home_ / "Pictures" / "private.jpg";
    write_text_file(photo, testing::kPng + "private photo");
    const fs::path preset = make_temp_dir("stranger") / "Stranger";
    write_text_file(preset / "preset_draft" / "draft_content.json", draft_naming({photo.string()}));
    testing::write_zip(preset.parent_path() / "Stranger.zip",
                       {{"Stranger/preset_draft/draft_content.json", draft_naming({photo.string()})}});
    const std::string not_packed =
        "未打包：" + photo.string() + "（" + draft::kHomeFileNotPackedWhy + "）";
    for (const fs::path& input : {preset, preset.parent_path() / "Stranger.zip"}) {
        SCOPED_TRACE(input.string());
        // The second import replaces the first, the user's word with it.
        const auto entries =
            template_import::import_local_templates_job(context_, {input.string()}, "video", std::nullopt, true);
        ASSERT_TRUE(entries && entries->size() == 1u && entries->front().ok) << (entries ? entries->front().message : entries.error());
        EXPECT_EQ(entries->front().warnings, std::vector<std::string>{not_packed});
        const fs::path template_dir(entries->front().template_record->template_dir);
        EXPECT_FALSE(holds_text(template_dir, "private photo"));

        testing::FakeWebService service;
        ASSERT_TRUE(service.start());
        const fs::path copy = template_dir / entries->front().template_record->slug;
        ASSERT_TRUE(upload_share_source({copy.string(), service.origin(), "tok", std::nullopt, std::nullopt},
                                        service.origin()));
        ASSERT_EQ(service.share_uploads().size(), 1u);
        const fs::path received = make_temp_dir("received") / "share.zip";
        write_text_file(received, service.share_uploads()[0].file_bytes);
        ASSERT_TRUE(extract_zip_file(received, received.parent_path() / "unpacked"));
        EXPECT_FALSE(holds_text(received.parent_path() / "unpacked", "private photo"));

        const auto packed = harness_->invoke("pack_draft_template_home_files",
                                             json::Object{{"slug", entries->front().template_record->slug}});
        ASSERT_TRUE(packed.ok) << packed.text;
        EXPECT_TRUE(holds_text(template_dir / entries->front().template_record->slug / "Resources" / "_ai_package",
                               "private photo"));
    }
}

TEST_F(HostileTemplates, ADraftAtTheZipsRootIsNamedByTheZipAndReplacesNoOtherTemplate) {
    const fs::path dir = make_temp_dir("root-draft");
    for (const char* name : {"First", "Second"}) {
        testing::write_zip(dir / (std::string(name) + ".zip"), {{"preset_draft/draft_content.json", draft_naming({})}});
    }
    for (const char* kind : {"video", "hot"}) {
        const auto entries = template_import::import_local_templates_job(
            context_, {(dir / "First.zip").string(), (dir / "Second.zip").string()}, kind, std::nullopt);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_TRUE((*entries)[0].ok) << (*entries)[0].message;
        EXPECT_TRUE((*entries)[1].ok) << (*entries)[1].message;
        EXPECT_EQ((*entries)[0].name, "First");
        EXPECT_EQ((*entries)[1].name, "Second");
        const fs::path library = templates::local_library_dir(std::string(kind) == "hot" ? templates::LocalLibrary::hot
                                                                                         : templates::LocalLibrary::video);
        EXPECT_TRUE(fs::is_directory(library / "First")) << kind;
        EXPECT_TRUE(fs::is_directory(library / "Second")) << kind;
        EXPECT_FALSE(fs::exists(library / "zip-0")) << kind;
    }
}

}  // namespace
}  // namespace tarvo::template_test


