// Subtitle alignment to recognised words at 1x, 4x and 16x of 10,000
// subtitles against 200,000 words, beside a floor measured in the same run:
// the work no alignment can skip (the character stream, each subtitle's
// matching characters, a copy of every subtitle). Prints both medians, their
// ratio and the growth from one scale to the next (4.0 is linear).
//
//   timing_alignment_bench [--scales=1,4,16]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/text.h"
#include "generation/timing.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// Scales multiply this, so 16x means 160,000 subtitles against 3,200,000 words.
constexpr std::size_t kBaseSubtitles = 10'000;
constexpr std::size_t kWordsPerSubtitle = 20;  // 200,000 words at 1x
// Two subtitles share one line id, so a line holds 40 words and the id alone does not tell which
// of them a subtitle is.
constexpr std::size_t kSubtitlesPerLine = 2;
constexpr std::int64_t kWordMs = 250;

// A small deterministic generator, so every run sees the same material.
struct Lcg {
    // Each make_material call starts a new generator from this seed, so a larger scale begins with
    // the same words as a smaller one.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a generator modulo a power of two repeat after short periods, so only
        // the upper 31 bits are handed out; the callers' % 2 and % 2000 depend on that.
        return static_cast<std::uint32_t>(state >> 33);
    }
};

// Input of one scale: the heard words, and the subtitles as JSON objects carrying the text that
// was really said. Both timed passes take it as const, so every round sees the same data.
struct Material {
    std::vector<generation::AsrWord> words;
    json::Array subtitles;
};

// Lines of 40 words of one or two ideographs; every 25th word was misheard
// (one ideograph differs; never a subtitle's last word, which no search may
// drop); the subtitles' own times are
// 300 ms late, as after a cut.
Material make_material(std::size_t subtitle_count) {
    Material m;
    Lcg rng;
    const std::size_t word_count = subtitle_count * kWordsPerSubtitle;
    m.words.reserve(word_count);
    m.subtitles.reserve(subtitle_count);
    std::string text;
    std::size_t offset = 0;
    for (std::size_t w = 0; w < word_count; ++w) {
        const std::size_t line = w / (kWordsPerSubtitle * kSubtitlesPerLine);
        // char_offset counts characters within a line, not within the whole recording, so it
        // restarts at words 0, 40, 80 and so on.
        if (w % (kWordsPerSubtitle * kSubtitlesPerLine) == 0) offset = 0;
        char id[32];
        std::snprintf(id, sizeof id, "line_%06zu", line + 1);
        std::u32string heard;
        std::string said;
        const std::size_t length = 1 + rng.next() % 2;
        for (std::size_t k = 0; k < length; ++k) {
            const char32_t c = 0x4E00 + rng.next() % 2000;
            append_utf8(said, c);
            // Only the heard copy is altered; said keeps the right character for the subtitle.
            // Word 12 is the first misheard one. A subtitle's last word has w % 20 == 19, hence w
            // % 5 == 4, while a misheard word has w % 5 == 2, so the two never meet.
            heard.push_back(w % 25 == 12 && k == 0 ? c + 1 : c);
        }
        const auto start = static_cast<std::int64_t>(w) * kWordMs;
        // Words follow each other without gaps, and timeline and source times are equal, so the
        // material itself contains no cut.
        m.words.push_back(generation::AsrWord{.line_id = id, .idx = static_cast<std::int64_t>(w), .char_offset = offset,
                                              .chars = heard, .timeline_start_ms = start,
                                              .timeline_end_ms = start + kWordMs, .source_start_ms = start,
                                              .source_end_ms = start + kWordMs});
        offset += heard.size();
        text += said;
        // Closes a subtitle after words 19, 39, 59 and so on. As 40 is a multiple of 20, no
        // subtitle crosses a line, and id is still the line of all its words. For w = 39, first is
        // 20 * 250 = 5000, giving 5300 to 10300 ms.
        if (w % kWordsPerSubtitle == kWordsPerSubtitle - 1) {
            const auto first = static_cast<std::int64_t>(w + 1 - kWordsPerSubtitle) * kWordMs;
            m.subtitles.push_back(json::Object{{"text", text}, {"source_line_id", id}, {"start_ms", first + 300},
                                               {"end_ms", first + 300 + kWordMs * kWordsPerSubtitle},
                                               {"style", "bench"}});
            text.clear();
        }
    }
    return m;
}

// Times every round, the first included, and returns the median in seconds. rounds must be at
// least 1, since an empty list has no middle element; main sees to that.
template <class F>
double median_seconds(F&& run, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    // An even count has two middle values, which are averaged: with 4 rounds, times[1] and
    // times[2].
    return times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

// Collects the floor's results and decides the exit code, so the compiler cannot drop the work as
// unused.
std::size_t g_sink = 0;

void floor_pass(const Material& m) {
    const auto stream = generation::build_char_stream(m.words);
    json::Array copy;
    copy.reserve(m.subtitles.size());
    std::size_t chars = 0;
    for (const auto& subtitle : m.subtitles) {
        chars += generation::matching_chars(generation::subtitle_text_of(subtitle)).size();
        copy.push_back(subtitle);
    }
    g_sink += stream.size() + chars + copy.size();
}

// Counts the subtitles whose times were taken from the words. A missing or non-string
// timing_source counts as not aligned.
std::size_t aligned_count(const json::Array& out) {
    std::size_t n = 0;
    for (const auto& s : out) {
        const auto* source = s.as_object().if_contains("timing_source");
        if (source != nullptr && source->is_string() && source->get_string() == "asr_word_timeline") ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> scales{1, 4, 16};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--scales=", 9) == 0) {
            // The option replaces the default scales instead of adding to them. An empty list runs
            // no scale, leaves g_sink at 0 and so ends with exit code 1.
            scales.clear();
            for (const char* p = argv[i] + 9; *p != '\0';) {
                char* end = nullptr;
                scales.push_back(std::strtoul(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    const char* runs_text = std::getenv("BENCH_RUNS");
    // Unset, zero, negative or non-numeric text falls back to 5, which keeps the median's list
    // from being empty.
    const int rounds = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;

    double previous = 0;
    std::size_t previous_scale = 0;
    for (const std::size_t scale : scales) {
        const Material m = make_material(kBaseSubtitles * scale);
        std::size_t aligned = 0;
        // Counting the aligned subtitles falls inside the timed part; aligned keeps the count of
        // the last round.
        const double ours = median_seconds(
            [&] { aligned = aligned_count(generation::align_subtitles_to_words(m.subtitles, m.words)); }, rounds);
        const double floor = median_seconds([&] { floor_pass(m); }, rounds);
        // A single unaligned subtitle ends the run before its figures are printed, so a quick but
        // incomplete alignment yields no timing.
        if (aligned != m.subtitles.size()) {
            std::fprintf(stderr, "alignment %zux: only %zu of %zu subtitles aligned\n", scale, aligned,
                         m.subtitles.size());
            return 1;
        }
        std::printf("align %3zux %7zu subtitles %8zu words  ours %8.3f s  floor %8.3f s  ratio ours/floor %5.2f",
                    scale, m.subtitles.size(), m.words.size(), ours, floor, ours / floor);
        if (previous > 0) {
            std::printf("  growth %zux->%zux %5.2f (linear %.1f)", previous_scale, scale, ours / previous,
                        static_cast<double>(scale) / static_cast<double>(previous_scale));
        }
        std::printf("  (median of %d)\n", rounds);
        std::fflush(stdout);
        previous = ours;
        previous_scale = scale;
    }
    return g_sink == 0 ? 1 : 0;
}
