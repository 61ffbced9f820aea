// Parse and parse+write throughput on a large draft-like document.
//
//   json_bench [DOC.json] [--benchmark_...]   measure on DOC.json, or on
//                                             $TARVO_BENCH_JSON, or on a
//                                             generated ~20 MB document
//   json_bench --write-doc=PATH               write the generated document

#include <benchmark/benchmark.h>

#include "app/fs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "app/json.h"

namespace {

using namespace tarvo::json;

// The static local is filled once by main before the benchmarks run. They hold references to it
// while timing, so it must not change after that.
std::string& document() {
    static std::string text;
    return text;
}

// Tracks of segments pointing into material lists, roughly as an editor saves
// them: many small objects, ids, ints, doubles and some Chinese text.
std::string generate_document(std::size_t target_bytes) {
    // A fixed seed makes repeated runs of one build generate the same document, so their timings
    // can be compared.
    std::mt19937_64 rng(2024);
    const auto id = [&] {
        char buf[40];
        // The shifts leave 32, 16 and 48 random bits, which fill exactly 8, 4 and 12 hex digits.
        // With two dashes and the terminator that is 27 bytes, inside the 40 of buf.
        std::snprintf(buf, sizeof buf, "%08llX-%04llX-%012llX", (unsigned long long)(rng() >> 32),
                      (unsigned long long)(rng() >> 48), (unsigned long long)(rng() >> 16));
        return std::string(buf);
    };
    // Gives -1000.000 to 999.999 in steps of a thousandth: a draw of 1234567 becomes 234.567.
    const auto real = [&] { return static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0; };
    // The last two entries hold quotes and a newline, which JSON must escape, so the string code
    // meets escapes as well as multibyte UTF-8.
    static constexpr std::string_view kWords[] = {"片段", "字幕", "你好，世界", "剪辑", "Title", "intro",
                                                  "音乐", "特效", "\"quoted\"", "line\nbreak"};

    Array videos, texts, audios, tracks;
    Value doc = Object{};
    Object& root = doc.as_object();
    root["id"] = id();
    root["version"] = 360000;
    // A placeholder: the total is known only after the loop, which is when this key is assigned
    // again.
    root["duration"] = 0;
    root["canvas_config"] = Object{{"width", 1920}, {"height", 1080}, {"ratio", "original"}};
    root["fps"] = 30.0;
    std::size_t estimate = 0;
    std::int64_t start = 0;
    // The size is checked between tracks, so the last track may overshoot. A track adds 200 * 670
    // = 134,000 to the estimate, so a target of 20,971,520 takes 157 tracks, or 31,400 segments.
    while (estimate < target_bytes) {
        Array segments;
        // One track in three is audio and the rest split evenly between text and video. All 200
        // materials of a track share its type.
        const char* type = rng() % 3 == 0 ? "audio" : rng() % 2 ? "text" : "video";
        for (int s = 0; s < 200; ++s) {
            // Kept in a variable because the material and the segment below must carry the same
            // id; that is their only link.
            const std::string material_id = id();
            Object material{{"id", material_id}, {"type", type}, {"duration", rng() % 100000000}};
            // type is a plain char pointer, so one side has to be a string_view for the characters
            // to be compared and not the addresses.
            if (type == std::string_view("text")) {
                std::string content;
                for (int w = 0; w < 4; ++w) content += kWords[rng() % std::size(kWords)];
                material["content"] = content;
                material["font_size"] = real();
                texts.push_back(std::move(material));
            } else if (type == std::string_view("audio")) {
                material["name"] = std::string(kWords[rng() % std::size(kWords)]) + ".mp3";
                material["volume"] = real();
                audios.push_back(std::move(material));
            } else {
                material["path"] = "/素材/视频/" + id() + ".mp4";
                material["width"] = 1920;
                material["height"] = 1080;
                material["crop"] = Object{{"upper_left_x", 0.0}, {"upper_left_y", 0.0},
                                          {"lower_right_x", 1.0}, {"lower_right_y", 1.0}};
                videos.push_back(std::move(material));
            }
            const std::int64_t length = static_cast<std::int64_t>(rng() % 10000000);
            segments.push_back(Object{
                {"id", id()},
                {"material_id", material_id},
                {"target_timerange", Object{{"start", start}, {"duration", length}}},
                {"source_timerange", Object{{"start", 0}, {"duration", length}}},
                {"speed", 1.0},
                {"volume", real()},
                {"visible", true},
                {"clip", Object{{"alpha", 1.0},
                                {"rotation", real()},
                                {"scale", Object{{"x", real()}, {"y", real()}}},
                                {"transform", Object{{"x", real()}, {"y", real()}}}}},
                {"extra_material_refs", Array{id(), id()}},
            });
            // Segments lie end to end, and start runs on across tracks instead of returning to
            // zero. After the loop it is therefore the sum of all lengths, far beyond 32 bits at
            // the default size.
            start += length;
            estimate += 670;  // about what one segment and its material take
        }
        tracks.push_back(Object{{"id", id()}, {"type", type}, {"attribute", 0}, {"segments", std::move(segments)}});
    }
    root["duration"] = start;
    root["materials"] = Object{{"videos", std::move(videos)}, {"texts", std::move(texts)}, {"audios", std::move(audios)}};
    root["tracks"] = std::move(tracks);
    return write(doc, WriteOptions{.key_order = KeyOrder::insertion});
}

// The parsed value is destroyed at the end of each pass, inside the timed loop, so the figure
// covers freeing the tree as well as building it.
void BM_Parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = parse(text);
        if (!v) {
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            state.SkipWithError(v.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseWriteCompact(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = parse(text);
        if (!v) {
            state.SkipWithError(v.error().c_str());
            break;
        }
        std::string out = write_compact(*v);
        benchmark::DoNotOptimize(out);
    }
    // Counts input bytes once per pass, not input plus output, so the rate can be set directly
    // against BM_Parse.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
    // Parsed once, before the loop starts the clock, so that only writing is timed.
    auto v = parse(document());
    if (!v) {
        state.SkipWithError(v.error().c_str());
        return;
    }
    for (auto _ : state) {
        std::string out = write_compact(*v);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// These lines only register the functions; they run from RunSpecifiedBenchmarks, when main has
// filled the document.
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv. It must come before the loop below, which would
    // otherwise read a --benchmark_ flag as a document path.
    benchmark::Initialize(&argc, argv);
    const char* path = std::getenv("TARVO_BENCH_JSON");
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--write-doc=")) {
            const std::string text = generate_document(20u << 20);
            std::ofstream out(std::string(arg.substr(12)), std::ios::binary);
            out << text;
            return out ? 0 : 1;
        }
        // An argument overrides the environment variable, and the last of several wins.
        path = argv[i];
    }
    // An empty path, such as a variable set to nothing, counts as none and leads to the generated
    // document.
    if (path != nullptr && *path != '\0') {
        if (auto text = tarvo::read_file(path)) {
            document() = std::move(*text);
        } else {
            std::fprintf(stderr, "cannot read %s\n", path);
            return 1;
        }
    } else {
        document() = generate_document(20u << 20);
    }
    // Goes to stderr to keep the benchmark report on stdout unmixed.
    std::fprintf(stderr, "document: %zu bytes\n", document().size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
