/*
 * Exercises finding a template folder from its slug, reading its JSON documents whole or in
 * pieces, and writing them so that a failed or competing save never leaves a damaged or mismatched
 * pair. The tests work on real files in temporary folders; the write tests compare exact bytes and
 * also list the folder, so that a forgotten temporary file or backup shows up. Failures are set
 * for one path and one step of the atomic write and cleared right after the call. The last test
 * forks two writers that save the same manifest at the same time.
 */
#include "draft_template/manifest_storage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/fs.h"
#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using tarvo::AtomicWriteStep;
using testing::TempDataRoot;
using testing::write_text_file;

// Takes the value unchecked, so the text given here has to be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Tests compare the whole list, which catches leftovers without knowing the unique names the
// writer picks. It is sorted because directory iteration has no fixed order.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ResolveLocalVideoTemplate, TrimsTheSlugAndRefusesBadOrMissingFolders) {
    TempDataRoot root;
    // resolve_local_video_template() takes no folder but builds this path from app_data_dir(),
    // which stands at the temporary root here, as the check of `dir` below confirms.
    const fs::path library = root.data_root() / "video-templates-local";
    fs::create_directories(library / "demo");
    // A plain file with a valid name: it passes the name check and must then be refused because it
    // is not a folder.
    write_text_file(library / "plain", "x");

    auto found = resolve_local_video_template("  demo\t");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->slug, "demo");
    EXPECT_EQ(found->dir, library / "demo");

    struct Case {
        const char* slug;
        const char* error;
    };
    // The first four slugs fail in validate_folder_name(), before the disk is looked at; "a..b" is
    // refused though it is no path to a parent. The last two are valid names and fail at the
    // folder check, whose message shows the trimmed name: " gone " is reported as "gone".
    for (const auto& c :
         {Case{"   ", "视频模板名称无效。"}, Case{"a..b", "视频模板名称无效。"}, Case{"a/b", "视频模板名称无效。"},
          Case{"a\\b", "视频模板名称无效。"}, Case{" gone ", "未找到本地 AI 剪辑模板：gone"},
          Case{"plain", "未找到本地 AI 剪辑模板：plain"}}) {
        auto result = resolve_local_video_template(c.slug);
        ASSERT_FALSE(result) << c.slug;
        EXPECT_EQ(result.error(), c.error) << c.slug;
    }
}

TEST(ReadTemplateJsonFile, ReadAndParseFailuresNameTheFile) {
    const fs::path dir = testing::make_temp_dir();
    // A list as the root is accepted, since checking the kind of the value is left to the caller.
    write_text_file(dir / "list.json", "[1, 2]");
    // In UTF-8 the byte E9 announces a character of three bytes, but a quote follows it, so the
    // sequence is invalid.
    write_text_file(dir / "latin1.json", "{\"a\": \"\xe9\"}");
    write_text_file(dir / "broken.json", "{\"a\": ");

    EXPECT_EQ(read_template_json_file(dir / "list.json").value(), parse("[1,2]"));
    const std::string missing = (dir / "missing.json").string();
    EXPECT_EQ(read_template_json_file(missing).error(),
              "读取模板文件失败（" + missing + "）：文件或文件夹不存在（No such file or directory (os error 2)）");
    // Bytes that are not UTF-8 fail at reading, before the parser sees them.
    const std::string latin1 = (dir / "latin1.json").string();
    EXPECT_EQ(read_template_json_file(latin1).error(),
              "读取模板文件失败（" + latin1 + "）：stream did not contain valid UTF-8");
    const auto broken = read_template_json_file(dir / "broken.json");
    ASSERT_FALSE(broken);
    // Only the start is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(broken.error().starts_with("解析模板文件失败（" + (dir / "broken.json").string() + "）："))
        << broken.error();
}

