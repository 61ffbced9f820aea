/*
 * Checks the folder index at two levels: the parsing of durations from literal JSON, and whole
 * scans invoked as a command on a temporary library, read back from the cache file. Some scans use
 * the real ffprobe; others put a shell script of that name first on PATH, to make probes hang,
 * fail or record how many run together. PATH belongs to the whole process, so those tests save it,
 * change it just for the scan and put it back.
 */
#include "sucai/folder_index.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/processors.h"
#include "sucai/fixtures_test.h"
#include "support/child_limit_override.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

// Makes a real two-second clip from ffmpeg's generated test picture, so ffprobe has a true
// duration to report. It needs ffmpeg on PATH, and the fixture calls it before a test changes
// PATH.
void make_video(const fs::path& path) {
    fs::create_directories(path.parent_path());
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    make.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-c:v", "mpeg4",
                 path.string()};
    make.timeout = std::chrono::seconds(60);
    auto r = platform::run_process(make);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
}

TEST(SucaiProbeDuration, StreamFirstThenFormatRoundedToThreeDecimals) {
    // The cases pin the choice as well as the rounding. "N/A" in the stream wins over a good
    // format value and gives 0.0, while the number 3.0 is no string, so "2.0004" is used and
    // rounds to 2.0. "0.0005" becomes 0.5 thousandths, which std::round takes away from zero to
    // 0.001.
    const std::vector<std::pair<std::string, double>> cases{
        {R"({"streams":[{"duration":"12.3456"}],"format":{"duration":"1"}})", 12.346},
        {R"({"streams":[{}],"format":{"duration":"7.5"}})", 7.5},
        {R"({"streams":[],"format":{"duration":"7.5"}})", 7.5},
        {R"({"streams":[{"duration":"N/A"}],"format":{"duration":"7.5"}})", 0.0},
        {R"({"streams":[{"duration":3.0}],"format":{"duration":"2.0004"}})", 2.0},
        {R"({"format":{"duration":"0.0005"}})", 0.001},
        {R"({"format":{"duration":"nan"}})", 0.0},
        {R"({})", 0.0},
    };
    for (const auto& [probe, seconds] : cases) {
        EXPECT_DOUBLE_EQ(probe_duration_seconds(parse_json(probe)), seconds) << probe;
    }
}

// Each test starts with a fresh library of four media files and one text file. Two are pictures,
// one is a playable video and one only has a video's name, so a normal scan gives three valid
// entries and one invalid.
class SucaiFolderIndex : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = root_.data_root() / "Lib";
        write_text_file(lib_ / "b" / "notes.txt", "not media");
        write_text_file(lib_ / "a" / "x.png", "png");
        // The folders `a` and `A` are distinct only on a case-sensitive file system. The content
        // is filler that ffprobe cannot read as a video.
        write_text_file(lib_ / "A" / "y.mov", std::string(2048, 'x'));
        make_video(lib_ / "b" / "Clip.mp4");
        write_text_file(lib_ / "top.jpg", "jpg");
    }
    testing::InvokeOutcome scan(const std::string& root) {
        return harness_.invoke("index_sucai_classified_directory",
                               json::Object{{"libraryId", "lib_001"}, {"libraryName", "L"}, {"rootPath", root}});
    }

    // Members are built in this order and destroyed in reverse, so the temporary data root exists
    // before the harness and outlives it.
    TempDataRoot root_;
    fs::path lib_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiFolderIndex, TheLibraryIdAndNameAreRequired) {
    const std::string root = lib_.string();
    const std::vector<std::pair<json::Object, std::string>> cases = {
        {{{"libraryName", "L"}, {"rootPath", root}}, "libraryId"},
        {{{"libraryId", "lib_001"}, {"rootPath", root}}, "libraryName"},
        {{{"libraryId", "lib_001"}, {"libraryName", json::Value()}, {"rootPath", root}}, "libraryName"},
    };
    for (const auto& [args, key] : cases) {
        const auto out = harness_.invoke("index_sucai_classified_directory", args);
        ASSERT_FALSE(out.ok) << key;
        // rfind with position 0 can match only at the start, so this compares a prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(out.text.rfind("invalid args `" + key + "` for command `index_sucai_classified_directory`: ", 0), 0u)
            << out.text;
    }
    // Refused arguments must stop the command before it writes an index.
    EXPECT_FALSE(fs::exists(lib_ / "material-cache.json"));
}

