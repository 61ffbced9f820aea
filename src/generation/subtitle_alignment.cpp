// Short subtitles laid onto the recognised words: a fuzzy search of the
// subtitle's matching characters near where the previous one ended.

#include <algorithm>
#include <unordered_map>

#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

using detail::add_saturating;
using detail::sub_saturating;

// `first` and `last` are stream positions, both inclusive. `dropped` counts subtitle characters
// that found no partner, `skipped` counts stream characters passed over inside the match.
struct Candidate {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t dropped = 0;
    std::size_t skipped = 0;
};

// One candidate starting at stream position s; nothing when it fails.
std::optional<Candidate> try_candidate(const std::vector<CharEntry>& h, std::u32string_view c, std::size_t s,
                                       std::size_t end, std::size_t allowed_drops, std::size_t skip_budget) {
    // `i` walks the subtitle and `j` the stream, greedily and without going back. Example: "abcde"
    // against "abxde" with 1 drop and 3 skips allowed. "a" and "b" match, "x" fits neither "c" nor
    // "d", the look-ahead finds "d", so "x" is skipped and "c" dropped, then "d" and "e" match.
    // That makes 4 matched, 1 dropped, 1 skipped.
    const std::size_t m = c.size();
    std::size_t i = 0, j = s, matched = 0;
    Candidate out;
    bool started = false;
    enum class State { running, complete, ended, failed } state = State::running;

    // Ends the search as `complete` on the subtitle's last character, or as `ended` when the
    // window runs out first. In the second case `i` already points at the first character still
    // unmatched, which the count after the loop relies on. While the state stays `running`, `j` is
    // below `end`, so reading h[j] is in range.
    const auto take_match = [&] {
        if (!started) {
            out.first = j;
            started = true;
        }
        ++matched;
        out.last = j;
        ++j;
        if (i + 1 == m) {
            state = State::complete;
            return;
        }
        ++i;
        if (j >= end) state = State::ended;
    };

    while (state == State::running) {
        // The test on `i + 1` also guards the reads of c[i + 1] below.
        const bool may_drop = i + 1 < m && out.dropped < allowed_drops;
        if (h[j].ch == c[i]) {
            take_match();
            continue;
        }
        if (may_drop && h[j].ch == c[i + 1]) {
            // h[j] matches the next character on the next round.
            ++out.dropped;
            ++i;
            continue;
        }
        // A candidate has to begin at `s` itself, with the subtitle's first character or, after a
        // drop, its second. Later beginnings are the caller's other values of `s`.
        if (!started || out.skipped + 1 > skip_budget) return std::nullopt;
        // Looks for the nearest stream character that continues the subtitle; at the same position
        // the current character is preferred to dropping it. `j` and `skipped` change only when
        // the look-ahead is settled.
        for (std::size_t k = j + 1;; ++k) {
            if (k >= end) {
                out.skipped += end - j;
                state = State::ended;
                break;
            }
            if (h[k].ch == c[i]) {
                out.skipped += k - j;
                j = k;
                take_match();
                break;
            }
            if (may_drop && h[k].ch == c[i + 1]) {
                out.skipped += k - j;
                j = k;
                ++out.dropped;
                ++i;
                break;
            }
            // A match at `k` skips k - j characters, so at equality the budget is spent and going
            // one further would exceed it. The subtraction cannot wrap, because at least one skip
            // was still free on entry.
            if (k - j == skip_budget - out.skipped) return std::nullopt;
        }
    }
    // The window ended early, so the rest of the subtitle counts as dropped. With 5 characters and
    // 4 matched, `i` is 4 and 1 is added.
    if (state == State::ended) out.dropped += m - i;
    // Each subtitle character is by now either matched or dropped. For 9 characters, 7 matches and
    // 2 drops pass when 2 drops are allowed: 700 is not below 630, and the span must stay below
    // 26.
    if (out.dropped > allowed_drops || matched * 100 < m * 70 || out.last - out.first >= 2 * m + 8) {
        return std::nullopt;
    }
    return out;
}

