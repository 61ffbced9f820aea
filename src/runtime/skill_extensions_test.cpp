/*
 * Runs the skill extension operations (install, uninstall, list, start-up refresh) against real
 * folders below a temporary data root. Most tests build a small ZIP with package(), hand it to an
 * operation, then compare the returned status list with the marker in the installed folder,
 * extensions/catalog.json and agent-context.json. Messages are compared as literal text, so
 * rewording one in the runtime breaks tests here. Write failures are injected with
 * set_json_write_fault, which stays in force until it is cleared. The tests at the end run several
 * processes on one agent-context.json and check that no writer's changes get lost.
 */
#include "runtime/skill_extensions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "agent_context/agent_context.h"
#include "agent_context_file/context_file.h"
#include "app/json.h"
#include "app/paths.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extension_install.h"
#include "runtime/skill_extension_lock.h"
#include "runtime/skill_extension_staging.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;
using testing::write_zip;
using testing::ZipTestEntry;

// A value that is not a string comes back as compact JSON in angle brackets, so a null install_dir
// shows up as "<null>" in a failed comparison instead of reaching get_string.
std::string text_of(const json::Value& value) {
    return value.is_string() ? std::string(value.get_string()) : "<" + json::write_compact(value) + ">";
}

// The folders of a skills folder (the publish lock files stay beside them).
std::vector<std::string> folders_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        // is_directory follows links, so a link to a file or to nothing would slip past it. The
        // is_symlink test makes such leftovers count as well.
        if (e.is_directory() || e.is_symlink()) out.push_back(e.path().filename());
    }
    // directory_iterator promises no order. Sorting lets callers compare the result with a fixed
    // vector.
    std::sort(out.begin(), out.end());
    return out;
}

// These two ids have to match the trusted catalogue the runtime loads; the uninstall test below
// also expects that catalogue to hold two entries.
constexpr const char* kMap = "tarvo-map-motion-skill";
constexpr const char* kDesigner = "tarvo-template-designer-skill";

// The top folder in the test ZIPs is just "skill", so the extension's id can come only from the
// name written here. The version is what the status list is expected to show after an install.
std::string skill_md(const std::string& name, const std::string& version) {
    return "---\nname: " + name + "\nmetadata:\n  version: " + version + "\n---\n# " + name + "\n";
}

class SkillExtensionsTest : public ::testing::Test {
protected:
    // The write fault lives outside the fixture object. Clearing it here also covers a test that
    // left early through an ASSERT, which would otherwise make catalogue writes fail in the tests
    // after it.
    void TearDown() override { detail::clear_json_write_fault(); }

    // Builds a minimal valid package. run.py prints the version, so reading the installed script
    // tells which version is on disk. Entries in extra come after the two standard ones and may be
    // deliberately bad. The ZIP goes into its own temporary folder because some tests hold several
    // packages at once.
    fs::path package(const std::string& name, const std::string& version,
                     std::vector<ZipTestEntry> extra = {}) {
        std::vector<ZipTestEntry> entries{{.name = "skill/SKILL.md", .data = skill_md(name, version)},
                                          {.name = "skill/scripts/run.py", .data = "print('" + version + "')"}};
        for (auto& e : extra) entries.push_back(std::move(e));
        const fs::path path = make_temp_dir("zip") / "package.zip";
        write_zip(path, entries);
        return path;
    }

    fs::path data() const { return root_.data_root(); }
    fs::path installed(const std::string& id) const { return data() / "extensions/skills" / id; }
    // Call this only after an operation that has written the catalogue: the parse result is
    // dereferenced without a check.
    json::Object catalog_file() const {
        return json::parse(read_text_file(data() / "extensions/catalog.json"))->as_object();
    }
    // Returns a reference into list, so the list must outlive it. Using a temporary within one
    // expression is fine, but keeping the reference needs a named list, as the first test does
    // with reply. An id without an entry throws, which GoogleTest reports as a failure.
    static const json::Object& status_of(const json::Object& list, std::string_view id) {
        for (const auto& item : list.at("extensions").as_array()) {
            if (item.at("id").as_string() == id) return item.as_object();
        }
        throw std::runtime_error("no status entry");
    }
    // Copies the texts, so the result stays valid when the list passed in was a temporary.
    static std::vector<std::string> warnings_of(const json::Object& list) {
        std::vector<std::string> out;
        for (const auto& w : list.at("warnings").as_array()) out.emplace_back(w.as_string());
        return out;
    }
    // For installs that are meant to succeed. GoogleTest's ASSERT macros need a function returning
    // void, so a failure is recorded with EXPECT and an empty object goes back to the caller.
    json::Object install_ok(const fs::path& zip, std::optional<std::string> expected = std::nullopt) {
        auto reply = install_skill_extension(zip, expected);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : json::Object{};
    }
    json::Object list_ok() {
        auto reply = list_skill_extensions();
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : json::Object{};
    }

    // GoogleTest builds a new fixture object for each test, so a test does not share this object
    // with the ones before it.
    TempDataRoot root_;
};