TEST_F(SucaiFolderIndex, IndexesMediaInCaseFreeOrderWithProbedDurations) {
    // The spaces and quotes around the path have to be stripped, as with a path pasted in quotes.
    auto out = scan(" \"" + lib_.string() + "\" ");
    ASSERT_TRUE(out.ok) << out.text;
    const auto scan = out.value().at("scan");
    // The four are x.png, y.mov, Clip.mp4 and top.jpg; notes.txt is not counted.
    EXPECT_EQ(scan.at("total").to_number<std::uint64_t>(), 4u);
    EXPECT_EQ(scan.at("inserted_or_changed").to_number<std::uint64_t>(), 3u);
    EXPECT_EQ(scan.at("skipped_invalid").to_number<std::uint64_t>(), 1u);
    EXPECT_EQ(scan.at("root_path").as_string(), lib_.string());
    EXPECT_EQ(scan.at("cache_path").as_string(), (lib_ / "material-cache.json").string());

    const std::string text = read_text_file(lib_ / "material-cache.json");
    // The text itself is compared because parsing would hide the key order and the indentation.
    EXPECT_TRUE(text.starts_with("{\n  \"author\": \"morvellan\",\n  \"invalid_materials\": [")) << text;
    EXPECT_TRUE(text.ends_with("}")) << "no line feed after the closing brace";
    const auto cache = parse_json(text);
    EXPECT_EQ(cache.at("material_dir").as_string(), lib_.string());
    const auto& materials = cache.at("materials").as_array();
    ASSERT_EQ(materials.size(), 3u);
    // The sorted order is a/x.png, A/y.mov, b/Clip.mp4, top.jpg. The broken y.mov goes to the
    // invalid list, which leaves the other three in this order.
    EXPECT_EQ(materials[0].at("name").as_string(), "x.png");
    EXPECT_EQ(materials[0].at("tag").as_string(), "a");
    EXPECT_EQ(materials[0].at("duration").as_double(), 0.0);
    EXPECT_EQ(materials[1].at("name").as_string(), "Clip.mp4");
    EXPECT_EQ(materials[1].at("material_type").as_string(), "video");
    // The tolerance leaves room for a container duration slightly off two seconds.
    EXPECT_NEAR(materials[1].at("duration").as_double(), 2.0, 0.2);
    EXPECT_EQ(materials[2].at("tag").as_string(), "Lib") << "a file directly in the folder takes its name";
    EXPECT_EQ(materials[2].at("full_path").as_string(), (lib_ / "top.jpg").string());
    const auto& invalid = cache.at("invalid_materials").as_array();
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].at("name").as_string(), "y.mov");
    EXPECT_TRUE(std::string(invalid[0].at("reason").as_string()).starts_with("视频探测失败：")) << invalid[0];
    // Something must follow the prefix, either ffprobe's own words or the fallback text.
    EXPECT_GT(invalid[0].at("reason").as_string().size(), std::string("视频探测失败：").size());

    // A rescan writes the file anew: what is gone is gone.
    fs::remove(lib_ / "a" / "x.png");
    // The local variable `scan` hides the method, hence `this->`.
    ASSERT_TRUE(this->scan(lib_.string()).ok);
    EXPECT_EQ(parse_json(read_text_file(lib_ / "material-cache.json")).at("materials").as_array().size(), 2u);
}