// The word timeline prepared for the search: line numbers instead of texts,
// where each line lies in the stream, and running maxima of the word times
// so that "the first character whose word ends at or after x" is a binary
// search even when the times are not in order.
class WordIndex {
public:
    // Keeps a reference to `words`, so the vector must outlive the index and stay unchanged.
    // Positions are counted exactly as `build_char_stream` lays out the characters; the two must
    // stay in step.
    explicit WordIndex(const std::vector<AsrWord>& words) : words_(words) {
        word_line_.reserve(words.size());
        word_pos_.reserve(words.size());
        end_max_.reserve(words.size());
        start_max_.reserve(words.size());
        std::size_t pos = 0;
        std::uint32_t line = 0;
        for (std::uint32_t w = 0; w < words.size(); ++w) {
            const auto& word = words[w];
            // The words of one line come one after the other.
            if (w == 0 || word.line_id != words[w - 1].line_id) {
                const auto next_line = static_cast<std::uint32_t>(spans_.size());
                // A line id that turns up again later gets its old number back, and its span then
                // stretches over whatever lies between.
                const auto [it, added] = line_numbers_.try_emplace(word.line_id, next_line);
                if (added) spans_.push_back({pos, pos});
                line = it->second;
            }
            // Inclusive, so this counts on a word having at least one character.
            spans_[line].last = pos + word.chars.size() - 1;
            word_line_.push_back(line);
            word_pos_.push_back(pos);
            // Word ends of 100, 300, 250, 400 are stored as 100, 300, 300, 400. The row never
            // falls, and its first value at or above 260 sits at the second word, which is also
            // the first word that really ends that late.
            end_max_.push_back(w == 0 ? word.timeline_end_ms : std::max(end_max_.back(), word.timeline_end_ms));
            start_max_.push_back(w == 0 ? word.timeline_start_ms : std::max(start_max_.back(), word.timeline_start_ms));
            pos += word.chars.size();
        }
        size_ = pos;
    }

    std::size_t size() const { return size_; }
    const AsrWord& word(std::uint32_t w) const { return words_[w]; }
    std::uint32_t line_of(std::uint32_t w) const { return word_line_[w]; }