TEST_F(SkillExtensionsTest, InstallPublishesTheFolderAndRecordsItsMarker) {
    const auto reply = install_ok(package(kMap, "1.2.3"), kMap);
    const auto& status = status_of(reply, kMap);
    EXPECT_TRUE(status.at("installed").as_bool());
    EXPECT_FALSE(status.at("bundled").as_bool());
    EXPECT_EQ(status.at("version"), "1.2.3");
    EXPECT_EQ(text_of(status.at("install_dir")), installed(kMap).string());
    // The package carries no title, so this text has to come from outside the ZIP.
    EXPECT_EQ(status.at("title"), "旅游地图动画");
    EXPECT_FALSE(status_of(reply, kDesigner).at("installed").as_bool());
    EXPECT_TRUE(warnings_of(reply).empty());

    const auto marker = json::parse(read_text_file(installed(kMap) / "tarvo-extension-install.json"));
    ASSERT_TRUE(marker);
    const auto catalog = catalog_file();
    // The same record is kept twice, in the folder's marker and in the catalogue. Rebuilding a
    // damaged catalogue from the markers depends on the two being equal.
    EXPECT_EQ(catalog.at("extensions").at(kMap), *marker);
    EXPECT_TRUE(catalog.at("extensions").at(kDesigner).is_null());
    // The two files are SKILL.md and scripts/run.py. The marker lies in the same folder but does
    // not list itself.
    EXPECT_EQ(marker->at("files").as_object().size(), 2u);
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(marker->at("archive_sha256").as_string().size(), 64u);
    EXPECT_EQ(read_text_file(installed(kMap) / "scripts/run.py"), "print('1.2.3')");
    // The agent's file is made by its owner only.
    EXPECT_FALSE(fs::exists(data() / "agent-context.json"));
    // Nothing of the staging is left beside the installed folders.
    EXPECT_EQ(folders_in(data() / "extensions/skills"), std::vector<std::string>{kMap});
    // The lookup gives a path only for an installed extension. A trusted id that is not installed
    // and an id nobody knows both give nullopt, with no error to tell them apart.
    EXPECT_EQ(installed_skill_dir(kMap), installed(kMap));
    EXPECT_EQ(installed_skill_dir(kDesigner), std::nullopt);
    EXPECT_EQ(installed_skill_dir("unknown-skill"), std::nullopt);
}

TEST_F(SkillExtensionsTest, RefusedPackagesLeaveTheInstallationAsItWas) {
    install_ok(package(kMap, "1.0.0"));
    const std::string marker_before = read_text_file(installed(kMap) / "tarvo-extension-install.json");
    const std::string catalog_before = read_text_file(data() / "extensions/catalog.json");

    // expected is the id passed along as the chosen extension; nullopt means the package alone
    // decides which extension it is.
    struct Case {
        fs::path zip;
        std::optional<std::string> expected;
        std::string message;
    };
    // The packages carry version 2.0.0 over an installed 1.0.0, so one accepted by mistake would
    // change the marker. In order: a trusted package for another choice, an unknown skill, an
    // unknown choice, an entry path that climbs out ("skill/.." is the archive root, the next ".."
    // lies above it), and an extension.json saying 9.9.9 where SKILL.md says 2.0.0.
    const std::vector<Case> cases = {
        {package(kMap, "2.0.0"), kDesigner, "ZIP 与所选扩展不匹配，原安装保持不变。"},
        {package("some-other-skill", "2.0.0"), std::nullopt, "ZIP 中的技能不在可信扩展目录中。"},
        {package(kMap, "2.0.0"), "not-trusted", "所选扩展不在可信目录中。"},
        {package(kMap, "2.0.0", {{.name = "skill/../../evil", .data = "x"}}), std::nullopt,
         "ZIP 包含穿越路径或不安全文件名。"},
        {package(kMap, "2.0.0", {{.name = "skill/extension.json", .data = R"({"schema_version":1,"version":"9.9.9"})"}}),
         std::nullopt, "extension.json 版本不匹配。"},
    };
    // Refused from its size alone, before it is copied or read as a ZIP.
    const fs::path oversized = make_temp_dir("zip") / "huge.zip";
    write_text_file(oversized, "PK");
    // 128 MB is 128 * 1024 * 1024 = 134,217,728 bytes, so this is the smallest size over the
    // limit. truncate extends the file without writing the data, which keeps the test quick.
    ASSERT_EQ(::truncate(oversized.c_str(), 134'217'729), 0);
    std::vector<Case> all = cases;
    all.push_back({oversized, std::nullopt, "ZIP 压缩包超过 128MB。"});
    for (const auto& c : all) {
        const auto reply = install_skill_extension(c.zip, c.expected);
        ASSERT_FALSE(reply) << c.message;
        EXPECT_EQ(reply.error(), c.message);
        // Comparing the raw text also catches a file that was rewritten with the same meaning but
        // a different layout.
        EXPECT_EQ(read_text_file(installed(kMap) / "tarvo-extension-install.json"), marker_before);
        EXPECT_EQ(read_text_file(data() / "extensions/catalog.json"), catalog_before);
    }
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());
}

TEST_F(SkillExtensionsTest, UpdateReplacesTheInstalledVersion) {
    install_ok(package(kMap, "1.0.0"));
    // run.py differs between the two versions and new.txt exists only in the second, so the checks
    // cover a replaced file as well as an added one.
    const auto reply = install_ok(package(kMap, "1.1.0", {{.name = "skill/new.txt", .data = "new"}}));
    EXPECT_EQ(status_of(reply, kMap).at("version"), "1.1.0");
    EXPECT_EQ(read_text_file(installed(kMap) / "new.txt"), "new");
    EXPECT_EQ(read_text_file(installed(kMap) / "scripts/run.py"), "print('1.1.0')");
}

