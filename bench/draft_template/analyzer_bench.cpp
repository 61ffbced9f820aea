// The complete draft-template analysis beside the bare parse of the same file,
// measured in the same run, and the analysis's peak memory beside the file's
// size, measured in fresh child processes so nothing of this one counts (the
// median of a few, with their range).
//
//   draft_template_analyzer_bench [--segments=N] [DRAFT.json ...]
//       generated drafts of about 1, 5, 20 and 80 MB (250, 1,250, 5,000 and
//       20,000 segments; --segments=N for one of N), then each real draft of
//       the shared fixtures (real-drafts/) grown to the same sizes, each
//       family with how each figure grows with the size, then each named
//       draft as it is, or the app-saved drafts of the shared fixtures;
//       ANALYZER_SIZES (MB, space separated) picks other sizes
//       and then the re-analysis beside the first analysis of each grown
//       draft (--reanalysis-only: that alone)
//   draft_template_analyzer_bench --write-draft FILE [--segments=N | --grow=DRAFT.json --mb=N]
//       writes the generated draft, or a real one grown to about N MB, only
//       (for benchmarks of the client)
//   draft_template_analyzer_bench --child TEMPLATE_DIR
//       one analysis as the editor runs it (analysis, check, both documents
//       written as stored, the reply); prints "baseline_kb peak_kb"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/allocator.h"
#include "app/fs.h"
#include "app/json.h"
#include "draft_template/analyzer.h"
#include "draft_template/editor_commands.h"
#include "draft_template/manifest_storage.h"
#include "draft_template/validation.h"
#include "ipc/replies.h"
#include "support/draft_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;

constexpr double kTimeTarget = 2.0;    // analysis / bare parse
constexpr double kReanalysisTarget = 1.2;  // re-analysis / first analysis
constexpr double kMemoryTarget = 3.5;  // peak memory / draft size
constexpr double kMemoryTargetFrom = 0.5e6;  // bytes of draft from which the memory target counts
constexpr int kPeakRuns = 5;           // fresh children measured for the peak
constexpr std::string_view kSlug = "bench";

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// What the editor does with one analysis: the documents, the check of the
// fresh manifest, both documents written as they are stored (pretty, a piece
// at a time, as a file takes them) and the reply record of its command.
bool analyse_like_the_editor(const fs::path& template_dir, std::size_t* reply_bytes) {
    auto result = draft_template::analyze_complete_draft_template(template_dir, kSlug);
    if (!result) {
        std::fprintf(stderr, "analysis failed: %s\n", result.error().c_str());
        return false;
    }
    std::size_t stored = 0;
    for (const json::Value* document : {&result->manifest, &result->analysis}) {
        json::write_in_pieces(*document, json::WriteOptions{.pretty = true}, 64 << 10,
                              [&](std::string_view piece) { stored += piece.size(); });
    }
    auto data = draft_template::build_draft_template_editor_data(template_dir, std::move(result->manifest),
                                                                 std::move(result->analysis));
    if (!data.validation.errors.empty()) {
        std::fprintf(stderr, "fresh manifest invalid: %s\n", data.validation.errors.front().c_str());
        return false;
    }
    // What the analysis and the stored texts left in the heap goes back
    // first, and the reply is written as it is sent, as the client does.
    give_back_free_pages();
    const ipc::ReplyPieces reply = ipc::reply_record_in_pieces(std::move(data).to_json());
    std::size_t sent = 0;
    reply.write([&](std::string_view piece) { sent += piece.size(); });
    if (reply_bytes != nullptr) *reply_bytes = sent;
    return stored > 0;
}