TEST_F(SucaiFolderIndex, WithoutFfprobeVideosAreListedAsInvalid) {
    // The value is copied into a string because the pointer from getenv may no longer hold after
    // setenv.
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", testing::make_temp_dir("nopath").c_str(), 1);
    auto out = scan(lib_.string());
    ::setenv("PATH", previous.c_str(), 1);
    // PATH is already restored here, so a failed assertion cannot leave the later tests without
    // their tools.
    ASSERT_TRUE(out.ok) << out.text;
    const auto cache = parse_json(read_text_file(lib_ / "material-cache.json"));
    EXPECT_EQ(cache.at("materials").as_array().size(), 2u);
    for (const auto& entry : cache.at("invalid_materials").as_array()) {
        EXPECT_EQ(entry.at("reason").as_string(), "ffprobe_not_found");
    }
    // Nothing is probed, so the playable clip is listed as invalid beside the broken one.
    EXPECT_EQ(cache.at("invalid_materials").as_array().size(), 2u) << cache;
}

// A hung ffprobe first on PATH: each video is given up at the (lowered) limit
// and listed with why; the scan ends and writes its cache.
TEST_F(SucaiFolderIndex, AHungFfprobeListsEachVideoAsTimedOutAndTheScanEnds) {
    const fs::path bin = testing::make_temp_dir("bin");
    // The sleep is far longer than the limit set below, so the scan can only end by giving the
    // probe up.
    write_text_file(bin / "ffprobe", "#!/bin/sh\nsleep 600\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const testing::ScopedChildLimit limit(platform::ChildWork::media_probe, std::chrono::milliseconds(400));
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + previous).c_str(), 1);
    auto out = scan(lib_.string());
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_TRUE(out.ok) << out.text;
    const auto cache = parse_json(read_text_file(lib_ / "material-cache.json"));
    EXPECT_EQ(cache.at("materials").as_array().size(), 2u) << "the images are indexed all the same";
    const auto& invalid = cache.at("invalid_materials").as_array();
    ASSERT_EQ(invalid.size(), 2u) << cache;
    for (const auto& entry : invalid) {
        // The limit of 400 ms is told as 1 second in the message. Both videos carry the same
        // reason, since the script hangs whatever file it is given.
        EXPECT_EQ(entry.at("reason").as_string(), "视频探测失败：ffprobe 读取视频信息超时：超过 1 秒未结束，已终止。");
    }
}

