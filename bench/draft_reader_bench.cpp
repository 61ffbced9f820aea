// Parse plus the full reader pass over a large draft: slots, music, preset
// features, text segments, the material index, track records, subtitle
// tracks, animations and the material references of every used material.
//
//   draft_reader_bench [DRAFT.json] [--benchmark_...]   measure on DRAFT.json,
//                                                       or on a generated
//                                                       draft of 5,000 segments
//   draft_reader_bench --write-doc=PATH                 write the generated draft

#include <benchmark/benchmark.h>

#include "app/fs.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "draft/draft_model.h"
#include "draft/material_index.h"
#include "draft/preset_features.h"
#include "draft/readers.h"
#include "draft/segment_helpers.h"
#include "draft/slots.h"
#include "draft/style_pairing.h"
#include "draft/text_segments.h"
#include "draft/walkers.h"
#include "support/draft_fixtures.h"

namespace {

using namespace tarvo;
using namespace tarvo::draft;

// Holds the one draft text that all benchmarks share. main must fill it before
// RunSpecifiedBenchmarks, since the benchmark functions take no input of their own and would
// otherwise parse an empty string.
std::string& document() {
    static std::string text;
    return text;
}

// Everything a template or preset analysis reads of a draft; returns a count
// so that nothing is optimised away.
std::size_t read_everything(const Value& draft) {
    std::size_t total = 0;
    std::vector<Value> text_slots, media_slots, audio, music;
    collect_draft_slots(draft, text_slots, media_slots, "root");
    list_draft_audio_materials(draft, audio, "root", 0);
    find_draft_music(draft, music, "root", 0);
    std::vector<std::string> texts, fonts;
    std::vector<std::uint64_t> ends;
    PresetDraftFeatures features;
    collect_preset_draft_features(draft, texts, ends, fonts, features);
    std::vector<VideoTemplateTextSegment> segments;
    collect_text_segments(draft, "root", segments);
    // Text segments of nested drafts are collected by a call for each, one level down from here,
    // under a path that carries the position: the first is "root.drafts[0]".
    const std::span<const Value> nested = DraftDocument(draft).nested_drafts();
    for (std::size_t i = 0; i < nested.size(); ++i) {
        if (const Value* inner = NestedDraft(&nested[i]).draft()) {
            collect_text_segments(*inner, "root.drafts[" + std::to_string(i) + "]", segments);
        }
    }
    // Index and references are built once for the whole draft and then shared by the lookups of
    // every track and segment below, so their building counts once per pass.
    const DraftMaterialIndex index = DraftMaterialIndex::build(member(draft, "materials"));
    const SegmentRefsByMaterial refs(draft);
    const Array records = build_track_records(draft, index);
    for (const Value& track : DraftDocument(draft).tracks()) {
        total += find_material_segments(track, index);
        for (const Value& segment : DraftTrack(&track).segments()) {
            total += material_animation_entries(member(segment, "extra_material_refs"), index).size();
            total += collect_material_references(refs, DraftSegment(&segment).material_id(), index).size();
        }
    }
    return total + text_slots.size() + media_slots.size() + audio.size() + music.size() + texts.size() +
           segments.size() + records.size();
}

// The parsed draft lives inside the loop body, so each iteration also pays for freeing it.
void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        auto draft = json::parse(document());
        if (!draft) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError(draft.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(draft);
    }
    // Iterations times text size lets the library report bytes per second; with 10 iterations over
    // 20 MB it divides 200 MB by the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_ParseAndRead(benchmark::State& state) {
    for (auto _ : state) {
        auto draft = json::parse(document());
        if (!draft) {
            state.SkipWithError(draft.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(read_everything(*draft));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// Parses once before the timed loop, so only the reader pass is measured, on a tree that stays in
// memory. No bytes are reported, as no text is read in the loop.
void BM_Read(benchmark::State& state) {
    auto draft = json::parse(document());
    if (!draft) {
        state.SkipWithError(draft.error().c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(read_everything(*draft));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must run before the loop below: it takes the library's own flags out of argv, and one left
    // there would be taken for a draft path.
    benchmark::Initialize(&argc, argv);
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--write-doc=")) {
            // The prefix is 12 characters long, so "--write-doc=a.json" leaves "a.json". This mode
            // ends the program without running a benchmark.
            std::ofstream out(std::string(arg.substr(12)), std::ios::binary);
            out << tarvo::testing::make_large_draft_text(5000);
            return out ? 0 : 1;
        }
        // With several paths the last one wins.
        path = argv[i];
    }
    if (path != nullptr) {
        if (auto text = tarvo::read_file(path)) {
            document() = std::move(*text);
        } else {
            std::fprintf(stderr, "cannot read %s\n", path);
            return 1;
        }
    } else {
        document() = tarvo::testing::make_large_draft_text(5000);
    }
    // Goes to stderr to keep the benchmark report on stdout unmixed.
    std::fprintf(stderr, "draft: %zu bytes\n", document().size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