// Read a piece at a time, a file gives the value and the faults the whole
// text read and parsed gives, whatever the pieces cut through.
TEST(ReadTemplateJsonDocument, TellsWhatReadingTheWholeFileTells) {
    const fs::path dir = testing::make_temp_dir();
    // Texts of several pieces, their characters of two to four bytes cut
    // wherever the pieces end.
    std::string long_text;
    // Three turns add 3 + 2 + 4 = 9 bytes, so 60000 turns give 180000, almost three pieces of
    // 65536. In long_object.json, with full pieces, the second cut lies 131072 - 7 = 131065 bytes
    // into this text: 14562 rounds of 9 leave 7, which is two bytes into the four-byte character.
    for (int i = 0; i < 60000; ++i) long_text += i % 3 == 0 ? "字" : i % 3 == 1 ? "\xc3\xa9" : "\xf0\x9f\x8e\xac";
    // cut_short.json drops the closing quote and brace from this and ends in F0 9F, half of a
    // four-byte character. The piecewise check can tell that only at the end, when it still holds
    // those bytes.
    const std::string tail_cut = "{\"a\":\"" + long_text + "\"}";
    // There is no column for the expected result: read_template_json_file() is the reference. So
    // repeated_key.json does not say which value wins, only that both readers must settle it
    // alike.
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"object.json", R"({"a": [1, {"b": null}]})"},
        {"list.json", "[1, 2]"},
        {"string.json", "\"text\""},
        {"long_object.json", "{\"a\": \"" + long_text + "\"}"},
        {"long_list.json", "[\"" + long_text + "\"]"},
        {"latin1.json", "{\"a\": \"\xe9\"}"},
        // A syntax fault early, a byte that is no UTF-8 pieces later: the
        // UTF-8 is told first, as the whole text's check tells it.
        {"late_latin1.json", "{\"a\": ,\"" + long_text + "\xe9\"}"},
        {"cut_short.json", tail_cut.substr(0, tail_cut.size() - 2) + "\xf0\x9f"},
        {"broken.json", "{\"a\": "},
        {"long_broken.json", "{\"a\": \"" + long_text + "\", }"},
        {"trailing.json", "{} x"},
        {"repeated_key.json", R"({"a": 1, "b": {"c": 2}, "a": 3})"},
    };
    for (const auto& file : files) {
        write_text_file(dir / file.name, file.text);
        const auto whole = read_template_json_file(dir / file.name);
        const auto in_pieces = read_template_json_document(dir / file.name);
        // This has to be an ASSERT, as the branches below open both results according to the state
        // of `whole` alone.
        ASSERT_EQ(in_pieces.has_value(), whole.has_value()) << file.name;
        if (whole) {
            EXPECT_EQ(in_pieces->root(), *whole) << file.name;
        } else {
            EXPECT_EQ(in_pieces.error(), whole.error()) << file.name;
        }
    }
    // Here the reading itself fails, before the UTF-8 or the syntax is judged, and both readers
    // must wrap the system's error in the same words.
    const auto missing = read_template_json_document(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), read_template_json_file(dir / "missing.json").error());
}

TEST(WriteJsonFileAtomically, WritesSortedPrettyTextAndLeavesNoTransientFiles) {
    // Neither "new" nor "folder" exists yet, so the write has to create two levels of folders
    // first.
    const fs::path dir = testing::make_temp_dir() / "new" / "folder";
    const fs::path target = dir / "draft_template_manifest.json";
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"b":1,"a":{"d":[],"c":1.0}})")));
    // The input has "b" before "a" and "d" before "c"; the output is sorted at both levels. 1.0
    // stays a floating-point number, and the empty list stays on one line.
    EXPECT_EQ(read_text_file(target), "{\n  \"a\": {\n    \"c\": 1.0,\n    \"d\": []\n  },\n  \"b\": 1\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});
}

TEST(WriteJsonFileAtomically, ReplacesLeftoversOfAnInterruptedWrite) {
    const fs::path dir = testing::make_temp_dir();
    const fs::path target = dir / "draft_template_manifest.json";
    // These are the names the cleanup works out: replacing the extension .json by .json.tmp or
    // .json.bak turns draft_template_manifest.json into exactly these two.
    write_text_file(dir / "draft_template_manifest.json.tmp", "half a document that is much longer");
    write_text_file(dir / "draft_template_manifest.json.bak", "stale backup");

    // No document yet: the stale backup goes once the new one is in place.
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"v":1})")));
    EXPECT_EQ(read_text_file(target), "{\n  \"v\": 1\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});

    // Now a document is already in place. The stale backup must neither be put back over it nor
    // remain beside it.
    write_text_file(dir / "draft_template_manifest.json.bak", "stale backup");
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"v":2})")));
    EXPECT_EQ(read_text_file(target), "{\n  \"v\": 2\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});
}