    // Line numbers of the ids that have words, sorted.
    std::vector<std::uint32_t> lines_of(const std::set<std::string>& ids) const {
        // Ids without words are passed over, so the result may be empty. The sorting is what
        // allows the binary search in `idx_range`.
        std::vector<std::uint32_t> out;
        for (const auto& id : ids) {
            if (const auto it = line_numbers_.find(id); it != line_numbers_.end()) out.push_back(it->second);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // First and last stream positions of the lines.
    StreamMatch span_of(const std::vector<std::uint32_t>& lines) const {
        // Needs at least one line; the caller checks that. The span also takes in words of other
        // lines that lie between the given ones.
        StreamMatch out{spans_[lines.front()].first, spans_[lines.front()].last};
        for (const auto line : lines) {
            out.first = std::min(out.first, spans_[line].first);
            out.last = std::max(out.last, spans_[line].last);
        }
        return out;
    }

    // The first and last positions of the words numbered from..to (inclusive)
    // that lie in one of the lines (any line when `lines` is empty).
    std::optional<StreamMatch> idx_range(std::int64_t from, std::int64_t to,
                                         const std::vector<std::uint32_t>* lines) {
        // A null `lines` lets words of all lines through, while an empty list lets none through.
        if (by_idx_.empty()) index_word_numbers();
        // Word 0 is the smallest second member, so the search lands on the first entry whose
        // number is `from` or more, repeated numbers included.
        auto it = std::lower_bound(by_idx_.begin(), by_idx_.end(), std::pair<std::int64_t, std::uint32_t>{from, 0});
        std::optional<StreamMatch> out;
        for (; it != by_idx_.end() && it->first <= to; ++it) {
            const auto w = it->second;
            if (lines != nullptr && !std::binary_search(lines->begin(), lines->end(), word_line_[w])) continue;
            const std::size_t first = word_pos_[w];
            const std::size_t last = first + words_[w].chars.size() - 1;
            if (!out) {
                out = StreamMatch{first, last};
            } else {
                // Entries come in order of word number, which need not be stream order, so both
                // ends are widened.
                out->first = std::min(out->first, first);
                out->last = std::max(out->last, last);
            }
        }
        return out;
    }

    // The first position whose word ends at or after `ms` (size() when none).
    std::size_t first_ending_at_or_after(std::int64_t ms) const {
        const auto it = std::lower_bound(end_max_.begin(), end_max_.end(), ms);
        return it == end_max_.end() ? size_ : word_pos_[static_cast<std::size_t>(it - end_max_.begin())];
    }

    // The first position whose word starts after `ms` (size() when none).
    std::size_t first_starting_after(std::int64_t ms) const {
        // Used as the exclusive end of a window: each word before this position starts at or
        // before `ms`.
        const auto it = std::upper_bound(start_max_.begin(), start_max_.end(), ms);
        return it == start_max_.end() ? size_ : word_pos_[static_cast<std::size_t>(it - start_max_.begin())];
    }

private:
    // Built on the first subtitle that names its words: most name none.
    void index_word_numbers() {
        by_idx_.reserve(words_.size());
        for (std::uint32_t w = 0; w < words_.size(); ++w) by_idx_.push_back({words_[w].idx, w});
        // Sorting pairs puts equal word numbers in stream order. Numbers that already rise skip
        // the sort.
        if (!std::is_sorted(by_idx_.begin(), by_idx_.end())) std::sort(by_idx_.begin(), by_idx_.end());
    }

    const std::vector<AsrWord>& words_;
    std::unordered_map<std::string, std::uint32_t> line_numbers_;
    std::vector<StreamMatch> spans_;
    std::vector<std::uint32_t> word_line_;
    std::vector<std::size_t> word_pos_;
    std::vector<std::int64_t> end_max_;
    std::vector<std::int64_t> start_max_;
    std::vector<std::pair<std::int64_t, std::uint32_t>> by_idx_;
    std::size_t size_ = 0;
};

void write_alignment(json::Object& subtitle, const std::vector<CharEntry>& stream, const WordIndex& index,
                     StreamMatch match) {
    const auto& first = stream[match.first];
    const auto& last = stream[match.last];
    const AsrWord& first_word = index.word(first.word);
    const AsrWord& last_word = index.word(last.word);
    const std::int64_t start = first_word.timeline_start_ms;
    // A subtitle lasts at least 80 ms: a start of 1000 and a word end of 1050 give 1080.
    const std::int64_t end = std::max(last_word.timeline_end_ms, add_saturating(start, 80));

    // Covered characters per line, in order of first occurrence.
    std::vector<std::pair<std::uint32_t, std::size_t>> counts;
    for (std::size_t pos = match.first; pos <= match.last; ++pos) {
        const auto line = index.line_of(stream[pos].word);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == line; });
        if (it == counts.end()) {
            counts.push_back({line, 1});
        } else {
            ++it->second;
        }
    }
    // The first line of the highest count names the subtitle's line.
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        // The strict comparison keeps the earlier line on a tie.
        if (it->second > best->second) best = it;
    }
    std::uint32_t best_word = first.word;
    json::Array line_ids;
    for (const auto& [line, count] : counts) {
        // Finds the first covered word of each line, to turn the line number back into its id. For
        // the winning line that word is kept for `source_line_id`.
        for (std::size_t pos = match.first; pos <= match.last; ++pos) {
            if (index.line_of(stream[pos].word) == line) {
                line_ids.emplace_back(index.word(stream[pos].word).line_id);
                if (line == best->first) best_word = stream[pos].word;
                break;
            }
        }
    }

    subtitle.insert_or_assign("start_ms", start);
    subtitle.insert_or_assign("end_ms", end);
    subtitle.insert_or_assign("speech_start_ms", start);
    subtitle.insert_or_assign("speech_end_ms", end);
    // The end is normally 80 ms or more past the start; the floor of 1 counts only where the
    // addition above stopped at the integer limit.
    subtitle.insert_or_assign("duration_ms", std::max<std::int64_t>(sub_saturating(end, start), 1));
    subtitle.insert_or_assign("source_start_ms", first_word.source_start_ms);
    subtitle.insert_or_assign("source_end_ms", last_word.source_end_ms);
    subtitle.insert_or_assign("source_word_start_idx", first_word.idx);
    subtitle.insert_or_assign("source_word_end_idx", last_word.idx);
    subtitle.insert_or_assign("source_line_id", index.word(best_word).line_id);
    // The two offsets are written only when both ends lie in the same line. The end offset is
    // exclusive, hence the 1.
    if (first_word.line_id == last_word.line_id) {
        subtitle.insert_or_assign("source_text_start", static_cast<std::int64_t>(first.offset));
        subtitle.insert_or_assign("source_text_end", static_cast<std::int64_t>(last.offset) + 1);
    }
    subtitle.insert_or_assign("source_line_ids", std::move(line_ids));
    subtitle.insert_or_assign("timing_source", "asr_word_timeline");
}

}  // namespace

