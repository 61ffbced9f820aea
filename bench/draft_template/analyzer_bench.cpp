// The whole draft-template analysis of a generated template draft (5,000
// segments, about 20 MB) beside the plain JSON parse of the same file; both
// report bytes per second, so the figure per MB reads off directly.
//
//   draft_template_analyzer_bench [--benchmark_...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "app/json.h"
#include "draft_template/analyzer.h"
#include "support/draft_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

struct Template {
    fs::path dir;
    std::string text;
    Template() {
        dir = fs::temp_directory_path() / ("tarvo-analyzer-bench-" + std::to_string(::getpid()));
        text = testing::make_large_draft_text(5000);
        fs::create_directories(dir / "preset_draft");
        std::ofstream(dir / "preset_draft" / "draft_content.json", std::ios::binary) << text;
    }
    ~Template() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Template& fixture() {
    static Template t;
    return t;
}

void BM_ParseOnly(benchmark::State& state) {
    const std::string& text = fixture().text;
    for (auto _ : state) {
        auto value = json::parse(text);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_CompleteAnalysis(benchmark::State& state) {
    Template& t = fixture();
    for (auto _ : state) {
        auto result = draft_template::analyze_complete_draft_template(t.dir, "bench");
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.text.size()));
    state.counters["MB"] = static_cast<double>(t.text.size()) / 1e6;
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteAnalysis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