TEST_F(SkillExtensionsTest, TamperedFoldersAreReportedAndHealWhenRestored) {
    install_ok(package(kMap, "1.0.0"));
    const std::string damaged = std::string(kMap) + "：扩展文件缺失或校验失败。";

    // Litter the system leaves behind does not count.
    write_text_file(installed(kMap) / "Thumbs.db", "x");
    write_text_file(installed(kMap) / "scripts/__pycache__/run.cpython-39.pyc", "x");
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());

    // A file the marker does not list is enough to disable the extension, even though the listed
    // files are all intact.
    write_text_file(installed(kMap) / "added.txt", "x");
    auto listing = list_ok();
    EXPECT_FALSE(status_of(listing, kMap).at("installed").as_bool());
    EXPECT_TRUE(status_of(listing, kMap).at("install_dir").is_null());
    EXPECT_EQ(warnings_of(listing), std::vector<std::string>{damaged});
    EXPECT_EQ(installed_skill_dir(kMap), std::nullopt);
    // The state is worked out from the files at each listing and not remembered: taking the extra
    // file away brings the extension back without a new install.
    fs::remove(installed(kMap) / "added.txt");
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());

    const fs::path script = installed(kMap) / "scripts/run.py";
    const std::string original = read_text_file(script);
    write_text_file(script, "print('6.6.6')");  // same size: only the digest tells
    EXPECT_EQ(warnings_of(list_ok()), std::vector<std::string>{damaged});
    write_text_file(script, original);
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());

    fs::remove(script);
    // The link takes the place of a listed file. It gets its own message, which names the path of
    // the link and not its target.
    fs::create_symlink("/etc/hostname", script);
    listing = list_ok();
    EXPECT_FALSE(status_of(listing, kMap).at("installed").as_bool());
    EXPECT_EQ(warnings_of(listing),
              std::vector<std::string>{std::string(kMap) + "：扩展路径不能包含符号链接或联接：" + script.string()});
}

TEST_F(SkillExtensionsTest, DamagedFolderCanStillBeUninstalled) {
    install_ok(package(kMap, "1.0.0"));
    // The link points at the data root, which contains the folder being removed. A removal that
    // followed it would delete the catalogue too.
    fs::create_symlink(data(), installed(kMap) / "escape");
    // Opening a FIFO for reading normally blocks until a writer turns up, so a removal that tried
    // to read the folder's contents first could hang here.
    ASSERT_EQ(::mkfifo((installed(kMap) / "pipe").c_str(), 0644), 0);

    const auto reply = uninstall_skill_extension(kMap);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(status_of(*reply, kMap).at("installed").as_bool());
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed(kMap))));
    EXPECT_TRUE(catalog_file().at("extensions").at(kMap).is_null());
    // The link was removed, not followed.
    EXPECT_TRUE(fs::exists(data() / "extensions/catalog.json"));
    EXPECT_TRUE(folders_in(data() / "extensions/skills").empty());
}

TEST_F(SkillExtensionsTest, UpdateOverAFolderWithALinkIsRefused) {
    install_ok(package(kMap, "1.0.0"));
    fs::create_symlink("/etc/hostname", installed(kMap) / "link");
    // The same kind of folder that uninstall accepts stops an update: the user has to remove the
    // extension first, and until then the old files stay as they are.
    const auto reply = install_skill_extension(package(kMap, "2.0.0"), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "扩展路径不能包含符号链接或联接：" + (installed(kMap) / "link").string());
    EXPECT_EQ(read_text_file(installed(kMap) / "scripts/run.py"), "print('1.0.0')");
}

TEST_F(SkillExtensionsTest, FailedCatalogueWriteRollsTheFilesBack) {
    const std::string write_error = "扩展技能操作失败：磁盘是只读的（Read-only file system (os error 30)）";
    // The fault is bound to this one path, and its text comes back unchanged inside the
    // operation's error, which lets the checks below compare whole messages.
    detail::set_json_write_fault(data() / "extensions/catalog.json", write_error);
    auto reply = install_skill_extension(package(kMap, "1.0.0"), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), write_error + "；原扩展安装已恢复。");
    // With nothing installed before, rolling back means that no folder remains, neither the
    // extension's own nor one used for staging.
    EXPECT_FALSE(fs::exists(installed(kMap)));
    EXPECT_TRUE(folders_in(data() / "extensions/skills").empty());

    detail::clear_json_write_fault();
    install_ok(package(kMap, "1.0.0"));
    detail::set_json_write_fault(data() / "extensions/catalog.json", write_error);
    // Now an older version exists, so rolling back means putting its files back. new.txt belongs
    // to 2.0.0 only and would give away a mix of the two versions.
    reply = install_skill_extension(package(kMap, "2.0.0", {{.name = "skill/new.txt", .data = "n"}}), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), write_error + "；原扩展安装已恢复。");
    EXPECT_EQ(read_text_file(installed(kMap) / "scripts/run.py"), "print('1.0.0')");
    EXPECT_FALSE(fs::exists(installed(kMap) / "new.txt"));
    detail::clear_json_write_fault();
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());

    // A removal whose record cannot be written puts the folder back.
    detail::set_json_write_fault(data() / "extensions/catalog.json", write_error);
    const auto removal = uninstall_skill_extension(kMap);
    ASSERT_FALSE(removal);
    // A failed removal reports the bare write error, without the sentence about the restored
    // installation that a failed install appends.
    EXPECT_EQ(removal.error(), write_error);
    detail::clear_json_write_fault();
    EXPECT_TRUE(status_of(list_ok(), kMap).at("installed").as_bool());
}

