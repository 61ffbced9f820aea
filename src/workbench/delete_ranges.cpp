/*
 * Decides which spans of the media a save cuts out. compute_delete_ranges collects candidates,
 * merges them and then carves the protected ranges out of the result; the other functions are its
 * steps. Candidates may arrive unsorted, overlapping or empty, and merge_delete_ranges is the step
 * that puts them in order. The outcome is sorted by start, which derive_keep_ranges relies on.
 * Each range carries a reason text along, and merged ranges join theirs.
 */
#include "workbench/delete_ranges.h"

#include <algorithm>
#include <iterator>

#include "workbench/lines.h"

namespace tarvo::workbench {

namespace {

constexpr const char* kDefaultReason = "手动删除";
// Under light_ip the page's silence cuts are recognised by this exact text, so a new wording here
// would let them through.
constexpr const char* kSilenceReason = "静音自动删除";

// An empty string counts as a reason and is kept; only a missing or non-string one is replaced.
std::string reason_of(const json::Value& v) {
    const auto* r = json::member(v, "reason");
    return r != nullptr && r->is_string() ? std::string(r->as_string()) : std::string(kDefaultReason);
}

// The page's ranges: `start` and `end` in seconds (the request was brought to seconds when read).
TimeRange page_candidate(const json::Value& v) {
    // Nothing is checked here. An element without usable times is left for merge_delete_ranges to
    // drop by its start < end test.
    return TimeRange{seconds_member(v, "start"), seconds_member(v, "end"), reason_of(v)};
}

// The first list wins by being present, not by having content: an empty computed_delete_ranges
// still hides a filled manual_delete_ranges, and the empty result sends compute_delete_ranges to
// its fallback.
std::vector<TimeRange> page_candidates(const json::Value& body, bool light_ip) {
    const json::Value* sent = json::member(body, "computed_delete_ranges");
    if (sent == nullptr) sent = json::member(body, "manual_delete_ranges");
    std::vector<TimeRange> out;
    if (sent == nullptr || !sent->is_array()) return out;
    for (const auto& element : sent->as_array()) {
        if (light_ip) {
            const auto* r = json::member(element, "reason");
            if (r != nullptr && r->is_string() && r->as_string() == kSilenceReason) continue;
        }
        out.push_back(page_candidate(element));
    }
    return out;
}

}  // namespace

// A deleted line gives one range and its words are not looked at again, so none is cut twice. In
// the other lines each deleted word gives a range of its own. The result is neither sorted nor
// merged.
std::vector<TimeRange> build_review_delete_ranges(const std::vector<NormalizedLine>& lines,
                                                  const std::unordered_set<std::string>& deleted_line_ids,
                                                  const std::set<std::int64_t>& deleted_words) {
    std::vector<TimeRange> out;
    for (const auto& nl : lines) {
        const std::string id = review_line_id(nl.line, nl.position);
        const auto* words = json::member(nl.line, "words");
        if (!deleted_line_ids.empty() && deleted_line_ids.contains(id)) {
            // The words fit the speech more closely than the line: for a line at 1.0–2.0 with
            // words from 1.25 to 2.0, the cut starts at 1.25. Without a usable span the line's own
            // times are taken.
            const auto span = words_time_span(words, false);
            if (span && span->second > span->first) {
                out.push_back(TimeRange{span->first, span->second, "整句删除"});
            } else {
                out.push_back(TimeRange{nl.start(true), nl.end(true), "整句删除"});
            }
            continue;
        }
        if (deleted_words.empty() || words == nullptr || !words->is_array()) continue;
        for (const auto& word : words->as_array()) {
            const auto* idx_value = json::member(word, "idx");
            // A word without a usable idx is looked up as -1, so it stays as long as the set holds
            // no -1.
            const std::int64_t idx = idx_value != nullptr ? integer_index(*idx_value).value_or(-1) : -1;
            if (!deleted_words.contains(idx)) continue;
            out.push_back(TimeRange{seconds_member(word, "start"), seconds_member(word, "end"), "词级删除"});
        }
    }
    return out;
}

// The default of 0.15 s also applies when the option is not a number. As with the lists, mergeGap
// is read only if merge_gap is absent.
double merge_gap_of(const json::Value* cut_options) {
    double gap = 0.15;
    if (cut_options != nullptr && cut_options->is_object()) {
        const json::Value* found = json::member(*cut_options, "merge_gap");
        if (found == nullptr) found = json::member(*cut_options, "mergeGap");
        if (found != nullptr) {
            if (found->is_int64()) gap = static_cast<double>(found->as_int64());
            else if (found->is_uint64()) gap = static_cast<double>(found->as_uint64());
            else if (found->is_double()) gap = found->as_double();
        }
    }
    // With a gap of 0, touching ranges still merge; a negative one could keep even overlapping
    // ranges apart.
    return std::max(gap, 0.0);
}

std::vector<TimeRange> merge_delete_ranges(std::vector<TimeRange> candidates, double gap) {
    // Sorting lets the loop compare each candidate with the last group alone. Stability keeps
    // equal starts in input order, which fixes the order of the joined reasons.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TimeRange& a, const TimeRange& b) { return a.start < b.start; });
    struct Merged {
        double start;
        double end;
        std::vector<std::string> reasons;
    };
    std::vector<Merged> merged;
    for (auto& c : candidates) {
        // Skipped before merging, so that an empty or reversed range can neither open a group nor
        // lend its reason to one.
        if (!(c.start < c.end)) continue;
        // Measured from the furthest end of the group so far: at the default gap, 1.25–1.5 takes
        // in 1.6–2.0 because 1.6 <= 1.65.
        if (!merged.empty() && c.start <= merged.back().end + gap) {
            auto& last = merged.back();
            last.end = std::max(last.end, c.end);
            if (std::find(last.reasons.begin(), last.reasons.end(), c.reason) == last.reasons.end()) {
                last.reasons.push_back(std::move(c.reason));
            }
        } else {
            merged.push_back(Merged{c.start, c.end, {std::move(c.reason)}});
        }
    }
    std::vector<TimeRange> out;
    for (auto& m : merged) {
        std::string reason;
        for (std::size_t i = 0; i < m.reasons.size(); ++i) {
            if (i > 0) reason += "；";
            reason += m.reasons[i];
        }
        out.push_back(TimeRange{m.start, m.end, std::move(reason)});
    }
    return out;
}

std::vector<TimeRange> subtract_protected_ranges(std::vector<TimeRange> ranges,
                                                 const std::vector<TimeRange>& protected_ranges) {
    // Each protected range works on what the earlier ones left, so they may overlap and come in
    // any order.
    for (const auto& p : protected_ranges) {
        if (!(p.start < p.end)) continue;
        std::vector<TimeRange> next;
        for (auto& r : ranges) {
            // Bounds that merely touch are no overlap: 30–31 stays whole beside a protected 31–32.
            if (p.end <= r.start || r.start >= r.end || p.start >= r.end) {
                next.push_back(std::move(r));
                continue;
            }
            // Up to two pieces remain, in order and with the same reason: 1–5 around 2–3 gives 1–2
            // and 3–5. If the protected range covers the whole cut, neither test holds and the cut
            // is gone.
            if (p.start > r.start) next.push_back(TimeRange{r.start, p.start, r.reason});
            if (r.end > p.end) next.push_back(TimeRange{p.end, r.end, r.reason});
        }
        ranges = std::move(next);
    }
    return ranges;
}

// cut_options may be null. body and protected_ranges are dereferenced on every call, the other
// pointers only when the page gave no range.
std::vector<TimeRange> compute_delete_ranges(const DeleteRangeInput& in) {
    std::vector<TimeRange> candidates = page_candidates(*in.body, in.light_ip);
    // Without the page's ranges (an agent's save, completed from the stored
    // review) the marked ranges and the deleted lines and words are cut
    // together: taking the marked ranges alone would put the deleted speech
    // back into the video with no subtitle over it.
    if (candidates.empty()) {
        candidates = *in.manual;
        auto from_review = build_review_delete_ranges(*in.lines, *in.deleted_line_ids, *in.deleted_words);
        candidates.insert(candidates.end(), std::make_move_iterator(from_review.begin()),
                          std::make_move_iterator(from_review.end()));
    }
    // Merging has to come before the protection. The other way round, a protected 2–2.1 would
    // leave 1–2 and 2.1–3, which a gap of 0.15 would join again, cutting the protected part.
    auto merged = merge_delete_ranges(std::move(candidates), merge_gap_of(in.cut_options));
    auto cut = subtract_protected_ranges(std::move(merged), *in.protected_ranges);
    std::erase_if(cut, [](const TimeRange& r) { return !(r.end > r.start); });
    return cut;
}

}  // namespace tarvo::workbench
