/*
 * Drives import and clearing through the command harness on a temporary data root, and checks both
 * the JSON reply and the rows that the sqlite3 tool reads from the database file. The media are
 * made once by ffmpeg and copied under new names into a fresh folder for each case. Direct SQL
 * updates play the part of the agent's skill, which changes the status of entries between imports.
 * The extension and fingerprint tests need no fixture and call the functions directly. The file
 * system must tell letter case apart, since "Clip.MP4" and "clip.mp4" are put side by side in one
 * folder.
 */
#include "sucai/import.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/paths.h"
#include "platform/process.h"
#include "runtime/ffmpeg_runtime.h"
#include "sucai/fixtures_test.h"
#include "sucai/status.h"
#include "sucai/storage.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

// Runs a program with a limit of 60 seconds. A failure is recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the caller then goes on with an empty result.
platform::ProcessResult run(const fs::path& program, std::vector<std::string> args, std::string input = {}) {
    platform::ProcessRequest request;
    request.program = program;
    request.args = std::move(args);
    request.timeout = std::chrono::seconds(60);
    if (!input.empty()) request.stdin_data = std::move(input);
    auto result = platform::run_process(request);
    EXPECT_TRUE(result && result->success()) << program << ": " << (result ? result->stderr_text : result.error());
    return result ? *result : platform::ProcessResult{};
}