int run_child(const fs::path& template_dir) {
    // One analysis of an empty draft first, so that the code and the
    // allocator's first pages are in before the baseline is taken; then the
    // high-water mark starts again from here.
    const fs::path warm = template_dir.parent_path() / (template_dir.filename().string() + "-warm-up");
    fs::create_directories(warm / "preset_draft");
    std::ofstream(warm / "preset_draft" / "draft_content.json") << R"({"materials":{},"tracks":[]})";
    analyse_like_the_editor(warm, nullptr);
    std::error_code ec;
    fs::remove_all(warm, ec);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = status_kb("VmRSS");
    if (!analyse_like_the_editor(template_dir, nullptr)) return 1;
    std::printf("%ld %ld\n", baseline, status_kb("VmHWM"));
    return 0;
}

// Peak memory above the child's own start, in bytes; -1 when it failed.
double child_peak_bytes(const char* self, const fs::path& template_dir) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string dir = template_dir.string();
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    long baseline = 0, peak = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%ld %ld", &baseline, &peak) != 2) {
        return -1;
    }
    return static_cast<double>(peak - baseline) * 1024.0;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Figures {
    double size = 0;
    double parse = 0;          // the file read and parsed
    double analysis = 0;       // analyze_complete_draft_template
    double editor = 0;         // analysis, check and both documents written
    double peak = 0;           // above the child's start, the median of its runs
    double peak_low = 0;       // and their range
    double peak_high = 0;
    // The same three in processor time of the process (the analysis's
    // digest thread included), which a machine shared with other work
    // disturbs less than the clock on the wall.
    double parse_cpu = 0;
    double analysis_cpu = 0;
    double editor_cpu = 0;
};

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The analysis over the parse of the same round, round by round: the spread
// shows whether a median stands for the rounds or for a lucky few.
void print_round_ratios(const char* clock, const std::vector<double>& analysis, const std::vector<double>& parse) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < analysis.size() && i < parse.size(); ++i) {
        ratios.push_back(parse[i] > 0 ? analysis[i] / parse[i] : 0.0);
    }
    if (ratios.empty()) return;
    std::printf("%-44s per-round analysis/parse, %s:", "", clock);
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf("  (median %.2f, highest %.2f, target %.2f)\n", median(ratios),
                *std::max_element(ratios.begin(), ratios.end()), kTimeTarget);
}

