/*
 * Turns a review's normalized lines and deletions into kept lines, lays those against the clips of
 * the cut video, and derives revision strings from the result. Data goes one way: build_kept_lines
 * feeds build_final_copy, whose `lines` meet the final timeline's `clips` in
 * build_line_timeline_with_text, and the entries or their text go on to the revision functions.
 * Long input is split into runs that read the shared input and write to outputs of their own, so
 * no lock is needed. Line order, clip order and the order in which hashed members are written all
 * affect the result.
 */
#include "workbench/final_copy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <vector>

#include "app/text.h"
#include "workbench/lines.h"
#include "workbench/registry.h"

namespace tarvo::workbench {

namespace {

// A word with no `idx`, or with one that is no integer, reads as -1. Such a word stays in the line
// unless the deleted set itself holds -1.
std::int64_t word_index(const json::Value& word) {
    const auto* idx = json::member(word, "idx");
    return idx != nullptr ? integer_index(*idx).value_or(-1) : -1;
}

// Case is ignored, so "LITERAL" counts too; a missing or non-string authority is not literal.
bool is_literal(const json::Value* authority) {
    return authority != nullptr && authority->is_string() && ascii_iequals(std::string_view(authority->as_string()), "literal");
}

// The members of a kept line, a line timeline entry and one of its
// segments: made at their size, not grown member by member (a long talk
// makes tens of thousands of them).
constexpr std::size_t kKeptLineMembers = 10;
constexpr std::size_t kEntryMembers = 16;
// These counts follow the members set below; when a member is added there, raise the count with
// it.
constexpr std::size_t kSegmentMembers = 7;

// min/max where a NaN side never wins.
double max_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double min_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// Gives back a copy, since the source object is const and keeps its own member. A member present
// as null is copied as null; the fallback stands in for a missing one.
json::Value copy_or(const json::Value& object, std::string_view key, json::Value fallback) {
    const auto* v = json::member(object, key);
    return v != nullptr ? *v : fallback;
}

// `each(i, run)` for i in [0, n), in runs side by side for a long talk
// (side_by_side_runs), each run with what it made: every line is made on its
// own.
template <class Run, class Each>
std::vector<Run> runs_side_by_side(std::size_t n, Each each) {
    // At least one run even for n = 0, so parts[0] exists for in_order_side_by_side and run 0
    // simply does nothing.
    const std::size_t runs = side_by_side_runs(n);
    // Sized before a thread starts and not resized after, so the reference each run holds to its
    // own part stays good.
    std::vector<Run> parts(runs);
    auto run = [&](std::size_t r) {
        // Integer bounds that meet without gap or overlap: for n = 2503 and 4 runs they are 0,
        // 625, 1251, 1877, 2503.
        for (std::size_t i = n * r / runs; i < n * (r + 1) / runs; ++i) each(i, parts[r]);
    };
    // Declared after `parts` and `run`: if run(0) throws, these futures are destroyed first, and
    // their destructors wait for the threads that still use both.
    std::vector<std::future<void>> others;
    for (std::size_t r = 1; r < runs; ++r) others.push_back(std::async(std::launch::async, run, r));
    run(0);
    // get() waits for the run and throws on here what `each` threw there.
    for (auto& other : others) other.get();
    return parts;
}

// The same with the runs' outputs put together in order.
template <class T, class Each>
std::vector<T> in_order_side_by_side(std::size_t n, Each each) {
    std::vector<std::vector<T>> parts = runs_side_by_side<std::vector<T>>(n, each);
    // The first part is taken over whole; for a short talk it is the only one, and no item is
    // moved singly.
    std::vector<T> out = std::move(parts[0]);
    for (std::size_t r = 1; r < parts.size(); ++r) {
        for (auto& item : parts[r]) out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

// Makes one object for each line that survives, in review order. A line drops out when its id is
// deleted, when its time span is empty or when its text is blank. The lambda runs on several
// threads at once, so it must only read the captured arguments and write to its own `out`.
std::vector<json::Object> build_kept_lines(const std::vector<NormalizedLine>& lines,
                                           const std::unordered_set<std::string>& deleted_line_ids,
                                           const std::set<std::int64_t>& deleted_words,
                                           const json::Object& overrides) {
    return in_order_side_by_side<json::Object>(lines.size(), [&](std::size_t i, std::vector<json::Object>& out) {
        const NormalizedLine& nl = lines[i];
        const std::string id = review_line_id(nl.line, nl.position);
        if (deleted_line_ids.contains(id)) return;
        const auto* words = json::member(nl.line, "words");
        const bool has_words = words != nullptr && words->is_array() && !words->as_array().empty();
        json::Array kept;
        bool changed = false;
        if (has_words) {
            for (const auto& word : words->as_array()) {
                const std::int64_t idx = word_index(word);
                // A deleted word is skipped before its override is looked at, so an override for
                // it leaves no trace in the line.
                if (deleted_words.contains(idx)) {
                    changed = true;
                    continue;
                }
                if (overrides.contains(std::to_string(idx))) changed = true;
                kept.push_back(word);
            }
        }
        const auto* own_text_value = json::member(nl.line, "text");
        const std::string own_text =
            own_text_value != nullptr && own_text_value->is_string() ? std::string(own_text_value->as_string()) : "";
        // Made even for a line that keeps its own text, because the result also goes out as
        // `text_from_words`.
        const std::string from_words = words_text(kept, overrides, own_text);
        double start = 0;
        double end = 0;
        std::string text;
        std::string authority;
        // Literal text holds only for a line without words. Once a line has words, its text and
        // times come from the kept ones, whatever the authority says.
        if (is_literal(json::member(nl.line, "text_authority")) && !has_words && !changed) {
            start = nl.start(false);
            end = nl.end(false);
            text = own_text;
            authority = "literal";
        } else {
            // Deleting words at either end tightens the span: with words at 2-2.5, 2.5-3 and 3-4,
            // dropping the first gives 2.5-4. Dropping the middle one leaves 2-4, the hole still
            // inside.
            start = kept.empty() ? nl.start(false) : seconds_member(kept.front(), "start");
            end = kept.empty() ? nl.end(false) : seconds_member(kept.back(), "end");
            text = has_words ? from_words : own_text;
            authority = "words";
        }
        // Written as a negated `<` so that a NaN time drops the line as well as an empty or
        // backward span. The trim is for the test alone; the kept text retains its outer blanks.
        if (!(start < end) || trim_unicode(text).empty()) return;
        json::Array indices;
        for (const auto& word : kept) {
            if (const auto* idx = json::member(word, "idx")) {
                // A word without an integer `idx` stays in `words` but adds nothing here, so the
                // two arrays can differ in length.
                if (auto i = integer_index(*idx)) indices.push_back(*i);
            }
        }
        json::Object line_overrides;
        for (auto& [key, value] : line_word_text_overrides(kept, overrides)) line_overrides[key] = value;
        json::Object k(kKeptLineMembers);
        k["line_id"] = id;
        // Counts from 1 in the review, not among the kept lines, so dropped lines leave gaps in
        // the numbers.
        k["line_no"] = static_cast<std::int64_t>(nl.position + 1);
        k["source_end"] = end;
        k["source_start"] = start;
        k["text"] = text;
        k["text_authority"] = authority;
        k["text_from_words"] = from_words;
        k["word_indices"] = std::move(indices);
        k["word_text_overrides"] = std::move(line_overrides);
        k["words"] = std::move(kept);
        out.push_back(std::move(k));
    });
}

// Takes the lines by value and moves them into the copy. The joined text has one line break
// between two neighbours, also where a line has no string `text`, so its parts still match the
// lines by position.
json::Object build_final_copy(std::vector<json::Object> kept_lines) {
    std::string text;
    json::Array lines;
    for (std::size_t i = 0; i < kept_lines.size(); ++i) {
        if (i > 0) text += "\n";
        // The text must be read before the line is moved away below.
        if (const auto* t = kept_lines[i].if_contains("text"); t != nullptr && t->is_string()) text += t->as_string();
        lines.push_back(std::move(kept_lines[i]));
    }
    json::Object copy;
    // Must come before the next statement, which empties `lines`.
    copy["line_count"] = static_cast<std::int64_t>(lines.size());
    copy["lines"] = std::move(lines);
    copy["source"] = "review_state+cut_plan";
    copy["text"] = text;
    copy["version"] = 1;
    return copy;
}

namespace {

// A clip of the final timeline, its times read once: every line is laid
// against every clip.
struct ClipTimes {
    // Source start, source end, speed and target start. They are filled and unpacked by position,
    // so a change of order here must be made in clip_times_of and line_timeline_entry too.
    double cs, ce, speed, ts;
};

std::vector<ClipTimes> clip_times_of(const json::Object& final_timeline) {
    std::vector<ClipTimes> out;
    const auto* clips = final_timeline.if_contains("clips");
    if (clips == nullptr || !clips->is_array()) return out;
    for (const auto& clip : clips->as_array()) {
        // The floor of 0.1 keeps the later division by speed finite: a missing, zero, negative or
        // NaN speed becomes 0.1.
        out.push_back({seconds_member(clip, "source_start"), seconds_member(clip, "source_end"),
                       max_of(seconds_member(clip, "speed"), 0.1), seconds_member(clip, "target_start")});
    }
    return out;
}

// The entry of the final copy's line `k` (from 1), where it is talked in
// the final timeline; none for a line wholly cut.
std::optional<json::Object> line_timeline_entry(const json::Value& line, std::int64_t k,
                                                const std::vector<ClipTimes>& clip_times) {
    const double ls = seconds_member(line, "source_start");
    const double le = seconds_member(line, "source_end");
    json::Array segments;
    for (const auto& [cs, ce, speed, ts] : clip_times) {
        // The overlap of line and clip in source seconds. Where they merely touch, os equals oe
        // and the clip gives no segment.
        const double os = max_of(ls, cs);
        const double oe = min_of(le, ce);
        if (!(os < oe)) continue;
        json::Object seg(kSegmentMembers);
        // The offset into the clip shrinks by its speed: with a clip from 700 placed at 500 with
        // speed 1.5, a line starting at 760 lands at 500 + 60 / 1.5 = 540.
        const double target_start = ts + (os - cs) / speed;
        seg["duration"] = (oe - os) / speed;
        seg["source_duration"] = oe - os;
        seg["source_end"] = oe;
        seg["source_start"] = os;
        seg["speed"] = speed;
        seg["target_end"] = target_start + (oe - os) / speed;
        seg["target_start"] = target_start;
        segments.push_back(std::move(seg));
    }
    if (segments.empty()) return std::nullopt;
    // First and last in clip order, not by smallest and largest time, so the clips must stand in
    // target order for the entry's span to be right.
    const double target_start = seconds_member(segments.front(), "target_start");
    const double target_end = seconds_member(segments.back(), "target_end");
    json::Object entry(kEntryMembers);
    // The whole stretch from first to last segment; a target gap between two segments counts in
    // it, so it can exceed the sum of the segment durations.
    entry["duration"] = target_end - target_start;
    entry["end"] = target_end;
    // `index` is the place in the final copy, while `line_no` further down is the place in the
    // review; they part as soon as an earlier line was dropped.
    entry["index"] = k;
    const auto* id = json::member(line, "line_id");
    entry["line_id"] = id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
    const auto* no = json::member(line, "line_no");
    entry["line_no"] = no != nullptr ? integer_index(*no).value_or(k) : k;
    // The line's full source span, also where parts of it were cut; the talked parts stand in
    // `talking_segments`.
    entry["source_end"] = le;
    entry["source_start"] = ls;
    entry["start"] = target_start;
    entry["talking_segments"] = std::move(segments);
    entry["target_end"] = target_end;
    entry["target_start"] = target_start;
    const auto* text = json::member(line, "text");
    entry["text"] = text != nullptr && text->is_string() ? std::string(text->as_string()) : std::string();
    entry["text_source_end"] = le;
    entry["text_source_start"] = ls;
    entry["word_indices"] = copy_or(line, "word_indices", json::Array{});
    entry["words"] = copy_or(line, "words", json::Array{});
    return entry;
}

// The pointer goes into `final_copy` and is good only while that object lives unchanged. Null
// means no `lines` array, which the caller treats as no lines.
const json::Array* final_copy_lines(const json::Object& final_copy) {
    const auto* lines = final_copy.if_contains("lines");
    return lines != nullptr && lines->is_array() ? &lines->as_array() : nullptr;
}

}  // namespace

json::Array build_line_timeline(const json::Object& final_copy, const json::Object& final_timeline) {
    return build_line_timeline_with_text(final_copy, final_timeline).entries;
}

LineTimelineEntries build_line_timeline_with_text(const json::Object& final_copy, const json::Object& final_timeline) {
    LineTimelineEntries out;
    const json::Array* kept = final_copy_lines(final_copy);
    const std::vector<ClipTimes> clip_times =
        kept != nullptr ? clip_times_of(final_timeline) : std::vector<ClipTimes>{};
    // Each run writes the entries it made, while they are at hand: compact,
    // and pretty from that text, each element at its depth in the file.
    constexpr std::string_view kElementStart = "\n    ";
    struct Run {
        std::vector<json::Value> entries;
        std::string text, pretty;  // its entries' texts, a comma between two
    };
    // The index passed on is i + 1 over all kept lines, so a line wholly cut uses up its number
    // without giving an entry.
    std::vector<Run> runs = runs_side_by_side<Run>(kept != nullptr ? kept->size() : 0, [&](std::size_t i, Run& run) {
        auto entry = line_timeline_entry((*kept)[i], static_cast<std::int64_t>(i + 1), clip_times);
        if (!entry) return;
        run.entries.emplace_back(std::move(*entry));
        if (run.entries.size() > 1) {
            run.text.push_back(',');
            run.pretty.push_back(',');
        }
        // Measured after the comma went in, so the slice handed to the pretty writer is exactly
        // this entry's compact text.
        const std::size_t from = run.text.size();
        json::write_to(run.text, run.entries.back());
        run.pretty += kElementStart;
        json::append_pretty_of_compact(run.pretty, std::string_view(run.text).substr(from), 2);
    });
    std::size_t count = 0;
    // Two brackets for the compact text; the pretty one starts at 5 for "[" and the four
    // characters of its closing "\n  ]". One more per run covers the commas between runs.
    std::size_t size = 2;
    std::size_t pretty_size = 5;
    for (const auto& run : runs) {
        count += run.entries.size();
        size += run.text.size() + 1;
        pretty_size += run.pretty.size() + 1;
    }
    // Without this an empty list would come out pretty as brackets with a line break between them
    // instead of "[]".
    if (count == 0) {
        out.text = out.pretty = "[]";
        return out;
    }
    out.entries.reserve(count);
    out.text.reserve(size);
    out.pretty.reserve(pretty_size);
    out.text.push_back('[');
    out.pretty.push_back('[');
    for (auto& run : runs) {
        if (run.entries.empty()) continue;
        // Asks whether anything was put out before, not which run this is, since the first runs
        // may be empty when their lines lie in a cut.
        if (!out.entries.empty()) {
            out.text.push_back(',');
            out.pretty.push_back(',');
        }
        out.text += run.text;
        out.pretty += run.pretty;
        for (auto& entry : run.entries) out.entries.push_back(std::move(entry));
    }
    out.text.push_back(']');
    out.pretty += "\n  ]";
    return out;
}

namespace {

// prefix + "-" + the hex of SipHash-1-3 over the pieces and the byte 0xFF.
std::string revision_of_pieces(std::string_view prefix, std::vector<std::string_view> pieces) {
    pieces.push_back("\xFF");
    // 16 digits and the closing zero; the format pads with leading zeros, so the length is fixed.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(detail::siphash(0, 0, pieces, 1, 3)));
    return std::string(prefix) + "-" + hex;
}

std::string revision_of_text(std::string_view prefix, std::string_view data) { return revision_of_pieces(prefix, {data}); }

// Appends one member of an object being written in the compact form, the
// members given in the writer's key order: the text of the object those
// members would make, without making it (a long talk's lines are large).
void append_member(std::string& out, bool first, std::string_view key, const json::Value* value) {
    // The first member opens the object, but closing it is left to the caller. A missing member is
    // written as null and so hashes like one that is null.
    out += first ? '{' : ',';
    json::write_string(out, key);
    out += ':';
    if (value != nullptr) {
        json::write_to(out, *value);
    } else {
        out += "null";
    }
}

}  // namespace

std::string workbench_revision(std::string_view prefix, const json::Value& value) {
    return revision_of_text(prefix, json::write_compact(value));
}

// The revision of [{line_id, text, word_indices}] of every entry.
std::string line_structure_revision(const json::Array& entries) {
    const auto pieces =
        in_order_side_by_side<std::string>(entries.size(), [&](std::size_t i, std::vector<std::string>& out) {
            // One string per run, which grows with each of its entries, so a long talk is hashed
            // in a few large pieces.
            if (out.empty()) out.emplace_back();
            std::string& data = out.back();
            // Tests the overall index, not the place in the run: a later run's piece then begins
            // with its own comma and the pieces join as they are.
            if (i > 0) data += ',';
            bool first = true;
            for (const char* key : {"line_id", "text", "word_indices"}) {
                append_member(data, first, key, json::member(entries[i], key));
                first = false;
            }
            data += '}';
        });
    // The views point into `pieces`, which must outlive the hashing. With no entries this is "[]",
    // the same text as an empty array's.
    std::vector<std::string_view> text{"["};
    for (const auto& piece : pieces) text.push_back(piece);
    text.push_back("]");
    return revision_of_pieces("structure", std::move(text));
}

std::string line_timeline_entries_text(const json::Array& entries) {
    return json::write_side_by_side(entries, {}, side_by_side_runs(entries.size()));
}

// The revision of {delete_ranges, keep_ranges, lines, total_keep_duration},
// hashed in pieces around the entries' text (megabytes, not copied).
std::string timeline_revision_of_text(const json::Object& cut_plan, std::string_view entries_text) {
    // Together with the entries' text between them, `head` and `tail` spell one object with its
    // keys sorted. Other members of the cut plan do not enter, so changing them keeps the
    // revision.
    std::string head;
    append_member(head, true, "delete_ranges", cut_plan.if_contains("delete_ranges"));
    append_member(head, false, "keep_ranges", cut_plan.if_contains("keep_ranges"));
    head += ",\"lines\":";
    std::string tail;
    append_member(tail, false, "total_keep_duration", cut_plan.if_contains("total_keep_duration"));
    tail += '}';
    return revision_of_pieces("timeline", {head, entries_text, tail});
}

// Writes the entries anew; a caller that already holds their compact text can pass it to
// timeline_revision_of_text and get the same revision.
std::string timeline_revision(const json::Object& cut_plan, const json::Array& entries) {
    return timeline_revision_of_text(cut_plan, line_timeline_entries_text(entries));
}

}  // namespace tarvo::workbench