// Real media made once per run: a short video, a sound and two pictures.
class SucaiImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, because the suite-wide set-up has no fixture object to keep it in;
        // TearDownTestSuite frees the path object.
        media_ = new fs::path(testing::make_temp_dir("media"));
        const auto ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
        ASSERT_TRUE(ffmpeg) << "ffmpeg is needed to make the media";
        // ffmpeg picks the output format from the extension of the name. The inputs are generated
        // by lavfi, so no sample files are needed; the clip is 2 seconds at 10 frames a second,
        // that is 20 frames of 160x90.
        const std::vector<std::pair<std::string, std::vector<std::string>>> makes{
            {"clip.mp4", {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x90:rate=10", "-pix_fmt", "yuv420p"}},
            {"tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}},
            {"frame.png", {"-f", "lavfi", "-i", "testsrc=size=64x36", "-frames:v", "1"}},
            {"photo.jpg", {"-f", "lavfi", "-i", "testsrc=size=64x36", "-frames:v", "1"}},
        };
        // Taken by copy, because the list is const and each argument list is extended at both
        // ends.
        for (auto [name, args] : makes) {
            // These go in front of the input options, and the output path must come last. The -y
            // keeps ffmpeg from asking before it overwrites a file.
            args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
            args.push_back((*media_ / name).string());
            run(*ffmpeg, args);
            // run() only records a failure and carries on, so this is the check that stops the
            // set-up when an output is empty.
            ASSERT_GT(fs::file_size(*media_ / name), 0u) << name;
        }
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    static fs::path media(const std::string& name) { return *media_ / name; }

    // A library made through the command, with its id.
    std::string make_library(const std::string& name = "素材") {
        auto out = harness_.invoke("create_sucai_library", json::Object{{"name", name}});
        EXPECT_TRUE(out.ok) << out.text;
        // After a failed command there is no reply to read, so the id comes back empty and the
        // import that follows is refused.
        return out.ok ? std::string(out.value().at("library_id").as_string()) : std::string();
    }
    // Returns the whole outcome rather than the parsed reply, so that a test can also compare the
    // error text of a refusal. The arguments have camelCase names, the reply snake_case ones.
    testing::InvokeOutcome import(const std::string& id, const std::vector<std::string>& sources) {
        json::Array list;
        for (const auto& s : sources) list.emplace_back(s);
        return harness_.invoke("import_sucai_materials", json::Object{{"libraryId", id}, {"sourcePaths", list}});
    }
    // Works for "imported" and "skipped" alike, since the items of both carry a "source"; the
    // order of the reply is kept.
    static std::vector<std::string> sources_of(const json::Value& reply, const char* key) {
        std::vector<std::string> out;
        for (const auto& item : reply.at(key).as_array()) out.emplace_back(item.at("source").as_string());
        return out;
    }

    // Must stay declared before the harness: members are built in this order and destroyed in
    // reverse, so the data root exists before the harness and outlives it.
    TempDataRoot root_;
    testing::CommandHarness harness_ = test::sucai_harness();
    static fs::path* media_;
};
fs::path* SucaiImport::media_ = nullptr;

// An empty kind stands for "not media". The cases on the edge are ".mp4", whose only dot is at
// index 0, "x." with nothing after the dot, and "..jpg", whose last dot is at index 1 and so does
// start an extension.
TEST(SucaiMediaFiles, KindsByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Clip.MP4", "video"}, {"a.mov", "video"},    {"b.3gp", "video"}, {"c.webm", "video"}, {"d.MPEG", "video"},
        {"photo.Jpeg", "image"}, {"scan.TIFF", "image"}, {"e.webp", "image"}, {"f.bmp", "image"},
        {"clip.mp4.txt", ""},  {".mp4", ""},          {"mp4", ""},        {"tone.wav", ""},   {"a.mp3", ""},
        {"x.", ""},            {"..jpg", "image"},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(classify_media_type(fs::path("/m") / name).value_or(""), kind) << name;
    }
}

TEST(SucaiMediaFiles, FingerprintsNameALocationAsThisFileSystemSpellsIt) {
    const fs::path shell = "/bin/sh";
    // An independent digest: the path as sha256sum sees it.
    const auto digest = run(shell, {"-c", "printf '%s' \"$1\" | sha256sum", "sh", "/media/Clip.MP4"});
    // sha256sum prints 64 hex digits followed by a name; only the digits are wanted.
    const std::string expected = "path:" + digest.stdout_text.substr(0, 64);
    EXPECT_EQ(sucai_path_fingerprint("/media/Clip.MP4"), expected);
    // Letter case makes another file here, so another fingerprint.
    EXPECT_NE(sucai_path_fingerprint("/media/clip.mp4"), expected);
    EXPECT_NE(sucai_path_fingerprint("/media/clip2.mp4"), expected);
}

// Covers the full path of a folder import: which entries count as media, the order they get, the
// shape of the reply and the rows behind it.
TEST_F(SucaiImport, AFolderBecomesPendingSourcesInMediaFileOrder) {
    const std::string id = make_library();
    const fs::path src = testing::make_temp_dir("shoot");
    fs::create_directories(src / "B-roll" / "deep");
    fs::copy_file(media("clip.mp4"), src / "Zoo.MP4");
    fs::copy_file(media("clip.mp4"), src / "B-roll" / "deep" / "a.mov");
    fs::copy_file(media("photo.jpg"), src / "b-roll.jpg");
    // A leading dot does not hide a file from the import: the last dot of ".hidden.png" starts a
    // normal extension.
    fs::copy_file(media("frame.png"), src / ".hidden.png");
    fs::copy_file(media("tone.wav"), src / "tone.wav");
    testing::write_text_file(src / "notes.txt", "x");
    testing::write_text_file(src / "broken.mp4", "not a video at all");  // files are never opened
    // Neither a link nor a special file is material, whatever its name.
    fs::create_symlink(media("clip.mp4"), src / "linked.mp4");
    fs::create_directory_symlink(*media_, src / "linked-folder");
    ASSERT_EQ(::mkfifo((src / "pipe.mp4").c_str(), 0600), 0);

    // The blanks and quotes around the path check the cleaning of pasted text.
    auto out = import(id, {"  \"" + src.string() + "\"  "});
    ASSERT_TRUE(out.ok) << out.text;
    const auto reply = out.value();
    // The order is that of the lowercased full paths. "b-roll.jpg" comes before
    // "b-roll/deep/a.mov" because "." (0x2E) sorts before "/" (0x2F), and "Zoo.MP4" comes last,
    // although by raw bytes its capital would put it ahead of "b-roll.jpg". The comparison also
    // needs the temporary folder's path to be canonical already, as the reply shows resolved
    // paths.
    const std::vector<std::string> expected{
        (src / ".hidden.png").string(), (src / "b-roll.jpg").string(), (src / "B-roll/deep/a.mov").string(),
        (src / "broken.mp4").string(),  (src / "Zoo.MP4").string(),
    };
    EXPECT_EQ(sources_of(reply, "imported"), expected);
    EXPECT_EQ(reply.at("imported_count").as_int64(), 5);
    EXPECT_EQ(reply.at("copied"), reply.at("imported"));
    EXPECT_EQ(reply.at("copied_count"), reply.at("imported_count"));
    // The answer's own keys come in the order the page and the agent read
    // them (the parser keeps the order of the text).
    std::vector<std::string> keys;
    for (const auto& member : reply.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"copied", "copied_count", "imported", "imported_count", "library_id",
                                              "library_name", "library_root", "skipped", "skipped_count", "status"}));
    // The links, the FIFO, the sound and the text file are dropped without a word; only a source
    // that yields nothing at all would be reported for lack of media.
    EXPECT_EQ(reply.at("skipped_count").as_int64(), 0);
    EXPECT_EQ(reply.at("library_id").as_string(), id);
    EXPECT_EQ(reply.at("library_name").as_string(), "素材");
    EXPECT_EQ(reply.at("library_root").as_string(), "");
    EXPECT_EQ(reply.at("imported").as_array()[0].at("status").as_string(), "pending");
    EXPECT_EQ(test::library_of(reply.at("status"), id).at("pending_source_count").as_int64(), 5);
    EXPECT_EQ(out.text.rfind(R"({"copied":)", 0), 0u);  // keys in byte order

    // quote() prints an empty text as '' and so tells it from NULL, and the comparison of the two
    // times prints 1 when they are equal.
    const std::string rows = test::sqlite3_tool(
        sucai_db_file_path(),
        "SELECT id, library_id, original_path, file_name, type, status, quote(error_message), "
        "created_at = updated_at FROM source_materials ORDER BY id;");
    EXPECT_EQ(rows, "src_0001|" + id + "|" + expected[0] + "|.hidden.png|image|pending|''|1\n" +
                        "src_0002|" + id + "|" + expected[1] + "|b-roll.jpg|image|pending|''|1\n" +
                        "src_0003|" + id + "|" + expected[2] + "|a.mov|video|pending|''|1\n" +
                        "src_0004|" + id + "|" + expected[3] + "|broken.mp4|video|pending|''|1\n" +
                        "src_0005|" + id + "|" + expected[4] + "|Zoo.MP4|video|pending|''|1\n");
    // The digest is made from the path with its capitals, not from the lowercased sort key.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT fingerprint FROM source_materials WHERE id = 'src_0005';"),
              sucai_path_fingerprint(src / "Zoo.MP4") + "\n");
    // One time stamp for the rows and the library.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT count(DISTINCT s.updated_at), min(s.updated_at) = l.updated_at FROM "
                                 "source_materials s JOIN libraries l ON l.id = s.library_id;"),
              "1|1\n");
}