// The three sides are timed in turn within each round, the first one
// rotating, so that a change of load on a shared machine falls on all of
// them alike; each figure is the median of its rounds.
std::optional<Figures> measure(const char* self, const std::string& name, const fs::path& template_dir,
                               const fs::path& draft) {
    Figures f;
    f.size = static_cast<double>(fs::file_size(draft));
    // Small drafts take microseconds: more rounds give a steadier median.
    const char* runs = std::getenv("BENCH_RUNS");
    const int rounds = f.size > 1e6 ? std::max(1, runs != nullptr ? std::atoi(runs) : 7) : 51;
    // The floor parses as the analysis does, into a document that owns its memory.
    const std::function<bool()> sides[] = {
        [&] {
            auto text = read_file(draft);
            if (!text) return false;
            auto document = json::parse_document(*text);
            return document.has_value();
        },
        [&] { return draft_template::analyze_complete_draft_template(template_dir, kSlug).has_value(); },
        [&] { return analyse_like_the_editor(template_dir, nullptr); },
    };
    std::vector<double> times[3];
    std::vector<double> cpu_times[3];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            const int side = (round + k) % 3;
            const auto start = Clock::now();
            const double cpu_start = process_cpu_seconds();
            if (!sides[side]()) {
                std::printf("%s: failed\n", name.c_str());
                return std::nullopt;
            }
            times[side].push_back(std::chrono::duration<double>(Clock::now() - start).count());
            cpu_times[side].push_back(process_cpu_seconds() - cpu_start);
        }
    }
    f.parse = median(times[0]);
    f.analysis = median(times[1]);
    f.editor = median(times[2]);
    f.parse_cpu = median(cpu_times[0]);
    f.analysis_cpu = median(cpu_times[1]);
    f.editor_cpu = median(cpu_times[2]);
    // The peak depends on how the threads' work happens to overlap: on a
    // small draft it moves by a tenth of the draft from one run to the next.
    std::vector<double> peaks;
    for (int run = 0; run < kPeakRuns; ++run) {
        const double peak = child_peak_bytes(self, template_dir);
        if (peak < 0) {
            std::printf("%s: the memory run failed\n", name.c_str());
            return std::nullopt;
        }
        peaks.push_back(peak);
    }
    f.peak = median(peaks);
    f.peak_low = *std::min_element(peaks.begin(), peaks.end());
    f.peak_high = *std::max_element(peaks.begin(), peaks.end());
    std::printf("%-44s %8.2f MB  parse %8.3f ms  analysis %8.3f ms  editor %8.3f ms  peak %7.1f MB\n", name.c_str(),
                f.size / 1e6, f.parse * 1e3, f.analysis * 1e3, f.editor * 1e3, f.peak / 1e6);
    // Below half a megabyte the peak is mostly what any analysis holds (a few
    // hundred kilobytes of tables and buffers), not a multiple of the draft.
    const bool fixed_costs = f.size < kMemoryTargetFrom;
    std::printf("%-44s time ratio analysis/parse %.2f (target %.2f)  editor/parse %.2f  "
                "memory ratio peak/size %.2f (%s %.2f; %.2f-%.2f in %d runs)\n",
                "", f.analysis / f.parse, kTimeTarget, f.editor / f.parse, f.peak / f.size,
                fixed_costs ? "a fixed cost under 0.5 MB; the target from there" : "target", kMemoryTarget,
                f.peak_low / f.size, f.peak_high / f.size, kPeakRuns);
    std::printf("%-44s processor time: parse %.3f ms  analysis %.3f ms  editor %.3f ms  "
                "ratio analysis/parse %.2f (target %.2f)  editor/parse %.2f\n",
                "", f.parse_cpu * 1e3, f.analysis_cpu * 1e3, f.editor_cpu * 1e3, f.analysis_cpu / f.parse_cpu,
                kTimeTarget, f.editor_cpu / f.parse_cpu);
    print_round_ratios("wall-clock", times[1], times[0]);
    print_round_ratios("processor", cpu_times[1], cpu_times[0]);
    std::fflush(stdout);
    return f;
}

// How each figure grows from one generated size to the next: a ratio that
// climbs with the size is work that grows faster than the draft.
void print_growth(const std::vector<Figures>& sizes) {
    if (sizes.size() < 2) return;
    std::printf("growth from size to size (each figure of the larger draft over that of the smaller)\n");
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        const Figures& a = sizes[i - 1];
        const Figures& b = sizes[i];
        std::printf("  %6.1f MB -> %6.1f MB  size x%.2f  parse x%.2f  analysis x%.2f  editor x%.2f  peak x%.2f  "
                    "analysis/parse %.2f -> %.2f (processor %.2f -> %.2f)  peak/size %.2f -> %.2f\n",
                    a.size / 1e6, b.size / 1e6, b.size / a.size, b.parse / a.parse, b.analysis / a.analysis,
                    b.editor / a.editor, b.peak / a.peak, a.analysis / a.parse, b.analysis / b.parse,
                    a.analysis_cpu / a.parse_cpu, b.analysis_cpu / b.parse_cpu, a.peak / a.size,
                    b.peak / b.size);
    }
}

