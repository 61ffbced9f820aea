/*
 * Checks the FFmpeg arguments on their own and then the whole preview job against a real FFmpeg
 * run. The job test builds a temporary data folder with generated media and database rows, starts
 * the job through the command harness and waits for it to end. It goes on with the same folder and
 * database for a second run, so its later steps depend on the images and rows of the first.
 */
#include "sucai/thumbnails.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "sucai/fixtures_test.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

// Needs neither files nor FFmpeg, since the argument list is built from its inputs alone.
TEST(SucaiThumbnailArgs, SeekOnlyForVideosAtHalfTheDurationUpToOneSecond) {
    // Each case holds type, duration and expected seek text. An empty seek means that -ss must be
    // absent, which is not the same as a seek of zero: a video without a duration still gets
    // "0.000000", a picture with one gets no seek.
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<std::string>>> cases{
        {"video", 10.0, "1.000000"}, {"video", 0.4, "0.200000"}, {"video", std::nullopt, "0.000000"},
        {"video", 0.0, "0.000000"},  {"video", -3.0, "0.000000"}, {"image", 10.0, std::nullopt},
        {"photo", std::nullopt, std::nullopt},
    };
    for (const auto& [type, duration, seek] : cases) {
        const auto args = sucai_thumbnail_ffmpeg_args(type, duration, "/in", "/out");
        const auto ss = std::find(args.begin(), args.end(), "-ss");
        const auto input = std::find(args.begin(), args.end(), "-i");
        // A fatal assertion, because the next lines read the element after `ss` and that must
        // exist.
        ASSERT_EQ(ss != args.end(), seek.has_value()) << type;
        if (seek) {
            EXPECT_EQ(*(ss + 1), *seek);
            EXPECT_LT(ss, input);  // input seeking
        }
        EXPECT_EQ(*(input + 1), "/in");
        EXPECT_EQ(args.back(), "/out");
    }
}