TEST_F(SucaiImport, DuplicatesAreSkippedWithinACallAndAcrossCalls) {
    const std::string id = make_library();
    const fs::path src = testing::make_temp_dir("dup");
    fs::copy_file(media("clip.mp4"), src / "Clip.MP4");
    fs::copy_file(media("clip.mp4"), src / "clip.mp4");  // another file: names differ in case only
    fs::copy_file(media("photo.jpg"), src / "p.jpg");

    // The picture is met three times: on its own, in its folder, and on its own again. That makes
    // five meetings for three files, so three are imported and two skipped.
    auto out = import(id, {(src / "p.jpg").string(), src.string(), (src / "p.jpg").string()});
    ASSERT_TRUE(out.ok) << out.text;
    auto reply = out.value();
    // Sources keep the order in which they were given and sorting happens within each one, so the
    // picture leads. The two clips share a sort key and stay in byte order, capitals first.
    EXPECT_EQ(sources_of(reply, "imported"), (std::vector<std::string>{(src / "p.jpg").string(),
                                                                        (src / "Clip.MP4").string(),
                                                                        (src / "clip.mp4").string()}));
    EXPECT_EQ(sources_of(reply, "skipped"),
              (std::vector<std::string>{(src / "p.jpg").string(), (src / "p.jpg").string()}));
    for (const auto& item : reply.at("skipped").as_array()) {
        EXPECT_EQ(item.at("reason").as_string(), "素材库中已存在相同路径");
    }

    // A later call: the skill completed one entry and deleted another's material.
    test::exec_sql("UPDATE source_materials SET status = 'completed' WHERE id = 'src_0001';"
                   "UPDATE source_materials SET status = 'deleted' WHERE id = 'src_0002';");
    // Kept to show that the next import moves the library's time although it records nothing.
    const auto before = test::library_of(reply.at("status"), id).at("updated_at").as_int64();
    out = import(id, {src.string()});
    ASSERT_TRUE(out.ok) << out.text;
    reply = out.value();
    EXPECT_EQ(reply.at("imported_count").as_int64(), 0);
    // One entry is now completed, one deleted and one still pending, and each of them blocks its
    // path.
    EXPECT_EQ(reply.at("skipped_count").as_int64(), 3);
    EXPECT_GT(test::library_of(reply.at("status"), id).at("updated_at").as_int64(), before);

    // A material of the skill carries its source's fingerprint and blocks it too.
    const fs::path other = testing::make_temp_dir("other");
    fs::copy_file(media("frame.png"), other / "f.png");
    // The material's own path lies elsewhere, so the fingerprint set in the next statement is the
    // one thing that can block the file.
    test::insert_material({"m1", id, "/elsewhere/f.png", "", "f.png"});
    test::exec_sql("UPDATE materials SET fingerprint = '" + sucai_path_fingerprint(other / "f.png") + "'");
    out = import(id, {(other / "f.png").string()});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("skipped").as_array()[0].at("reason").as_string(), "素材库中已存在相同路径");

    // An entry of an earlier version carries the fingerprint of its lowercased
    // path: its exact path still blocks it.
    fs::copy_file(media("frame.png"), other / "Old.PNG");
    // The stored fingerprint belongs to "old.png" and does not match the one computed for
    // "Old.PNG". The import must find the row through original_path instead.
    test::exec_sql("INSERT INTO source_materials (id, library_id, original_path, file_name, type, fingerprint, "
                   "status, created_at, updated_at) VALUES ('src_0100', '" + id + "', '" + (other / "Old.PNG").string() +
                   "', 'Old.PNG', 'image', '" + sucai_path_fingerprint(other / "old.png") + "', 'pending', 1, 1);");
    out = import(id, {(other / "Old.PNG").string()});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("imported_count").as_int64(), 0) << out.text;

    // Another library does not share the fingerprints.
    const std::string second = make_library("第二");
    // The same three files count as new, because the known fingerprints and paths are read for one
    // library at a time.
    out = import(second, {src.string()});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("imported_count").as_int64(), 3);
}