// The editor's analysis of a template folder as the user starts it: the
// first one (no manifest on disk) beside a re-analysis, which carries the
// edits of the manifest the first one wrote over to the fresh one. Rounds
// alternate which of the two runs first.
std::optional<std::pair<double, double>> measure_reanalysis(const std::string& name, const fs::path& template_dir,
                                                            double size) {
    const draft_template::LocalVideoTemplate local{std::string(kSlug), template_dir};
    const auto forget = [&] {
        std::error_code ec;
        fs::remove(template_dir / draft_template::kManifestFileName, ec);
        fs::remove(template_dir / draft_template::kAnalysisFileName, ec);
    };
    const auto timed = [&](std::vector<double>& into) {
        const auto start = Clock::now();
        auto done = draft_template::analyze_local_video_template(local);
        if (!done) std::fprintf(stderr, "%s: %s\n", name.c_str(), done.error().c_str());
        into.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return done.has_value();
    };
    const char* runs = std::getenv("BENCH_RUNS");
    const int rounds = size > 1e6 ? std::max(1, runs != nullptr ? std::atoi(runs) : 5) : 21;
    std::vector<double> first, again, ratios;
    forget();
    if (!timed(first)) return std::nullopt;  // a manifest for the first round's re-analysis
    first.clear();
    for (int round = 0; round < rounds; ++round) {
        bool ok = true;
        if (round % 2 == 0) {
            ok = timed(again);
            forget();
            ok = ok && timed(first);
        } else {
            forget();
            ok = timed(first) && timed(again);
        }
        if (!ok) return std::nullopt;
        ratios.push_back(again.back() / first.back());
    }
    const double a = median(first), b = median(again);
    std::printf("%-44s %8.2f MB  first analysis %8.3f ms  re-analysis %8.3f ms  ratio %.2f (per-round median %.2f, "
                "target %.2f)\n",
                name.c_str(), size / 1e6, a * 1e3, b * 1e3, b / a, median(ratios), kReanalysisTarget);
    std::fflush(stdout);
    forget();
    return std::pair{a, b};
}

std::vector<fs::path> shared_drafts() {
    std::vector<fs::path> out;
    const fs::path fixtures = fs::path(TARVO_BENCH_SOURCE_DIR) / ".." / "shared" / "fixtures";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fixtures, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool timeline = name == "draft_content.json" || name == "draft_info.json" ||
                              (it->path().parent_path().parent_path().filename() == "real-drafts" &&
                               it->path().extension() == ".json");
        if (it->is_regular_file() && timeline) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The real drafts to grow: those of the fixtures' real-drafts folder.
std::vector<fs::path> real_drafts() {
    std::vector<fs::path> out;
    const fs::path folder = fs::path(TARVO_BENCH_SOURCE_DIR) / ".." / "shared" / "fixtures" / "real-drafts";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".json") out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> sizes_in_mb() {
    std::vector<double> sizes;
    if (const char* given = std::getenv("ANALYZER_SIZES")) {
        for (const char* at = given; *at != '\0';) {
            char* end = nullptr;
            const double mb = std::strtod(at, &end);
            if (end == at) break;
            if (mb > 0) sizes.push_back(mb);
            at = end;
        }
    }
    if (sizes.empty()) sizes = {1, 5, 20, 80};
    return sizes;
}

std::optional<std::string> grown_text(const fs::path& real, double mb) {
    auto text = read_file(real);
    if (!text) return std::nullopt;
    return testing::grow_draft_text(*text, static_cast<std::size_t>(mb * 1e6));
}

}  // namespace