// Gives one entry per character, in word order, each knowing its word and its offset. That lets a
// match on bare characters be traced back to times and lines.
std::vector<CharEntry> build_char_stream(const std::vector<AsrWord>& words) {
    std::vector<CharEntry> stream;
    std::size_t total = 0;
    for (const auto& word : words) total += word.chars.size();
    stream.reserve(total);
    for (std::uint32_t w = 0; w < words.size(); ++w) {
        const auto& word = words[w];
        for (std::size_t k = 0; k < word.chars.size(); ++k) {
            stream.push_back(CharEntry{w, static_cast<std::uint32_t>(word.char_offset + k), word.chars[k]});
        }
    }
    return stream;
}

// Searches the window from `lo` up to but not including `hi`. An empty subtitle, an empty window
// or a `lo` past the stream finds nothing.
std::optional<StreamMatch> find_subtitle_in_char_stream(const std::vector<CharEntry>& stream, std::u32string_view chars,
                                                        std::size_t lo, std::size_t hi) {
    const std::size_t m = chars.size();
    if (m == 0 || lo >= stream.size() || hi <= lo) return std::nullopt;
    const std::size_t end = std::min(hi, stream.size());
    // Short subtitles must match in full: up to 4 characters allow no drop, 5 to 8 allow one, 9 or
    // more allow two. The skip budget grows too: 3 for 3 characters, 4 for 6.
    const std::size_t allowed_drops = m < 5 ? 0 : (m < 9 ? 1 : 2);
    const std::size_t skip_budget = m / 3 + 2;
    std::optional<Candidate> best;
    for (std::size_t s = lo; s < end; ++s) {
        const auto candidate = try_candidate(stream, chars, s, end, allowed_drops, skip_budget);
        if (!candidate) continue;
        if (best) {
            // Lower is better, and a dropped character weighs as much as three skipped ones: one
            // drop and one skip make 4 and lose to three skips. On a tie the shorter span wins,
            // and on equal spans the earlier one stays.
            const std::size_t score = 3 * candidate->dropped + candidate->skipped;
            const std::size_t best_score = 3 * best->dropped + best->skipped;
            if (score > best_score) continue;
            if (score == best_score && candidate->last - candidate->first >= best->last - best->first) continue;
        }
        best = candidate;
    }
    if (!best) return std::nullopt;
    return StreamMatch{best->first, best->last};
}