// Eleven sources are given: two are empty after cleaning and vanish without a trace, eight are
// reported as skipped, and one leads to a clip.
TEST_F(SucaiImport, SourcesThatAreNotMedia) {
    const std::string id = make_library();
    const fs::path src = testing::make_temp_dir("odd");
    fs::create_directories(src / "empty");
    fs::create_directories(src / "texts");
    testing::write_text_file(src / "texts" / "a.txt", "x");
    testing::write_text_file(src / "note.txt", "x");
    fs::copy_file(media("tone.wav"), src / "tone.wav");
    // The name has a media extension and the path exists, but a FIFO is neither a regular file nor
    // a folder, so the reason is the lack of media and not a missing path.
    ASSERT_EQ(::mkfifo((src / "fifo.mp4").c_str(), 0600), 0);
    // The link exists but its target does not. The check follows links, so this one is reported as
    // a missing path.
    fs::create_symlink(src / "missing.mp4", src / "dangling.mp4");
    fs::create_directories(src / "real");
    fs::copy_file(media("clip.mp4"), src / "real" / "v.mp4");
    fs::create_directory_symlink(src / "real", src / "via-link");

    const std::string missing = (src / "nope.mp4").string();
    auto out = import(id, {"   ", "\"\"", " \" \" ", "\"" + missing + "\"", (src / "empty").string(),
                           (src / "texts").string(), (src / "note.txt").string(), (src / "tone.wav").string(),
                           (src / "fifo.mp4").string(), (src / "dangling.mp4").string(),
                           (src / "via-link").string()});
    ASSERT_TRUE(out.ok) << out.text;
    const auto reply = out.value();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"路径不存在", " "},  // a quoted blank is a path of one blank
        {"路径不存在", missing},
        {"没有找到图片或视频素材", (src / "empty").string()},
        {"没有找到图片或视频素材", (src / "texts").string()},
        {"没有找到图片或视频素材", (src / "note.txt").string()},
        {"没有找到图片或视频素材", (src / "tone.wav").string()},
        {"没有找到图片或视频素材", (src / "fifo.mp4").string()},
        {"路径不存在", (src / "dangling.mp4").string()},
    };
    // The skipped list is compared by position as well as by content, as it must follow the order
    // of the sources.
    const auto& skipped = reply.at("skipped").as_array();
    ASSERT_EQ(skipped.size(), expected.size()) << out.text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(skipped[i].at("reason").as_string(), expected[i].first) << i;
        EXPECT_EQ(skipped[i].at("source").as_string(), expected[i].second) << i;
    }
    // A source that is itself a link is resolved and walked.
    EXPECT_EQ(sources_of(reply, "imported"), (std::vector<std::string>{(src / "real" / "v.mp4").string()}));
}