int main(int argc, char** argv) {
    // The client's own allocator settings: the memory measured is the client's.
    set_allocator_thresholds();
    if (argc == 3 && std::string_view(argv[1]) == "--child") return run_child(argv[2]);
    const std::vector<double> sizes = sizes_in_mb();
    // About 4 KB a segment.
    std::vector<std::size_t> segment_counts;
    for (const double mb : sizes) segment_counts.push_back(static_cast<std::size_t>(mb * 250));
    std::vector<fs::path> drafts;
    std::optional<fs::path> write_only;
    std::optional<fs::path> grow_from;
    double grow_mb = 20;
    bool reanalysis_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--segments=")) {
            segment_counts = {std::strtoul(argv[i] + 11, nullptr, 10)};
        } else if (arg.starts_with("--grow=")) {
            grow_from = fs::path(std::string(arg.substr(7)));
        } else if (arg.starts_with("--mb=")) {
            grow_mb = std::strtod(argv[i] + 5, nullptr);
        } else if (arg == "--reanalysis-only") {
            reanalysis_only = true;
        } else if (arg == "--write-draft" && i + 1 < argc) {
            write_only = argv[++i];
        } else {
            drafts.emplace_back(arg);
        }
    }
    if (write_only) {
        std::string text;
        if (grow_from) {
            auto grown = grown_text(*grow_from, grow_mb);
            if (!grown) {
                std::fprintf(stderr, "%s: no draft to grow\n", grow_from->c_str());
                return 1;
            }
            text = std::move(*grown);
        } else {
            text = testing::make_large_draft_text(segment_counts.back());
        }
        std::ofstream out(*write_only, std::ios::binary);
        out << text;
        return out ? 0 : 1;
    }
    if (drafts.empty()) drafts = shared_drafts();
    const std::string self = fs::canonical("/proc/self/exe").string();

    const fs::path work = fs::temp_directory_path() / ("tarvo-analyzer-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    bool ok = true;
    // Each family (the generated drafts, each real draft grown) at its sizes.
    struct Case {
        std::string name;
        fs::path folder;
        std::size_t family;
    };
    std::vector<Case> cases;
    const auto add_case = [&](std::string name, const std::string& text, std::size_t family) {
        const fs::path folder = work / ("case-" + std::to_string(cases.size()));
        fs::create_directories(folder / "preset_draft");
        std::ofstream(folder / "preset_draft" / "draft_content.json", std::ios::binary) << text;
        cases.push_back({std::move(name), folder, family});
    };
    std::size_t families = 0;
    for (const std::size_t segments : segment_counts) {
        add_case("generated, " + std::to_string(segments) + " segments", testing::make_large_draft_text(segments),
                 families);
    }
    ++families;
    if (segment_counts.size() > 1) {
        for (const fs::path& real : real_drafts()) {
            bool grew = false;
            for (const double mb : sizes) {
                const auto grown = grown_text(real, mb);
                if (!grown) break;
                grew = true;
                char label[64];
                std::snprintf(label, sizeof label, ", grown to %g MB", mb);
                add_case(real.parent_path().filename().string() + label, *grown, families);
            }
            if (grew) ++families;
        }
    }
    for (const fs::path& draft : drafts) {
        auto text = read_file(draft);
        if (!text) {
            std::printf("%s: %s\n", draft.c_str(), text.error().c_str());
            ok = false;
            continue;
        }
        add_case(draft.parent_path().filename().string() + "/" + draft.filename().string(), *text, families++);
    }
    // A file written this instant is not trusted to be settled; the editor
    // analyses drafts saved earlier.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    std::vector<Figures> family;
    for (std::size_t i = 0; i < cases.size() && !reanalysis_only; ++i) {
        const Case& c = cases[i];
        const auto figures = measure(self.c_str(), c.name, c.folder, c.folder / "preset_draft" / "draft_content.json");
        ok = figures.has_value() && ok;
        if (figures) family.push_back(*figures);
        if (i + 1 == cases.size() || cases[i + 1].family != c.family) {
            print_growth(family);
            family.clear();
        }
    }
    // The re-analysis of the generated drafts and of the real ones grown,
    // each family with its growth: the carried edits are matched by
    // reference, so the re-analysis stays a fixed share of the first.
    std::printf("re-analysis (the editor's analysis of a template whose manifest it wrote before) beside the first\n");
    double previous_first = 0, previous_again = 0, previous_size = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (segment_counts.size() < 2 && c.family != 0) continue;
        const double size = static_cast<double>(fs::file_size(c.folder / "preset_draft" / "draft_content.json"));
        const auto figures = measure_reanalysis(c.name, c.folder, size);
        ok = figures.has_value() && ok;
        if (figures && previous_first > 0 && i > 0 && cases[i - 1].family == c.family) {
            std::printf("%-44s size x%.2f  first x%.2f  re-analysis x%.2f\n", "", size / previous_size,
                        figures->first / previous_first, figures->second / previous_again);
        }
        previous_first = figures ? figures->first : 0;
        previous_again = figures ? figures->second : 0;
        previous_size = size;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return ok ? 0 : 1;
}