TEST_F(SkillExtensionsTest, AListingOnADataRootThatCannotBeWrittenShowsWhatIsInstalled) {
    install_ok(package(kMap, "1.0.0"));
    const std::string before = read_text_file(data() / "extensions/catalog.json");
    // A full disk and a forbidden write are expected to be treated alike: listing still succeeds
    // and the failure is reduced to a warning.
    for (const std::string cause : {"磁盘空间不足（No space left on device (os error 28)）", "操作不被允许（Operation not permitted (os error 1)）"}) {
        const std::string write_error = "扩展技能操作失败：" + cause;
        detail::set_json_write_fault(data() / "extensions/catalog.json", write_error);
        const auto listing = list_ok();
        // Cleared right after the listing, before any ASSERT can leave the test.
        detail::clear_json_write_fault();
        ASSERT_TRUE(listing.contains("extensions")) << cause;
        EXPECT_TRUE(status_of(listing, kMap).at("installed").as_bool()) << cause;
        const auto& warnings = listing.at("warnings").as_array();
        ASSERT_FALSE(warnings.empty()) << cause;
        // Only the last warning is compared, so the listing is free to report other things before
        // it.
        EXPECT_EQ(warnings.back(), json::Value("本地扩展记录未能更新：" + write_error));
        EXPECT_EQ(read_text_file(data() / "extensions/catalog.json"), before) << cause;
    }
}

TEST_F(SkillExtensionsTest, UninstallRefusesUnknownIdsAndAcceptsMissingInstallations) {
    // Joined to the skills folder, this id would lead out of it. It has to be refused because it
    // is not in the trusted catalogue, before it is used as a path.
    auto reply = uninstall_skill_extension("../etc");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "扩展不在可信目录中，拒绝卸载。");

    // Removing something that was never installed succeeds, and it still writes a catalogue in
    // which both extensions have a null record.
    reply = uninstall_skill_extension(kDesigner);
    ASSERT_TRUE(reply) << reply.error();
    const auto catalog = catalog_file();
    EXPECT_TRUE(catalog.at("extensions").at(kDesigner).is_null());
    EXPECT_TRUE(catalog.at("extensions").at(kMap).is_null());
    // The "catalog" array names the trusted extensions whether or not they are installed;
    // "extensions" holds the install records.
    EXPECT_EQ(catalog.at("catalog").as_array().size(), 2u);
}

TEST_F(SkillExtensionsTest, ListingReportsStrayFoldersAndReplacesAnUnreadableCatalogue) {
    // A folder with the right name and a valid SKILL.md, but neither marker nor record. Being in
    // the right place is not enough to be enabled.
    write_text_file(installed(kMap) / "SKILL.md", skill_md(kMap, "1.0.0"));
    auto listing = list_ok();
    EXPECT_EQ(warnings_of(listing),
              std::vector<std::string>{std::string(kMap) + "：缺少匹配的本地安装记录，扩展未启用。"});
    EXPECT_FALSE(status_of(listing, kMap).at("installed").as_bool());

    write_text_file(data() / "extensions/catalog.json", "{not json");
    listing = list_ok();
    const auto warnings = warnings_of(listing);
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with("扩展技能操作失败：")) << warnings[0];
    // The next two checks pin the layout of the written file: two-space indent, "catalog" as the
    // first key, no newline at the end.
    const std::string rewritten = read_text_file(data() / "extensions/catalog.json");
    EXPECT_FALSE(rewritten.ends_with("\n"));
    EXPECT_TRUE(rewritten.starts_with("{\n  \"catalog\": ["));
}