// Tries up to three ways per subtitle, from the most exact to the loosest: the word numbers it
// names, its parent lines, then a window by time or from the cursor. `cursor` carries the place
// after the previous match from one subtitle to the next, so the order of `subtitles` matters.
json::Array align_subtitles_to_words(const json::Array& subtitles, const std::vector<AsrWord>& words,
                                     json::Array* dropped) {
    const auto stream = build_char_stream(words);
    // Without words there is nothing to lay onto; the input comes back as it is and `dropped` is
    // not touched.
    if (stream.empty()) return subtitles;
    WordIndex index(words);
    const std::size_t n = stream.size();
    std::size_t cursor = 0;
    std::size_t aligned = 0;
    json::Array out;
    json::Array left_out;
    out.reserve(subtitles.size());
    for (std::size_t position = 0; position < subtitles.size(); ++position) {
        const auto& subtitle = subtitles[position];
        const auto chars = matching_chars(subtitle_text_of(subtitle));
        const auto start = detail::as_rounded_int(detail::member(subtitle, "start_ms"));
        const auto end = detail::as_rounded_int(detail::member(subtitle, "end_ms"));
        const auto duration = detail::as_rounded_int(detail::member(subtitle, "duration_ms"));
        std::optional<MsRange> range;
        if (start && (end || duration)) {
            // `end_ms` wins over `duration_ms`. An empty or reversed range counts as none.
            const std::int64_t stop = end ? *end : add_saturating(*start, *duration);
            if (*start < stop) range = MsRange{*start, stop};
        }
        const auto parents = parent_line_ids_of(subtitle);
        const auto parent_lines = index.lines_of(parents);

        std::optional<StreamMatch> match;
        const auto word_from = detail::as_rounded_int(detail::member(subtitle, "source_word_start_idx"));
        const auto word_to = detail::as_rounded_int(detail::member(subtitle, "source_word_end_idx"));
        if (word_from && word_to && *word_to >= *word_from) {
            // When parents are named, words of other lines are left out; if none of the parents
            // has words, this finds nothing.
            match = index.idx_range(*word_from, *word_to, parents.empty() ? nullptr : &parent_lines);
        }
        if (!match && !parent_lines.empty()) {
            const auto span = index.span_of(parent_lines);
            // Stepping back 2 lets neighbouring subtitles overlap slightly, and the test on
            // `cursor` prevents an unsigned wrap. With the cursor at 10 and the line starting at
            // 15 the search begins at 15. A cursor beyond the line makes the window empty, and the
            // search below takes over.
            const std::size_t lo = std::max(cursor >= 2 ? cursor - 2 : 0, span.first);
            match = find_subtitle_in_char_stream(stream, chars, lo, span.last + 1);
        }
        if (!match) {
            if (range) {
                const std::int64_t span = sub_saturating(range->end, range->start);
                // The margin is the subtitle's own length held between 1500 and 4000 ms. A range
                // of 10000 to 11000 gets 1500 and so looks at words from 8500 to 12500.
                const std::int64_t margin = std::clamp<std::int64_t>(span, 1500, 4000);
                const std::size_t a = index.first_ending_at_or_after(sub_saturating(range->start, margin));
                const std::size_t b = std::max(index.first_starting_after(add_saturating(range->end, margin)), a);
                // Starts no more than 8 characters before the cursor, even if the time window
                // opens earlier, so matched speech is not searched again far back.
                const std::size_t lo = std::min(std::max(cursor >= 8 ? cursor - 8 : 0, a), n);
                match = find_subtitle_in_char_stream(stream, chars, lo, b);
            } else {
                // Without a time range the search runs from the cursor to the end of the stream.
                match = find_subtitle_in_char_stream(stream, chars, cursor, n);
            }
        }
        if (match) {
            if (const auto* source = subtitle.if_object()) {
                // Room for the written keys from the start: one allocation per subtitle.
                json::Object placed(source->size() + 14);
                for (const auto& member : *source) placed.emplace(member.key(), member.value());
                write_alignment(placed, stream, index, *match);
                out.emplace_back(std::move(placed));
            } else {
                // An element that is not an object has nowhere to put the times and is kept as it
                // is, but its match still moves the cursor.
                out.push_back(subtitle);
            }
            // This can also move the cursor back, since a match by word numbers is not bound to
            // it.
            cursor = match->last + 1;
            ++aligned;
            continue;
        }
        // After a miss the time range still moves the cursor on, never back, so the next subtitle
        // does not start its search in this one's speech.
        if (range) cursor = std::max(cursor, index.first_ending_at_or_after(range->end));
        // An unmatched subtitle stays unless it names parent lines and none of them has words.
        if (parents.empty() || !parent_lines.empty()) {
            out.push_back(subtitle);
        } else {
            left_out.emplace_back(dropped_line(timeline_line_id(subtitle, position), subtitle_text_of(subtitle),
                                               "所属字幕行没有识别出的字词"));
        }
    }
    // If nothing matched at all, the whole input is returned, including subtitles set aside above,
    // and none is reported as dropped.
    if (aligned == 0) return subtitles;
    if (dropped != nullptr) {
        for (auto& line : left_out) dropped->emplace_back(std::move(line));
    }
    return out;
}

json::Array build_voiceover_line_timeline(const json::Array& subtitles, const json::Value& line_timeline,
                                          const std::filesystem::path& task_dir, std::optional<double> media_seconds,
                                          json::Array* dropped) {
    // The word list is a temporary that lives until the call returns, which is long enough for the
    // index that refers to it.
    return align_subtitles_to_words(subtitles, read_asr_word_timeline(task_dir, line_timeline, media_seconds),
                                    dropped);
}

}  // namespace tarvo::generation