TEST_F(SucaiImport, WhatCannotBeReadOrRecordedIsSkippedByNameAndTheImportGoesOn) {
    const std::string id = make_library();
    const fs::path src = testing::make_temp_dir("unreadable");
    fs::copy_file(media("clip.mp4"), src / "ok.mp4");
    // A name that is not UTF-8 could only be recorded as a path naming no file.
    const fs::path not_utf8 = src / std::string("\xff\xfe.mp4");
    fs::copy_file(media("clip.mp4"), not_utf8);
    // A folder so deep that its entries' paths are longer than the system
    // takes: listing it works, reading an entry fails, as for an entry that
    // vanished after the listing.
    int at = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    fs::path deep = src;
    const std::string step(200, 'd');
    // Each step adds 201 bytes, a slash and 200 letters, so the loop ends with a path of 3849 to
    // 4049 bytes. That still fits into Linux's limit of 4096, and the folder can be listed.
    while (deep.native().size() + step.size() + 1 < 4050) {
        ASSERT_EQ(::mkdirat(at, step.c_str(), 0700), 0);
        // The next folder is opened before the current descriptor is closed, as openat needs it as
        // its base.
        const int next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
        deep /= step;
    }
    // The name has 254 bytes, within the limit of 255 for a single name. With its slash it brings
    // the full path to at least 4104 bytes, beyond the 4096 that lstat accepts.
    const std::string long_name = std::string(250, 'v') + ".mp4";
    const int file = ::openat(at, long_name.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(at);

    auto out = import(id, {src.string()});
    ASSERT_TRUE(out.ok) << out.text;
    const auto reply = out.value();
    EXPECT_EQ(sources_of(reply, "imported"), (std::vector<std::string>{(src / "ok.mp4").string()}));
    const auto& skipped = reply.at("skipped").as_array();
    ASSERT_EQ(skipped.size(), 2u) << out.text;
    // The badly named file lies directly in the source folder and is met there, before the walk
    // goes down to the long path.
    EXPECT_EQ(skipped[0].at("reason").as_string(), "文件名不是 UTF-8 编码，无法记录，已跳过");
    EXPECT_EQ(skipped[0].at("source").as_string(), display_path(not_utf8));
    // The first part is the import's own text, the rest the system's error for ENAMETOOLONG, which
    // is 36 on Linux.
    EXPECT_EQ(skipped[1].at("reason").as_string(), "读取素材目录项失败，已跳过：文件名或路径过长（File name too long (os error 36)）");
    EXPECT_EQ(skipped[1].at("source").as_string(), (deep / long_name).string());
    // Every recorded path names a file that exists.
    for (const auto& path : sources_of(reply, "imported")) EXPECT_TRUE(fs::is_regular_file(path)) << path;
}

TEST_F(SucaiImport, NewEntriesNumberOnFromTheLargestIdOfEveryLibrary) {
    const std::string id = make_library();
    const std::string other = make_library("其他");
    // The entry belongs to another library, yet its number counts: ids are numbered over the whole
    // table.
    test::exec_sql("INSERT INTO source_materials (id, library_id, original_path, fingerprint, created_at, updated_at) "
                   "VALUES ('src_0041', '" + other + "', '/elsewhere/x.mp4', 'f', 1, 1)");
    const fs::path src = testing::make_temp_dir("ids");
    // One picture serves under three names, since the type comes from the extension alone.
    for (const char* name : {"a.mp4", "b.jpg", "c.png"}) fs::copy_file(media("frame.png"), src / name);
    ASSERT_TRUE(import(id, {src.string()}).ok);
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT id, file_name FROM source_materials WHERE library_id = '" + id + "' ORDER BY id;"),
              "src_0042|a.mp4\nsrc_0043|b.jpg\nsrc_0044|c.png\n");
}