// Needs an ffmpeg program that can be started by name. One test covers making, skipping, cleaning
// up, noticing a changed source, the request limit and a stop with no job running.
TEST(SucaiThumbnailJob, MakesJpegsWithFfmpegAndSkipsWhatIsStillValid) {
    TempDataRoot root;
    const fs::path lib = root.data_root() / "lib";
    fs::create_directories(lib);
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=10",
                 "-pix_fmt", "yuv420p", (lib / "v.mp4").string()};
    make.timeout = std::chrono::seconds(60);
    auto made = platform::run_process(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=800x600", "-frames:v", "1",
                 (lib / "p.png").string()};
    made = platform::run_process(make);
    ASSERT_TRUE(made && made->success());
    // The file exists and is a regular one, so its fingerprint succeeds and the failure comes from
    // FFmpeg itself.
    std::ofstream(lib / "broken.mp4") << "not a video";
    // The stored paths are empty, so sources are found through the library root and the relative
    // path. m4 shares m1's video but its analysis is pending, which must keep it out of the job.
    test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '" +
                   lib.string() +
                   "', 1, 1);"
                   "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, duration_sec, "
                   "analysis_status, created_at, updated_at) VALUES "
                   "('m1', 'lib_001', '', 'v.mp4', 'v.mp4', 'video', 2.0, 'completed', 1, 1),"
                   "('m2', 'lib_001', '', 'p.png', 'p.png', 'image', NULL, 'completed', 1, 1),"
                   "('m3', 'lib_001', '', 'broken.mp4', 'broken.mp4', 'video', NULL, 'completed', 1, 1),"
                   "('m4', 'lib_001', '', 'v.mp4', 'v.mp4', 'video', 2.0, 'pending', 1, 1);");
    auto harness = test::sucai_harness();
    auto started = harness.invoke("start_sucai_thumbnails", json::Object{{"libraryId", "lib_001"}});
    ASSERT_TRUE(started.ok) << started.text;
    auto job = test::wait_for_thumbnail_job(harness);
    EXPECT_EQ(job.at("status").as_string(), "completed");
    // m1, m2 and m3 are chosen. Two succeed and the broken one fails, yet the job as a whole
    // completes and keeps that file's message.
    EXPECT_EQ(job.at("total").to_number<std::uint64_t>(), 3u);
    EXPECT_EQ(job.at("generated").to_number<std::uint64_t>(), 2u);
    EXPECT_EQ(job.at("failed").to_number<std::uint64_t>(), 1u);
    EXPECT_EQ(job.at("error").as_string(), "broken.mp4：无法生成缩略图，请检查素材是否能正常播放。");

    auto thumbs = harness.invoke("get_sucai_thumbnails", json::Object{{"materialIds", json::Array{"m1", "m2", "m3", "zz"}}});
    ASSERT_TRUE(thumbs.ok) << thumbs.text;
    const auto reply = thumbs.value();
    // m3 is missing because its preview failed, and zz because no such material exists.
    EXPECT_EQ(reply.at("missing_count").as_int64(), 2);
    for (const char* id : {"m1", "m2"}) {
        const fs::path path(std::string(reply.at("thumbnails").at(id).as_string()));
        EXPECT_EQ(path.parent_path(), root.data_root() / "sucai" / "thumbnails");
        std::ifstream in(path, std::ios::binary);
        char head[2] = {};
        in.read(head, 2);
        EXPECT_EQ(static_cast<unsigned char>(head[0]), 0xFF) << id;  // a JPEG
        EXPECT_EQ(static_cast<unsigned char>(head[1]), 0xD8) << id;
    }
    // Holds for m3 as well: its temporary file must be gone although its run failed.
    for (const auto& entry : fs::directory_iterator(root.data_root() / "sucai" / "thumbnails")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }

    // Files no row names go once they have settled: a killed job's temporary
    // file and a thumbnail of a material since deleted; a fresh one stays.
    const fs::path cache = root.data_root() / "sucai" / "thumbnails";
    // One hour is well past the ten minutes for which the clean-up leaves unnamed files alone.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::ofstream(cache / "orphan.jpg") << "x";
    std::ofstream(cache / ".abc-1.tmp.jpg") << "x";
    std::ofstream(cache / "fresh.jpg") << "x";
    fs::last_write_time(cache / "orphan.jpg", old_time);
    fs::last_write_time(cache / ".abc-1.tmp.jpg", old_time);
    const fs::path m1_thumb(std::string(reply.at("thumbnails").at("m1").as_string()));
    // m1's image is made just as old as the orphans, so only the row that names it can keep it.
    fs::last_write_time(m1_thumb, old_time);

    // Again: the valid ones are skipped; a touched source is missing until remade.
    ASSERT_TRUE(harness.invoke("start_sucai_thumbnails", json::Object{{"libraryId", "lib_001"}}).ok);
    job = test::wait_for_thumbnail_job(harness);
    // m3 has no stored preview and is tried again, so it adds to neither of these two counts.
    EXPECT_EQ(job.at("skipped").to_number<std::uint64_t>(), 2u);
    EXPECT_EQ(job.at("generated").to_number<std::uint64_t>(), 0u);
    EXPECT_FALSE(fs::exists(cache / "orphan.jpg"));
    EXPECT_FALSE(fs::exists(cache / ".abc-1.tmp.jpg"));
    EXPECT_TRUE(fs::exists(cache / "fresh.jpg"));
    EXPECT_TRUE(fs::exists(m1_thumb)) << "a thumbnail still in use stays, however old";
    // The added byte changes the size, so the fingerprint differs even if the clock is too coarse
    // to show a new time. The row and the image of m2 are still there, but no longer count.
    std::ofstream(lib / "p.png", std::ios::app) << "x";
    thumbs = harness.invoke("get_sucai_thumbnails", json::Object{{"materialIds", json::Array{"m2"}}});
    EXPECT_EQ(thumbs.value().at("missing_count").as_int64(), 1);

    json::Array many;
    // 201 is the smallest number that is refused. The ids need not exist, since the count is
    // checked before any lookup.
    for (int i = 0; i < 201; ++i) many.emplace_back("m" + std::to_string(i));
    auto refused = harness.invoke("get_sucai_thumbnails", json::Object{{"materialIds", many}});
    EXPECT_EQ(refused.text, "每次最多读取 200 个素材缩略图。");
    auto stopped = harness.invoke("stop_sucai_thumbnails");
    EXPECT_EQ(stopped.value().at("status").as_string(), "completed");  // nothing to stop
}

}  // namespace
}  // namespace tarvo::sucai