TEST(WriteJsonFileAtomically, WithoutAParentFolderNothingIsWritten) {
    // A bare file name has an empty parent path. It is refused before the disk is touched, so
    // nothing lands in the working directory.
    EXPECT_EQ(write_json_file_atomically("manifest.json", json::Object{}).error(), "输出路径缺少父目录。");
    const fs::path dir = testing::make_temp_dir();
    // A file stands where a folder is needed, so creating the folders fails with ENOTDIR, before
    // any temporary file is made.
    write_text_file(dir / "file", "x");
    const auto result = write_json_file_atomically(dir / "file" / "sub" / "manifest.json", json::Object{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "创建模板目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
}

// Starts each test from a folder that already holds both documents, so the manifest write has
// something to back up. GoogleTest builds a new fixture object per test, and with it a new folder.
class SaveManifestAndAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        write_text_file(dir / "draft_template_manifest.json", old_manifest);
        write_text_file(dir / "draft_template_analysis.json", old_analysis);
    }
    // Compares text, not parsed values: a manifest written again from its JSON would be sorted and
    // spread over several lines, and so would not pass as restored.
    void expect_previous_documents() {
        EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), old_manifest);
        EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), old_analysis);
        EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json.bak"));
        EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json.bak"));
    }

    const fs::path dir = testing::make_temp_dir();
    // Written by hand, not by our writer: a restore must give these bytes back.
    const std::string old_manifest = "{ \"schema_version\": 1, \"note\": \"old\" }";
    // The writer ends a document with a bare line feed, so the CRLF here can only come from the
    // untouched file.
    const std::string old_analysis = "{\"old\":true}\r\n";
    const json::Value new_manifest = parse(R"({"schema_version":1,"note":"new"})");
    const json::Value new_analysis = parse(R"({"new":true})");
};

TEST_F(SaveManifestAndAnalysis, WritesBothAndKeepsNoBackups) {
    ASSERT_TRUE(save_template_manifest_and_analysis(dir, new_manifest, new_analysis));
    EXPECT_EQ(read_template_json_file(dir / "draft_template_manifest.json").value(), new_manifest);
    EXPECT_EQ(read_template_json_file(dir / "draft_template_analysis.json").value(), new_analysis);
    // The previous manifest is kept as a backup until the analysis is in place; the list shows
    // that it was removed afterwards.
    EXPECT_EQ(folder_entries(dir),
              (std::vector<std::string>{"draft_template_analysis.json", "draft_template_manifest.json"}));
}

TEST_F(SaveManifestAndAnalysis, AFailedWriteOfEitherDocumentKeepsBothPreviousDocuments) {
    struct Case {
        const char* document;
        AtomicWriteStep step;
        const char* error;
    };
    // A manifest fault strikes before the analysis is touched. An analysis fault strikes when the
    // new manifest is already in place, so the old one has to come back from its backup. The
    // analysis has no backup case because it is written without one.
    for (const auto& c : {Case{"draft_template_manifest.json", AtomicWriteStep::write, "写入临时文件失败：磁盘已满"},
                          Case{"draft_template_manifest.json", AtomicWriteStep::backup, "备份旧文件失败：磁盘已满"},
                          Case{"draft_template_manifest.json", AtomicWriteStep::commit, "提交模板文件失败：磁盘已满"},
                          Case{"draft_template_analysis.json", AtomicWriteStep::write, "写入临时文件失败：磁盘已满"},
                          Case{"draft_template_analysis.json", AtomicWriteStep::commit, "提交模板文件失败：磁盘已满"}}) {
        const std::string label = std::string(c.document) + " " + std::to_string(static_cast<int>(c.step));
        // Both documents go through the same writer, so the path decides which of the two writes
        // fails.
        tarvo::detail::set_atomic_write_fault(dir / c.document, c.step, "磁盘已满");
        const auto result = save_template_manifest_and_analysis(dir, new_manifest, new_analysis);
        // Must come before the ASSERT, which would otherwise leave the test with the fault still
        // set.
        tarvo::detail::clear_atomic_write_fault();
        ASSERT_FALSE(result) << label;
        EXPECT_EQ(result.error(), c.error) << label;
        expect_previous_documents();
        // The helper above looks only for the fixed .bak names; the list also catches temporary
        // files and backups with unique names.
        EXPECT_EQ(folder_entries(dir),
                  (std::vector<std::string>{"draft_template_analysis.json", "draft_template_manifest.json"}))
            << label;
    }
}