TEST_F(SucaiImport, Refusals) {
    const std::string id = make_library();
    // The id is a blank and an ideographic space (U+3000); trimming that knew only ASCII blanks
    // would leave it standing.
    EXPECT_EQ(import(" \u3000", {"/x"}).text, "素材库不能为空。");
    // Each of these is empty once blanks and quotes are off, so no source is left.
    EXPECT_EQ(import(id, {" ", "\"\"", " \"\"\" "}).text, "请先拖入或填写素材来源路径。");
    // "/x" is never looked at: the library is checked before the first source is touched.
    EXPECT_EQ(import("lib_404", {"/x"}).text, "素材库不存在。");
    // Sent as raw JSON to pass a single text where a list is expected; the error has to name the
    // argument.
    auto bad = harness_.invoke_json("import_sucai_materials", R"({"libraryId":"lib_001","sourcePaths":"/x"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("sourcePaths"), std::string::npos) << bad.text;
    // None of the refused calls may have written a row.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT count(*) FROM source_materials;"), "0\n");
}

TEST_F(SucaiImport, ClearingPendingSourcesKeepsCompletedAndDeletedEntries) {
    const std::string id = make_library();
    const fs::path src = testing::make_temp_dir("clear");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"}) fs::copy_file(media("clip.mp4"), src / name);
    ASSERT_TRUE(import(id, {src.string()}).ok);
    // Together with a.mp4, which stays pending, the five files now cover every status this test is
    // about.
    test::exec_sql("UPDATE source_materials SET status = 'failed' WHERE original_path LIKE '%b.mp4';"
                   "UPDATE source_materials SET status = 'processing' WHERE original_path LIKE '%c.mp4';"
                   "UPDATE source_materials SET status = 'completed' WHERE original_path LIKE '%d.mp4';"
                   "UPDATE source_materials SET status = 'deleted' WHERE original_path LIKE '%e.mp4';");
    auto out = harness_.invoke("clear_sucai_pending_sources", json::Object{{"libraryId", id}});
    ASSERT_TRUE(out.ok) << out.text;
    // rfind with position 0 is a test for a prefix; it fixes the count at three (pending, failed
    // and processing) and the order of the two keys.
    EXPECT_EQ(out.text.rfind(R"({"cleared_count":3,"status":)", 0), 0u) << out.text;
    const auto library = test::library_of(out.value().at("status"), id);
    // The completed and the deleted entry are left, and both still count as sources of the
    // library.
    EXPECT_EQ(library.at("source_count").as_int64(), 2);
    EXPECT_EQ(library.at("pending_source_count").as_int64(), 0);

    // Nothing left to clear: the library's time stays.
    out = harness_.invoke("clear_sucai_pending_sources", json::Object{{"libraryId", id}});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.value().at("cleared_count").as_int64(), 0);
    // The UPDATE of the library runs only when at least one row was deleted.
    EXPECT_EQ(test::library_of(out.value().at("status"), id).at("updated_at"), library.at("updated_at"));

    // Cleared paths can come again; completed and deleted ones cannot.
    out = import(id, {src.string()});
    ASSERT_TRUE(out.ok) << out.text;
    // Deleting the rows of a, b and c removed their fingerprints from the known set, while those
    // of d and e are still there and account for the two skipped.
    EXPECT_EQ(sources_of(out.value(), "imported"),
              (std::vector<std::string>{(src / "a.mp4").string(), (src / "b.mp4").string(), (src / "c.mp4").string()}));
    EXPECT_EQ(out.value().at("skipped_count").as_int64(), 2);
    // Clearing removes rows, not the user's files.
    EXPECT_TRUE(fs::exists(src / "a.mp4"));

    // The blank id is refused before the database is opened, the unknown one after the library
    // lookup.
    EXPECT_EQ(harness_.invoke("clear_sucai_pending_sources", json::Object{{"libraryId", " "}}).text, "素材库不能为空。");
    EXPECT_EQ(harness_.invoke("clear_sucai_pending_sources", json::Object{{"libraryId", "lib_9"}}).text, "素材库不存在。");
}

}  // namespace
}  // namespace tarvo::sucai