TEST_F(SkillExtensionsTest, ADamagedCatalogueIsSetAsideAndRebuiltFromTheMarkers) {
    install_ok(package(kMap, "1.0.0"));
    install_ok(package(kDesigner, "2.0.0"));
    const fs::path catalog = data() / "extensions/catalog.json";
    // auto copies the value, so the records outlive the temporary object they are read from.
    const auto records_before = catalog_file().at("extensions");

    // first_warning selects the check made below: "json" stands for the parser message with its
    // position, an empty text for just the general error prefix, and anything else is the exact
    // warning.
    struct Damage {
        std::string name;
        std::function<void()> apply;
        std::string first_warning;
    };
    const std::vector<Damage> damages = {
        {"not json", [&] { write_text_file(catalog, "{not json"); }, "json"},
        {"wrong version", [&] { write_text_file(catalog, R"({"schema_version":2,"extensions":{}})"); },
         "本地扩展记录损坏。"},
        {"no records", [&] { write_text_file(catalog, R"({"schema_version":1,"extensions":[]})"); },
         "本地扩展记录损坏。"},
        {"a folder", [&] {
             // A folder that is not empty cannot be read as a file, and a rename cannot put a file
             // over it. The rebuild works only if the folder is moved aside first.
             fs::remove(catalog);
             fs::create_directories(catalog / "inner");
         }, ""},
    };
    for (const auto& damage : damages) {
        // Clears what the previous round set aside, so that exactly one such entry is expected
        // after each kind of damage. remove_all is used because the entry may be a folder.
        for (const auto& e : fs::directory_iterator(data() / "extensions")) {
            if (e.path().filename().string().starts_with("catalog.json.broken-")) fs::remove_all(e.path());
        }
        damage.apply();
        ::testing::internal::CaptureStderr();
        const auto listing = list_ok();
        const std::string note = ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(status_of(listing, kMap).at("installed").as_bool()) << damage.name;
        EXPECT_EQ(status_of(listing, kDesigner).at("version"), "2.0.0") << damage.name;
        const auto warnings = warnings_of(listing);
        // Two warnings in a fixed order: first what was wrong with the old file, then where it was
        // kept.
        ASSERT_EQ(warnings.size(), 2u) << damage.name;
        if (damage.first_warning == "json") {
            // What is wrong in words, the reader's own text only in brackets.
            EXPECT_TRUE(warnings[0].starts_with("扩展技能操作失败：JSON 格式错误，位于第 1 行第 2 列（"))
                << warnings[0];
        } else if (damage.first_warning.empty()) {
            EXPECT_TRUE(warnings[0].starts_with("扩展技能操作失败：")) << damage.name << ": " << warnings[0];
        } else {
            EXPECT_EQ(warnings[0], damage.first_warning) << damage.name;
        }
        // The damaged file is kept beside the new one, and said so.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(data() / "extensions")) {
            if (e.path().filename().string().starts_with("catalog.json.broken-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u) << damage.name;
        EXPECT_EQ(warnings[1], "本地扩展记录已按安装标记重建，原文件另存为 " + aside[0].string() +
                                   "；已安装的扩展照常可用，如有缺少请重新安装。");
        EXPECT_TRUE(note.starts_with("本地扩展记录无法读取，已另存为 " + aside[0].string())) << note;
        // The rebuilt records must equal the earlier ones exactly, so a rebuild loses nothing that
        // the markers hold.
        EXPECT_EQ(catalog_file().at("extensions"), records_before) << damage.name;
        EXPECT_EQ(installed_skill_dir(kDesigner), installed(kDesigner)) << damage.name;
        // The next listing reads the rebuilt file without a word.
        EXPECT_TRUE(warnings_of(list_ok()).empty()) << damage.name;
    }

    // The markers are only trusted as far as the files still match them.
    write_text_file(installed(kDesigner) / "added.txt", "x");
    write_text_file(catalog, "{not json");
    ::testing::internal::CaptureStderr();
    const auto listing = list_ok();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status_of(listing, kMap).at("installed").as_bool());
    EXPECT_FALSE(status_of(listing, kDesigner).at("installed").as_bool());
    EXPECT_EQ(warnings_of(listing).back(), std::string(kDesigner) + "：扩展文件缺失或校验失败。");
}

TEST_F(SkillExtensionsTest, StagingOfAKilledInstallIsRemovedAndALiveOneKept) {
    // The extra file gives the test something to look for in the staging folder once the package
    // is unpacked.
    const fs::path zip = package(kMap, "1.0.0", {{.name = "skill/data.bin", .data = std::string(256 * 1024, 'd')}});
    const fs::path skills = data() / "extensions/skills";
    auto staging_folders = [&] {
        std::vector<std::string> out;
        for (const auto& name : folders_in(skills)) {
            if (name.starts_with("_installing_")) out.push_back(name);
        }
        return out;
    };

    // The child writes one byte here once unpacking is done, so the parent looks at the staging
    // folder at a known moment and needs no sleep.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into GoogleTest, where it would run the remaining tests a second
    // time. It is killed while it waits in the hook; should the install return after all, _exit
    // ends it without running the destructors of the objects copied from the parent.
    if (child == 0) {
        // Stops once the package is unpacked, until it is killed.
        detail::set_install_unpacked_hook([&] {
            (void)!::write(ready[1], "x", 1);
            // pause returns after a handled signal, so the loop keeps the install stopped at this
            // point until SIGKILL.
            for (;;) ::pause();
        });
        (void)install_skill_extension(zip, std::nullopt);
        ::_exit(3);
    }
    ::close(ready[1]);
    // An ASSERT that fails below returns from the test at once. Without this guard the child would
    // then stay in its pause loop for good.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // Zero means that the child has already been waited for. Passing 0 to kill would
            // signal the whole process group, this test included.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    // Waits at most 60 seconds. A child that ends early does not use up that time: the parent has
    // closed its own write end, so poll reports the hang-up and the read below gets 0 bytes
    // instead of 1.
    pollfd wait_for{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait_for, 1, 60'000), 1) << "the install in the child never got going";
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto during = staging_folders();
    ASSERT_EQ(during.size(), 1u);
    const fs::path killed = skills / during[0];
    // The folder name carries the process id of the install between dashes, which ties the staging
    // folder to the child.
    EXPECT_TRUE(during[0].find("-" + std::to_string(child) + "-") != std::string::npos) << during[0];
    // skill/data.bin from the ZIP lies at payload/data.bin: the package's top folder is dropped
    // while unpacking.
    EXPECT_TRUE(fs::exists(killed / "payload/data.bin"));
    // The child still works in it: a start-up now leaves it alone.
    refresh_skill_extensions_at_startup();
    EXPECT_EQ(staging_folders(), during);

    // SIGKILL cannot be caught, so no cleanup code runs in the child and its staging folder stays
    // behind.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Disarms the guard: after waitpid the system may give the same process id to another process.
    reaper.pid = 0;
    // Proves that the child was still stopped in the hook and had not left through _exit(3).
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::exists(killed / "payload/data.bin"));

    // One of this process's own is in use, one holds a backup kept on purpose.
    auto live = create_extension_staging(skills, "extension");
    ASSERT_TRUE(live) << live.error();
    // A second staging object that is marked with keep() and then destroyed. Its folder must
    // outlive both the object and the cleanup, since it may hold the last copy of the removed
    // files.
    auto kept = create_extension_staging(skills, "extension-remove");
    ASSERT_TRUE(kept) << kept.error();
    write_text_file((*kept)->path() / "removed/SKILL.md", "only copy");
    (*kept)->keep();
    // Taken before the reset below destroys the object that owns the path.
    const fs::path kept_path = (*kept)->path();
    kept->reset();

    refresh_skill_extensions_at_startup();
    EXPECT_FALSE(fs::exists(killed));
    // The live folder belongs to this very process, so cleanup has to spare staging in use by its
    // own process as well as by others.
    EXPECT_TRUE(fs::is_directory((*live)->path()));
    EXPECT_EQ(read_text_file(kept_path / "removed/SKILL.md"), "only copy");
    // An install killed after unpacking has published nothing, so the extension must not appear as
    // installed.
    EXPECT_FALSE(status_of(list_ok(), kMap).at("installed").as_bool());

    // A leftover is also cleared by the next install, which then succeeds.
    const fs::path leftover = skills / "_installing_extension-1-2-3";
    write_text_file(leftover / "archive.zip", "x");
    // Gives up the live staging before the install, so that the kept folder is the only one
    // expected at the end.
    live->reset();
    EXPECT_TRUE(status_of(install_ok(zip), kMap).at("installed").as_bool());
    EXPECT_EQ(staging_folders(), std::vector<std::string>{kept_path.filename().string()});
}

TEST_F(SkillExtensionsTest, ALinkAboveTheDataRootIsNoneOfOurBusiness) {
    // The data root is reached through a linked parent (a /home that is a link).
    const fs::path real = make_temp_dir("real-home");
    const fs::path linked = make_temp_dir("links") / "home";
    fs::create_directory_symlink(real, linked);
    // The data root is derived from this variable; the assertion on app_data_dir() below confirms
    // that the linked path is in use before anything is installed.
    ASSERT_EQ(::setenv("LOCALAPPDATA", linked.c_str(), 1), 0);
    const fs::path root = linked / "com.korrindo.rivano";
    ASSERT_EQ(app_data_dir(), root);
    // The chosen package may lie behind the same link.
    const fs::path zip = linked / "package.zip";
    fs::copy_file(package(kMap, "1.0.0"), zip);

    const auto reply = install_ok(zip);
    EXPECT_TRUE(status_of(reply, kMap).at("installed").as_bool());
    // The reported folder keeps the path as it was reached, through the link, and is not resolved
    // to the real location.
    EXPECT_EQ(text_of(status_of(reply, kMap).at("install_dir")), (root / "extensions/skills" / kMap).string());
    EXPECT_TRUE(warnings_of(list_ok()).empty());
    EXPECT_EQ(installed_skill_dir(kMap), root / "extensions/skills" / kMap);
    // The agent context writer works there too.
    ASSERT_TRUE(refresh_skill_extension_catalog(root / "agent-context.json", json::Object{}));
    // Read by the real path, which shows that the file was written behind the link and that the
    // link was not replaced.
    EXPECT_EQ(json::parse(read_text_file(real / "com.korrindo.rivano/agent-context.json"))
                  ->at("skills").at(kMap).at("installed"),
              true);

    // Below the data root, and the data root itself, links are still refused.
    const std::string refused = "扩展路径不能包含符号链接或联接：";
    // A package that is itself a link is refused wherever it lies.
    fs::create_symlink(zip, real / "link.zip");
    const auto through = install_skill_extension(real / "link.zip", std::nullopt);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), refused + (real / "link.zip").string());

    const fs::path elsewhere = make_temp_dir("elsewhere");
    // Moves the extensions folder away and leaves a link in its place, so now there is a link
    // below the data root.
    fs::rename(root / "extensions", elsewhere / "extensions");
    fs::create_directory_symlink(elsewhere / "extensions", root / "extensions");
    auto listing = list_skill_extensions();
    ASSERT_FALSE(listing);
    // The link is "extensions", yet the message names "extensions/skills": it gives the path that
    // was being checked, not the component that is the link.
    EXPECT_EQ(listing.error(), refused + (root / "extensions/skills").string());
    auto saved = refresh_skill_extension_catalog(root / "extensions/agent-context.json", json::Object{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), refused + (root / "extensions/agent-context.json").string());

    // Removes the link itself and not its target. With no link left below the data root, the
    // refusals that follow can come only from the data root having become one.
    fs::remove(root / "extensions");
    fs::rename(real / "com.korrindo.rivano", elsewhere / "data");
    fs::create_directory_symlink(elsewhere / "data", real / "com.korrindo.rivano");
    listing = list_skill_extensions();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), refused + (root / "extensions/skills").string());
    saved = refresh_skill_extension_catalog(root / "agent-context.json", json::Object{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), refused + (root / "agent-context.json").string());
}