// Many videos, probed side by side by a stand-in ffprobe that tells each
// file's duration from its name and notes how many probes run at once: every
// entry keeps its own duration and the listing's order, broken ones included,
// and no more probes run at once than the process has processors.
TEST_F(SucaiFolderIndex, ProbesSideBySideKeepEachVideoItsOwnRowInOrder) {
    const fs::path bin = testing::make_temp_dir("bin");
    const fs::path runs = testing::make_temp_dir("runs");
    // The empty loop leaves the last argument in `last`, which is the file, as probe_video passes
    // it last. Each run marks itself as running, counts the marks, then sleeps 0.3 s so that runs
    // side by side see each other. The duration comes from the name: clip-10.5.mp4 loses its
    // ending and "clip-" and gives 10.5.
    write_text_file(bin / "ffprobe", "#!/bin/sh\n"
                                     "for last; do :; done\n"
                                     "touch \"" + runs.string() + "/running.$$\"\n"
                                     "ls \"" + runs.string() + "\" | grep -c '^running' > \"" + runs.string() +
                                         "/seen.$$\"\n"
                                     "sleep 0.3\n"
                                     "rm -f \"" + runs.string() + "/running.$$\"\n"
                                     "case \"$last\" in *broken*) echo 'bad file' >&2; exit 1;; esac\n"
                                     "name=$(basename \"$last\" .mp4)\n"
                                     "echo \"{\\\"streams\\\":[{\\\"duration\\\":\\\"${name#clip-}\\\"}]}\"\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const fs::path many = root_.data_root() / "Many";
    for (int i = 1; i <= 12; ++i) {
        const std::string folder = i % 2 ? "odd" : "Even";
        const std::string name = "clip-" + std::to_string(i) + ".5.mp4";
        write_text_file(many / folder / name, "v");
        // Numbers 4, 8 and 12 get a broken neighbour in the same folder, which makes 15 videos in
        // all. A result stored in the wrong slot would then show as a wrong duration or a wrong
        // reason.
        if (i % 4 == 0) {
            write_text_file(many / folder / ("broken-" + std::to_string(i) + ".mp4"), "v");
        }
    }
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + previous).c_str(), 1);
    auto out = scan(many.string());
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_TRUE(out.ok) << out.text;

    const auto cache = parse_json(read_text_file(many / "material-cache.json"));
    const auto& materials = cache.at("materials").as_array();
    ASSERT_EQ(materials.size(), 12u) << cache;
    // Case-free path order: Even/ before odd/, and by name within each.
    std::vector<std::string> names;
    for (const auto& m : materials) {
        const std::string name(m.at("name").as_string());
        names.push_back(std::string(m.at("tag").as_string()) + "/" + name);
        // The 9 characters left out are the 5 of "clip-" and the 4 of ".mp4": "clip-10.5.mp4" has
        // 13, so 4 remain, "10.5".
        const double from_name = std::stod(name.substr(5, name.size() - 9));
        EXPECT_DOUBLE_EQ(m.at("duration").as_double(), from_name) << name;
    }
    // Names sort as text and not as numbers, so 10.5 and 12.5 come before 2.5.
    const std::vector<std::string> order{"Even/clip-10.5.mp4", "Even/clip-12.5.mp4", "Even/clip-2.5.mp4",
                                         "Even/clip-4.5.mp4",  "Even/clip-6.5.mp4",  "Even/clip-8.5.mp4",
                                         "odd/clip-1.5.mp4",   "odd/clip-11.5.mp4",  "odd/clip-3.5.mp4",
                                         "odd/clip-5.5.mp4",   "odd/clip-7.5.mp4",   "odd/clip-9.5.mp4"};
    EXPECT_EQ(names, order);
    const auto& invalid = cache.at("invalid_materials").as_array();
    ASSERT_EQ(invalid.size(), 3u) << cache;
    EXPECT_EQ(invalid[0].at("name").as_string(), "broken-12.mp4");
    EXPECT_EQ(invalid[1].at("name").as_string(), "broken-4.mp4");
    EXPECT_EQ(invalid[2].at("name").as_string(), "broken-8.mp4");
    // The script's echo ends with a line feed, which is trimmed from the reason.
    for (const auto& entry : invalid) EXPECT_EQ(entry.at("reason").as_string(), "视频探测失败：bad file");

    std::size_t most = 0, probes = 0;
    for (const auto& seen : fs::directory_iterator(runs)) {
        // The running marks are removed as each probe ends, but the counts stay, one file for each
        // probe.
        if (!seen.path().filename().string().starts_with("seen.")) continue;
        ++probes;
        // Each count includes the probe that took it, so the lowest possible value is 1.
        most = std::max<std::size_t>(most, std::stoul(read_text_file(seen.path())));
    }
    EXPECT_EQ(probes, 15u) << "each video is probed once";
    EXPECT_LE(most, platform::usable_processors());
    // With a single processor one probe at a time is right, so overlap is asked for only when
    // there are more.
    if (platform::usable_processors() > 1) EXPECT_GE(most, 2u) << "the probes ran one after another";
}