// With no previous manifest there is nothing to put back, so undoing the save means removing the
// new one. Otherwise a manifest would stand there without its analysis.
TEST(SaveManifestAndAnalysisFirstTime, AFailedAnalysisWriteLeavesNoManifest) {
    const fs::path dir = testing::make_temp_dir();
    tarvo::detail::set_atomic_write_fault(dir / "draft_template_analysis.json", AtomicWriteStep::write, "磁盘已满");
    const auto result = save_template_manifest_and_analysis(dir, json::Object{}, json::Object{});
    tarvo::detail::clear_atomic_write_fault();
    ASSERT_FALSE(result);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{});
}

TEST(SaveTemplateManifestFile, AFailedWriteKeepsTheOldManifestByteForByte) {
    const fs::path dir = testing::make_temp_dir();
    // This is not JSON, which shows that a save does not need to read the document it replaces.
    write_text_file(dir / "draft_template_manifest.json", "old bytes\n");
    write_text_file(dir / "draft_template_analysis.json", "analysis bytes");
    // The backup step is left out because saving the manifest alone keeps no backup that could
    // fail.
    for (const auto step : {AtomicWriteStep::write, AtomicWriteStep::commit}) {
        tarvo::detail::set_atomic_write_fault(dir / "draft_template_manifest.json", step, "磁盘已满");
        // With 65536 characters of padding the text is longer than one 64 KiB piece of the writer,
        // so a failure must not leave a first part behind.
        EXPECT_FALSE(save_template_manifest_file(dir, parse(R"({"big": ")" + std::string(65536, 'x') + "\"}")));
        tarvo::detail::clear_atomic_write_fault();
        EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), "old bytes\n");
        EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), "analysis bytes");
        EXPECT_EQ(folder_entries(dir),
                  (std::vector<std::string>{"draft_template_analysis.json", "draft_template_manifest.json"}));
    }
}

// Folders standing at the names earlier versions used for the temporary file
// and the backup are set aside with their content; the save goes on.
TEST(SaveTemplateManifestFile, FoldersAtTheOldTransientNamesAreSetAside) {
    for (const char* name : {"draft_template_manifest.json.tmp", "draft_template_manifest.json.bak"}) {
        const fs::path dir = testing::make_temp_dir();
        // The file inside makes this a folder with content, which must be moved and not deleted.
        write_text_file(dir / name / "inner.txt", "someone's file");
        ::testing::internal::CaptureStderr();
        const auto saved = save_template_manifest_file(dir, parse(R"({"v": 1})"));
        // Fetched before the first ASSERT, since this call also ends the capture; leaving the test
        // earlier would keep stderr diverted.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved) << name << ": " << saved.error();
        EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), "{\n  \"v\": 1\n}\n") << name;
        const auto entries = folder_entries(dir);
        // Guards the index below. The manifest's name is the beginning of the other name and so
        // sorts first, which puts the folder set aside at entries[1].
        ASSERT_EQ(entries.size(), 2u) << name;
        const std::string aside = entries[1];
        EXPECT_TRUE(aside.starts_with(std::string(name) + ".broken-")) << aside;
        EXPECT_EQ(read_text_file(dir / aside / "inner.txt"), "someone's file") << name;
        // The save reports success, so stderr is where the move is told, and it has to name the
        // folder's new place.
        EXPECT_NE(said.find((dir / aside).string()), std::string::npos) << said;
        // The next save is not held up either.
        EXPECT_TRUE(save_template_manifest_file(dir, parse(R"({"v": 2})"))) << name;
    }
}