TEST_F(SkillExtensionsTest, OperationsRefuseALinkedSkillsFolder) {
    const fs::path elsewhere = make_temp_dir("elsewhere");
    fs::create_directories(data() / "extensions");
    fs::create_directory_symlink(elsewhere, data() / "extensions/skills");
    // Listing and installing have to give the same message, because the folder is refused before
    // either does its own work.
    const std::string message = "扩展路径不能包含符号链接或联接：" + (data() / "extensions/skills").string();
    auto listing = list_skill_extensions();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), message);
    const auto reply = install_skill_extension(package(kMap, "1.0.0"), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), message);
    // Nothing may have been written through the link into the folder it points to.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // At start-up the failure is only printed.
    ::testing::internal::CaptureStderr();
    refresh_skill_extensions_at_startup();
    // The whole output is compared, so any other line printed at start-up fails the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "扩展信息初始化失败：" + message + "\n");
}

TEST_F(SkillExtensionsTest, AgentContextGetsTheExtensionEntries) {
    const fs::path context = data() / "agent-context.json";
    // Three starting points: an entry that is not an object is replaced, an object entry keeps its
    // own keys while the extension keys are overwritten ("mine" stays, the stale install_dir
    // becomes null), and unrelated top-level keys are left alone.
    write_text_file(context, R"({"skills":{"tarvo-map-motion-skill":"old","tarvo-template-designer-skill":)"
                             R"({"mine":1,"install_dir":"/stale"}},"other":true})");
    install_ok(package(kMap, "1.0.0"));
    auto document = json::parse(read_text_file(context));
    ASSERT_TRUE(document);
    const auto& skills = document->at("skills");
    EXPECT_EQ(skills.at(kMap).at("installed"), true);
    EXPECT_EQ(text_of(skills.at(kMap).at("install_dir")), installed(kMap).string());
    EXPECT_EQ(skills.at(kDesigner).at("mine"), 1);
    EXPECT_TRUE(skills.at(kDesigner).at("install_dir").is_null());
    EXPECT_EQ(document->at("other"), true);
    EXPECT_EQ(text_of(document->at("paths").at("extensions_catalog_file")), (data() / "extensions/catalog.json").string());

    // An array in place of the skills object cannot take entries. The removal itself still
    // succeeds and mentions the failed refresh as a warning only.
    write_text_file(context, R"({"skills":[]})");
    auto reply = uninstall_skill_extension(kMap);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(warnings_of(*reply),
              std::vector<std::string>{"扩展操作已完成，刷新 Agent 上下文失败：Agent 上下文的 skills 必须是对象。"});
    // A listing leaves the agent's file alone; the start-up refresh tells what it met.
    EXPECT_TRUE(warnings_of(list_ok()).empty());
    ::testing::internal::CaptureStderr();
    refresh_skill_extensions_at_startup();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "刷新 Agent 上下文失败：Agent 上下文的 skills 必须是对象。\n");
    // A document that cannot be extended is left as it was, byte for byte, rather than replaced.
    EXPECT_EQ(read_text_file(context), R"({"skills":[]})");
}