// A client that stops while a scan probes (a probe that hangs on the file):
// the probes running are ended, no more start, the command fails and no
// index is written from the probes it did not finish. A stop lasts for the
// process, so the scan runs in a child of its own, which reports on its
// error output and with its code.
TEST_F(SucaiFolderIndex, AStopEndsTheProbesAndWritesNoIndex) {
    // In this style the child process runs the test program again and comes to this test from its
    // start, so the fixture, the folders and PATH are set up anew in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path bin = testing::make_temp_dir("bin");
    const fs::path runs = testing::make_temp_dir("runs");
    // Each probe names itself in a file of its own, whole or not at all (the
    // stop may come while it writes).
    write_text_file(bin / "ffprobe", "#!/bin/sh\necho $$ > \"" + runs.string() + "/.probe.$$\"\nmv \"" +
                                         runs.string() + "/.probe.$$\" \"" + runs.string() + "/probe.$$\"\n"
                                         "exec sleep 30\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const fs::path many = root_.data_root() / "Many";
    // There must be more videos than processors. Otherwise all the probes could start before the
    // stop, and the check that some never started would fail.
    constexpr int kVideos = 40;
    for (int i = 0; i < kVideos; ++i) write_text_file(many / "tag" / ("clip-" + std::to_string(i) + ".mp4"), "v");
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + previous).c_str(), 1);
    // The statement runs in the child, and its exit code names the step that failed: 2 no probe
    // started within 30 s (3000 waits of 10 ms), 3 a wrong answer, 4 an index was written, 5 too
    // many probes started, 6 a probe is still alive. The scan needs its own thread because it
    // blocks while this one waits for a probe and then gives the stop.
    EXPECT_EXIT(
        {
            std::optional<testing::InvokeOutcome> out;
            std::thread scanning([&] { out = scan(many.string()); });
            const auto probes = [&] {
                // The hidden temporary names are counted too, so a probe ended before its rename
                // still counts as started.
                return static_cast<std::size_t>(std::distance(fs::directory_iterator(runs), fs::directory_iterator()));
            };
            for (int i = 0; i < 3000 && probes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (probes() == 0) std::exit(2);
            platform::end_running_child_groups();
            scanning.join();
            if (out->ok || out->text != "保存素材索引失败：" + os_error_text(ECANCELED)) {
                std::fprintf(stderr, "the scan answered %s\n", out->text.c_str());
                std::exit(3);
            }
            if (fs::exists(many / "material-cache.json")) std::exit(4);
            const std::size_t started = probes();
            if (started > platform::usable_processors() || started >= static_cast<std::size_t>(kVideos)) {
                std::fprintf(stderr, "%zu probes started\n", started);
                std::exit(5);
            }
            for (const auto& entry : fs::directory_iterator(runs)) {
                // Only renamed files are read, as they are sure to hold a whole process id.
                if (!entry.path().filename().string().starts_with("probe.")) continue;
                const std::string pid = read_text_file(entry.path());
                // Signal 0 sends nothing and only asks whether the process exists. The script ends
                // with exec, so the id it wrote is also that of the sleep that replaced it.
                if (::kill(std::stoi(pid), 0) == 0) {
                    // A zombie is dead too: its parent is gone or reaps it.
                    const std::string stat = read_text_file("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
                    // In /proc stat the state letter follows the command name in parentheses, so
                    // ") Z" marks a zombie.
                    if (stat.find(") Z") == std::string::npos) {
                        std::fprintf(stderr, "probe %s runs on\n", pid.c_str());
                        std::exit(6);
                    }
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::setenv("PATH", previous.c_str(), 1);
}

TEST_F(SucaiFolderIndex, BadFoldersAreRefusedAndWriteNothing) {
    // Only spaces and quotes are given, so the path is empty once cleaned.
    EXPECT_EQ(scan(" \"\" ").text, "已整理素材目录不能为空。");
    EXPECT_EQ(scan((lib_ / "missing").string()).text, "已整理素材目录不存在。");
    EXPECT_FALSE(fs::exists(lib_ / "missing"));
    const fs::path empty = root_.data_root() / "empty";
    fs::create_directories(empty);
    // A folder without media is no error: the scan succeeds and writes an index with both lists
    // empty.
    auto out = scan(empty.string());
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("scan").at("total").to_number<std::uint64_t>(), 0u);
    const auto cache = parse_json(read_text_file(empty / "material-cache.json"));
    EXPECT_TRUE(cache.at("materials").as_array().empty());
    EXPECT_TRUE(cache.at("invalid_materials").as_array().empty());
}

}  // namespace
}  // namespace tarvo::sucai