// Links planted at the fixed names earlier versions wrote through never carry
// a write out of the template folder.
TEST(SaveTemplateManifestFile, PlantedLinksAreNotFollowed) {
    const fs::path dir = testing::make_temp_dir();
    const fs::path outside = testing::make_temp_dir("outside");
    for (const char* name : {"draft_template_manifest.json.tmp", "draft_template_manifest.json.bak",
                             "draft_template_analysis.json.tmp", "draft_template_analysis.json.bak"}) {
        // The targets do not exist, so a write through one of these links would create a .victim
        // file in the outside folder, where the list below would show it.
        fs::create_symlink(outside / (std::string(name) + ".victim"), dir / name);
    }
    // Each write clears only the leftovers of its own document: this save removes the manifest's
    // two links, and those of the analysis are still there for the next call.
    ASSERT_TRUE(save_template_manifest_file(dir, parse(R"({"v": 1})")));
    ASSERT_TRUE(save_template_manifest_and_analysis(dir, parse(R"({"v": 2})"), parse(R"({"a": 1})")));
    EXPECT_EQ(folder_entries(outside), std::vector<std::string>{});
    EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), "{\n  \"v\": 2\n}\n");
    EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), "{\n  \"a\": 1\n}\n");
    // The links themselves must be gone too, not merely left unused.
    EXPECT_EQ(folder_entries(dir),
              (std::vector<std::string>{"draft_template_analysis.json", "draft_template_manifest.json"}));
}

// Two clients on one data folder: every save that reports success put its
// own text in place (found there afterwards unless the other client saved
// since), none fails, and what is left is the last save of one of them.
TEST(SaveTemplateManifestFile, TwoProcessesSavingOneManifestNeitherClashNorLie) {
    const fs::path dir = testing::make_temp_dir();
    constexpr int kSaves = 100;
    // Writer 0 gets 100 bytes of padding and writer 1 gets 4100. With `seq` in the text as well, a
    // document read back can be matched to one exact save.
    const auto manifest_of = [](int writer, int seq) {
        // Different sizes, so a mixed-up file would not parse or would differ.
        return parse(R"({"writer": )" + std::to_string(writer) + R"(, "seq": )" + std::to_string(seq) +
                     R"(, "pad": ")" + std::string(static_cast<std::size_t>(100 + writer * 4000), 'p') + "\"}");
    };
    // The pipe is a starting gate: both children block in read() until the last write end is
    // closed, which ends the file for both at once. That is why each child first closes its own
    // copy of the write end; otherwise its read would never return.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit() and never return, or it would go on running the
        // test program as a second copy. A GoogleTest failure recorded here would stay in the
        // child's memory, so its findings travel in the exit status.
        if (pid == 0) {
            ::close(start[1]);
            char byte;
            // At the end of the file read() gives 0 and the loop ends; only a call interrupted by
            // a signal is repeated.
            while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }
            int failed = 0;
            int wrong = 0;
            for (int seq = 0; seq < kSaves; ++seq) {
                if (auto saved = save_template_manifest_file(dir, manifest_of(writer, seq)); !saved) {
                    // The parent receives only counts, so the reason for a failure has to be
                    // printed here.
                    std::fprintf(stderr, "writer %d save %d: %s\n", writer, seq, saved.error().c_str());
                    ++failed;
                    continue;
                }
                const auto now = read_template_json_file(dir / "draft_template_manifest.json");
                // After its save 7, a writer may find its own 7 or anything by the other writer.
                // Finding its own 6 would mean that a save reported success without putting its
                // text in place.
                const bool ours_or_later =
                    now && now->is_object() && now->as_object().contains("writer") &&
                    (now->at("writer") != json::Value(writer) || *now == manifest_of(writer, seq));
                if (!ours_or_later) ++wrong;
            }
            ::_exit(std::min(failed, 15) | (std::min(wrong, 15) << 4));
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // both go at once
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // The low four bits count failed saves and the next four the wrong ones, each capped at 15
        // so that both fit the eight bits of an exit status. For example, 2 failed and 1 wrong
        // give 2 | 16 = 18; 18 & 15 is 2 and 18 >> 4 is 1.
        EXPECT_EQ(WEXITSTATUS(status) & 15, 0) << "saves that failed";
        EXPECT_EQ(WEXITSTATUS(status) >> 4, 0) << "successful saves not found in place";
    }
    const auto last = read_template_json_file(dir / "draft_template_manifest.json");
    ASSERT_TRUE(last) << last.error();
    // Both children have ended, so the document must be save 99 of whichever writer renamed last;
    // an earlier number would mean that an older text replaced a newer one.
    EXPECT_TRUE(*last == manifest_of(0, kSaves - 1) || *last == manifest_of(1, kSaves - 1))
        << json::write_compact(*last).substr(0, 80);
    // After 200 saves by two processes, neither may have left a temporary file behind.
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});
}

}  // namespace
}  // namespace tarvo::draft_template
