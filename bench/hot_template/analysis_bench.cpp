// The hot-template analysis of a generated draft beside the bare read and
// parse of the same file, both timed the same way in the same run.
//
//   hot_template_analysis_bench [--segments=N]
//       a generated draft of N segments (5,000 by default, about 20 MB)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app/fs.h"
#include "app/json.h"
#include "support/draft_fixtures.h"
#include "templates/hot_template_analysis.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;

// "A few parses" at most.
constexpr double kTarget = 3.0;

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class F>
double seconds(F&& run) {
    const auto start = Clock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t segments = 5000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--segments=")) segments = std::strtoul(argv[i] + 11, nullptr, 10);
    }
    const char* runs = std::getenv("BENCH_RUNS");
    const int rounds = std::max(1, runs != nullptr ? std::atoi(runs) : 5);

    const fs::path folder = fs::temp_directory_path() / ("tarvo-hot-template-bench-" + std::to_string(::getpid()));
    const fs::path draft = folder / "preset_draft" / "draft_content.json";
    fs::create_directories(draft.parent_path());
    std::ofstream(draft, std::ios::binary) << testing::make_large_draft_text(segments);

    std::size_t text_slots = 0, media_slots = 0;
    const auto parse_once = [&] {
        auto text = read_file(draft);
        return text && json::parse(*text).has_value();
    };
    const auto analyse_once = [&] {
        auto result = templates::analyze_hot_template_draft(folder, "bench", "bench");
        if (!result) {
            std::fprintf(stderr, "analysis failed: %s\n", result.error().c_str());
            return false;
        }
        text_slots = result->at("text_slots").as_array().size();
        media_slots = result->at("media_slots").as_array().size();
        return true;
    };
    // One untimed round brings the file and the code in; then the two sides
    // take turns, so a busy machine weighs on both alike.
    bool ok = parse_once() && analyse_once();
    std::vector<double> parse_times, analysis_times;
    for (int i = 0; ok && i < rounds; ++i) {
        parse_times.push_back(seconds(parse_once));
        analysis_times.push_back(seconds(analyse_once));
        ok = parse_times.back() >= 0 && analysis_times.back() >= 0;
    }
    const double size = static_cast<double>(fs::file_size(draft));
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ok) return 1;
    const double parse = median(parse_times);
    const double analysis = median(analysis_times);
    std::printf("hot-template analysis, %zu segments (%.1f MB, %zu text and %zu media slots)\n", segments, size / 1e6,
                text_slots, media_slots);
    std::printf("  read+parse %8.3f ms   analysis %8.3f ms   ratio analysis/parse %.2f (target %.2f)   (median of %d)\n",
                parse * 1e3, analysis * 1e3, analysis / parse, kTarget, rounds);
    return 0;
}