TEST_F(SkillExtensionsTest, LockedContextWriterAddsEntriesAndKeepsTheRest) {
    install_ok(package(kDesigner, "3.0.0"));
    const fs::path context = data() / "agent-context.json";
    // Written to a path where no file exists yet, since installing does not create
    // agent-context.json. The caller's keys have to come out together with the added skills.
    json::Value document = json::Object{{"paths", json::Object{{"data_root", "x"}}}, {"tools", json::Object{}}};
    ASSERT_TRUE(refresh_skill_extension_catalog(context, document));
    const std::string text = read_text_file(context);
    EXPECT_FALSE(text.ends_with("\n"));
    const auto written = json::parse(text);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("paths").at("data_root"), "x");
    EXPECT_EQ(written->at("skills").at(kDesigner).at("version"), "3.0.0");
    EXPECT_EQ(written->at("skills").at(kMap).at("installed"), false);
    struct stat st{};
    ASSERT_EQ(::stat(context.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto refused = refresh_skill_extension_catalog(context, json::Array{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Agent 上下文必须是对象。");
}

TEST_F(SkillExtensionsTest, ContextFallsBackToNotInstalledWhenTheFolderIsUnusable) {
    // Starts empty, so whatever is checked below was put there by the refresh.
    json::Object document;
    // A relative data root cannot be listed; the document still names every extension.
    ASSERT_TRUE(refresh_agent_context_extensions("relative/root", *load_trusted_extension_catalog(), document));
    // An unusable folder is no error here. The entries are still written, with installed false and
    // a null version, so a reader finds the same keys in either case.
    EXPECT_EQ(document.at("skills").at(kMap).at("installed"), false);
    EXPECT_TRUE(document.at("skills").at(kDesigner).at("version").is_null());
}

TEST_F(SkillExtensionsTest, AHolderThatFailsBreaksTheLock) {
    // The block runs in a process of its own, because a broken lock stays broken for the process
    // that broke it and would make later tests fail.
    EXPECT_EXIT(
        {
            try {
                // The exception leaves while the guard is held, so the guard is destroyed during
                // unwinding. That is what marks the lock as broken and makes the listing after it
                // fail.
                SkillExtensionLockGuard guard;
                throw std::runtime_error("boom");
            } catch (const std::exception&) {
            }
            const auto listing = list_skill_extensions();
            const bool refused = !listing && listing.error().starts_with("扩展技能操作失败：");
            std::exit(refused && !installed_skill_dir(kMap) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // This process's lock was never broken.
    EXPECT_TRUE(list_skill_extensions());
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

// agent-context.json as a reader without the lock sees it: the file is
// always whole (nothing when it does not exist yet).
std::optional<json::Object> read_context(const fs::path& path) {
    std::error_code error;
    // This overload reports a failure through error instead of throwing, and a failed check also
    // counts as no file yet.
    if (!fs::exists(path, error)) return std::nullopt;
    auto parsed = json::parse(read_text_file(path));
    // A text that does not parse would mean the reader caught a write halfway. The exception makes
    // the watching child report a failure.
    if (!parsed || !parsed->is_object()) throw std::runtime_error("agent-context.json did not parse");
    return parsed->as_object();
}

// The number at the end of the page's drafts folder, -1 before any save.
int draft_number(const json::Object& document) {
    // Looks the keys up by pointer, so a missing or mistyped "paths" or drafts folder ends in -1
    // rather than in an exception.
    const auto* paths = document.if_contains("paths");
    const auto* dir = paths && paths->is_object() ? paths->as_object().if_contains("draft_output_dir") : nullptr;
    if (dir == nullptr || !dir->is_string()) return -1;
    // "/drafts/" is 8 characters long, so "/drafts/17" leaves "17", which gives 17.
    return std::stoi(std::string(dir->as_string()).substr(std::string("/drafts/").size()));
}

class AgentContextWritersTest : public SkillExtensionsTest {
protected:
    fs::path context() const { return data() / "agent-context.json"; }
    // Child processes say they are done by a file; the reader stops on both.
    fs::path done_marker(int child) const { return data() / ("done-" + std::to_string(child)); }
    void mark_done(int child) const { write_text_file(done_marker(child), "x"); }

    // Reads the file over and over until both writers are done: it must
    // always parse, and the page's saves must never be seen going back.
    int watch_context() const {
        // Starts at the value draft_number gives before any save, so early documents without a
        // drafts folder pass. Once a number has been seen, a document that lost the folder yields
        // -1 again and counts as going back.
        int last = -1;
        // The limit ends the watcher with a failure if the writers never report that they are
        // done.
        for (int round = 0; round < 2'000'000; ++round) {
            // Checked before the file is read, not after: once both markers are there, one more
            // read follows, so the final state is examined as well.
            const bool finished = fs::exists(done_marker(0)) && fs::exists(done_marker(1));
            if (auto document = read_context(context())) {
                const int number = draft_number(*document);
                if (number < last) {
                    std::fprintf(stderr, "the drafts folder went back from %d to %d\n", last, number);
                    return 1;
                }
                last = number;
            }
            if (finished) return 0;
        }
        return 1;
    }
};

TEST_F(AgentContextWritersTest, TwoClientsSavingSettingsAndChangingExtensionsLoseNothing) {
    // Built before the processes start, so the installing child uses a finished package in every
    // round.
    const fs::path zip = package(kMap, "1.0.0");
    constexpr int kEach = 50;
    // Child 0 saves the page's settings, child 1 installs and removes the extension in turn, and
    // child 2 reads without a lock. Each returns 0 on success.
    const auto outcomes = testing::run_in_processes(3, [&](int child) -> int {
        try {
            if (child == 2) return watch_context();
            for (int i = 0; i < kEach; ++i) {
                Status done;
                if (child == 0) {
                    // The page's save, as the command makes it.
                    agent_context::AgentContextFileInput input;
                    // The number grows with every save, which lets the watcher notice an older
                    // document overwriting a newer one.
                    input.draft_output_dir = "/drafts/" + std::to_string(i);
                    done = refresh_skill_extension_catalog(
                        context(), json::Value(agent_context::build_agent_context_document(input, {})));
                } else if (i % 2 == 0) {
                    // Even rounds install and odd rounds remove. The last round is 49, so the
                    // extension ends up removed, as checked after the run.
                    auto reply = install_skill_extension(zip, std::nullopt);
                    if (!reply) done = fail(reply.error());
                    // An extension operation reports a failed refresh of the file as a warning.
                    else if (!reply->at("warnings").as_array().empty()) done = fail(json::write(reply->at("warnings")));
                } else {
                    auto reply = uninstall_skill_extension(kMap);
                    if (!reply) done = fail(reply.error());
                    else if (!reply->at("warnings").as_array().empty()) done = fail(json::write(reply->at("warnings")));
                }
                if (!done) {
                    std::fprintf(stderr, "child %d, write %d: %s\n", child, i, done.error().c_str());
                    return 1;
                }
            }
            mark_done(child);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child %d: %s\n", child, error.what());
            // Marked as done even after an exception, so the watcher need not run to its limit
            // waiting for this child.
            mark_done(child);
            return 1;
        }
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    // The last save's settings and the last removal both stand.
    const auto document = read_context(context());
    ASSERT_TRUE(document);
    // The last save is number 49. Child 1 writes the same file while refreshing the extension
    // entries, so the value survives only if its writes keep the page's settings.
    EXPECT_EQ(draft_number(*document), kEach - 1);
    EXPECT_EQ(document->at("skills").at(kMap).at("installed"), false);
    // The page's saves bring a document of their own, so this path has to be put back or kept each
    // time.
    EXPECT_EQ(text_of(document->at("paths").at("extensions_catalog_file")), (data() / "extensions/catalog.json").string());
}

TEST_F(AgentContextWritersTest, TwoClientsChangingTheirOwnKeysLoseNoneOfThem) {
    install_ok(package(kDesigner, "2.0.0"));
    // Creates the file before the children start, so both change an existing document.
    ASSERT_TRUE(refresh_skill_extension_catalog(context(), json::Object{}));
    constexpr int kEach = 50;
    const auto outcomes = testing::run_in_processes(2, [&](int child) -> int {
        const auto entries = load_trusted_extension_catalog();
        if (!entries) return 1;
        for (int i = 0; i < kEach; ++i) {
            // A library naming its index, and the extension refresh of another client.
            const std::string key = (child == 0 ? "music-" : "packaging-") + std::to_string(i);
            Status done = agent_context::record_agent_context_path(key, "/lib/" + key + ".json");
            // Child 1 also rewrites the extension entries after each key. If reading and writing
            // back were not one locked step, this could drop a music key written in between.
            if (done && child == 1) done = refresh_agent_context_file(data(), context(), *entries);
            if (!done) {
                std::fprintf(stderr, "child %d, write %d: %s\n", child, i, done.error().c_str());
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    const auto document = read_context(context());
    ASSERT_TRUE(document);
    const auto& paths = document->at("paths").as_object();
    for (const char* prefix : {"music-", "packaging-"}) {
        for (int i = 0; i < kEach; ++i) {
            const std::string key = prefix + std::to_string(i);
            // A key that is gone shows as "<lost>", so the failure output names the lost entry
            // instead of the lookup throwing at the first one.
            EXPECT_EQ(paths.if_contains(key) ? text_of(paths.at(key)) : "<lost>", "/lib/" + key + ".json");
        }
    }
    EXPECT_EQ(document->at("skills").at(kDesigner).at("installed"), true);
}

}  // namespace
}  // namespace tarvo::runtime
