/*
 * Turns a parsed draft and its preset manifest into one JSON analysis. The draft that holds the
 * texts is chosen first, its records are split into main, secondary and extra subtitle tracks, and
 * a title is sought among the records left over. The locator keys of the lines placed so far then
 * form a skip set, and a scan over the draft levels lists what remains as excluded. Sorting comes
 * before numbering, and values are read from a list before it is moved into the result. Two parts
 * can run on other threads and read the same tree, so it must not change meanwhile.
 */
#include "templates/video_template_analysis.h"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <tuple>

#include "app/fs.h"
#include "app/text.h"
#include "draft/draft_frame.h"
#include "draft/readers.h"
#include "draft/slots.h"
#include "templates/local_index.h"
#include "templates/template_copy.h"
#include "presets/preset_paths.h"
#include "templates/slot_orders.h"
#include "templates/template_draft_scan.h"
#include "templates/text_segment_folds.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

constexpr const char* kGeneratorHint =
    "由 Agent 按 Skill SOP 分析 MP4/SRT 和字幕预设索引，并请求青禾 Tarvo 客户端完成最终草稿生成。";
constexpr const char* kHighlightRule =
    "Agent 可以为主字幕输出 1-3 个原文连续重点词；如果实际素材不支持局部样式，生成器会自动跳过。";
// This text is compared word for word in the tests of the secondary subtitle, so a new wording has
// to be made there too.
constexpr const char* kSecondaryRule =
    "仅当 enabled=true 时，Agent 为每条主字幕生成简洁副字幕；工作台不展示该字段，生成草稿时写入模板副字幕层。";

// Callers hand over their vector with std::move, so whole JSON trees change hands instead of being
// copied.
Array to_array(std::vector<Value> values) {
    Array array;
    array.reserve(values.size());
    for (Value& value : values) array.push_back(std::move(value));
    return array;
}

// An empty group gives 0, not the UINT64_MAX the minimum starts from.
std::uint64_t earliest_start(const TextTrackGroup& group) {
    std::uint64_t start = UINT64_MAX;
    for (const auto& record : group.records) start = std::min(start, record.start_ms);
    return group.records.empty() ? 0 : start;
}

// One subtitle record is enough to make the whole track a subtitle track. The comparison is exact,
// so material_type has to arrive in lower case.
bool is_subtitle_track(const TextTrackGroup& group) {
    return std::ranges::any_of(group.records, [](const auto& r) { return r.material_type == "subtitle"; });
}

// Saturates, so a huge start plus duration stays at the maximum instead of wrapping round to an
// early end.
std::uint64_t record_end(const VideoTemplateTextSegment& record) {
    return draft::saturating_add(record.start_ms, record.duration_ms);
}

}  // namespace

// Counts the scripts in one pass, then tests them in a fixed order: kana, Hangul, Latin. Kana or
// Hangul must occur at least twice and outnumber the ideographs; Latin needs three letters and
// twice the ideographs. "abc中文" has 3 letters against 2 ideographs, 3 < 4, so it gives nothing.
// Purely Chinese text also gives nothing, as there is no code for it.
std::optional<std::string_view> detect_text_language(std::string_view text) {
    std::size_t cjk = 0, latin = 0, hangul = 0, kana = 0;
    // The loop header has no increment: decode_utf8 moves `pos` past the character it reads.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        // The ranges are Unicode blocks: ideographs with Extension A here, then Hangul syllables,
        // then Hiragana together with Katakana. Digits, spaces and punctuation count for no
        // script.
        if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) {
            ++cjk;
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++latin;
        } else if (c >= 0xAC00 && c <= 0xD7AF) {
            ++hangul;
        } else if (c >= 0x3040 && c <= 0x30FF) {
            ++kana;
        }
    }
    if (kana > 1 && cjk < kana) return "ja";
    if (hangul > 1 && cjk < hangul) return "ko";
    if (latin >= 3 && latin >= 2 * cjk) return "en";
    return std::nullopt;
}

// Falls through four choices: the root if it has a text record, the first nested draft the root
// refers to, the nested draft with the most texts, and the root again. The result points into
// `root`, which must outlive it.
TextSourceDraft choose_text_source_draft(const Value& root) {
    std::vector<VideoTemplateTextSegment> records;
    draft::collect_text_segments(root, "root", records);
    // A single text in the root settles it, however many texts a nested draft holds.
    if (!records.empty()) return {&root, "root"};
    const Value* drafts = draft::at_pointer(&root, "/materials/drafts");
    if (drafts == nullptr || !drafts->is_array()) return {&root, "root"};
    const auto entries = draft::elements(drafts);
    const auto referenced = draft::collect_extra_material_refs(root, draft::collect_object_ids(drafts));
    if (!referenced.empty()) {
        // List order decides here, not the number of texts: a referenced draft with one text beats
        // an unreferenced one with five.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string id(trim_unicode(draft::string_or_empty(draft::member(entries[i], "id"))));
            const Value* inner = draft::member(entries[i], "draft");
            if (inner != nullptr && referenced.contains(id)) return {inner, "root.drafts[" + std::to_string(i) + "]"};
        }
    }
    std::vector<NestedDraftEntry> nested;
    for (std::size_t i = 0; i < entries.size(); ++i) nested.push_back({i, &entries[i]});
    const auto picked = pick_nested_text_draft(nested, std::nullopt);
    // A pick may carry a null draft pointer; the root then stands in, so the result's pointer is
    // set on every path.
    if (picked && picked->draft != nullptr) return {picked->draft, picked->label};
    return {&root, "root"};
}

// The main track is chosen first because the others are judged against it: foreign-language tracks
// that line up with it become secondary, and the remaining subtitle tracks become extra. Without a
// subtitle track only `groups` is filled.
SubtitleTracks classify_subtitle_tracks(std::vector<VideoTemplateTextSegment> records) {
    SubtitleTracks out;
    std::map<std::uint64_t, std::vector<VideoTemplateTextSegment>> by_track;
    // The ordered map gives the groups in ascending track index, and records of one track keep the
    // order they came in.
    for (auto& record : records) by_track[record.track_index].push_back(std::move(record));
    for (auto& [index, list] : by_track) out.groups.push_back({index, std::move(list)});

    // These pointers lead into out.groups, so that vector must not grow or be reordered from here
    // on.
    std::vector<const TextTrackGroup*> subtitles;
    for (const auto& group : out.groups) {
        if (is_subtitle_track(group)) subtitles.push_back(&group);
    }
    if (subtitles.empty()) return out;
    // The smallest key wins. false sorts before true, so a track that is not mostly foreign comes
    // first; SIZE_MAX minus the size puts the longer track first, 10 lines before 9. Then the
    // earlier start counts, and the track index, unique per group, settles any tie.
    const auto order_key = [](const TextTrackGroup* g) {
        return std::tuple(draft::is_mostly_foreign_text(g->records), SIZE_MAX - g->records.size(), earliest_start(*g),
                          g->track_index);
    };
    const TextTrackGroup* main = *std::ranges::min_element(
        subtitles, [&](const auto* a, const auto* b) { return order_key(a) < order_key(b); });

    // A copy, so that taking off the leading title leaves the full track in out.groups.
    TextTrackGroup kept{main->track_index, main->records};
    const auto& lines = kept.records;
    // The first line is a title when it starts by 200 ms, lasts at least 2500 ms and is followed
    // by a gap of 800 ms or more. For a line of 0 to 3000 ms the second must start at 3800 or
    // later. Four lines are required, so at least three remain as subtitles.
    if (lines.size() >= 4 && lines[0].start_ms <= 200 && lines[0].duration_ms >= 2500 &&
        lines[1].start_ms >= draft::saturating_add(record_end(lines[0]), 800)) {
        // The clone has to come before the erase: `lines` refers to the same vector, whose first
        // element is then the second line.
        out.leading_title = draft::clone_video_template_segment(lines[0]);
        kept.records.erase(kept.records.begin());
    }
    out.main = std::move(kept);

    std::unordered_set<std::uint64_t> main_set{main->track_index}, secondary_set, extra_set;
    // Built after the leading title is gone, so a second-language track is matched against the
    // real subtitle lines alone.
    const std::vector<std::vector<VideoTemplateTextSegment>> main_tracks{out.main->records};
    for (const TextTrackGroup* group : subtitles) {
        if (group == main) continue;
        if (draft::is_mostly_foreign_text(group->records) &&
            draft::matches_track_segments(main_tracks, group->records)) {
            out.secondary.push_back(*group);
            secondary_set.insert(group->track_index);
        }
    }
    // A pass of its own, since a track is extra only once it is known to be in neither of the
    // other sets; the main track drops out through main_set.
    for (const TextTrackGroup* group : subtitles) {
        if (draft::is_unclaimed_id(group->track_index, main_set, secondary_set)) {
            out.extra.push_back(*group);
            extra_set.insert(group->track_index);
        }
    }
    // `claimed` covers the subtitle tracks only. Title detection passes over these, while plain
    // text tracks stay open to it.
    union_track_sets(out.claimed, main_set, secondary_set, extra_set);
    return out;
}

// Lets every candidate seed a group of lines that end with it, scores the groups and turns the
// best into title entries.
std::vector<Value> detect_fixed_title_group(const SubtitleTracks& tracks) {
    std::vector<const VideoTemplateTextSegment*> candidates;
    const auto consider = [&](const VideoTemplateTextSegment& record) {
        // 500 ms is still early enough, 501 is not. A record without duration is never a title.
        if (record.start_ms <= 500 && record.duration_ms != 0) candidates.push_back(&record);
    };
    // The leading title lies on a claimed track, which the loop below skips, so it has to be
    // offered here.
    if (tracks.leading_title) consider(*tracks.leading_title);
    for (const auto& group : tracks.groups) {
        if (tracks.claimed.contains(group.track_index)) continue;
        for (const auto& record : group.records) consider(record);
    }

    using Score = std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t>;
    std::optional<std::vector<VideoTemplateTextSegment>> best;
    Score best_score{};
    // The 100 ms are measured from the seed, not between members: with ends at 3000, 3080 and 3160
    // the middle line gathers all three, the first only two. A seed matches itself, so no group is
    // empty.
    for (const auto* c : candidates) {
        std::vector<VideoTemplateTextSegment> group;
        for (const auto* other : candidates) {
            if (other->draft_path == c->draft_path && draft::abs_diff(record_end(*other), record_end(*c)) <= 100) {
                group.push_back(draft::clone_video_template_segment(*other));
            }
        }
        // Four lines ending at 3000, 3020, 3040 and 3060 each gather all four, so none of them
        // gives a title.
        if (group.size() > 3) continue;
        sort_by_title_line_order(group);
        // Compared from left to right: number of lines, lines with a line feed, visible characters
        // in total, longest duration. A later part counts only when the earlier ones are equal.
        Score score{group.size(), 0, 0, 0};
        for (const auto& member : group) {
            if (member.text.find('\n') != std::string::npos) ++std::get<1>(score);
            std::get<2>(score) += visible_text_length(member.text);
            std::get<3>(score) = std::max(std::get<3>(score), member.duration_ms);
        }
        // The strict comparison keeps the earlier candidate on equal scores.
        if (!best || score > best_score) {
            best = std::move(group);
            best_score = score;
        }
    }
    std::vector<Value> items;
    if (!best) return items;
    for (std::size_t p = 0; p < best->size(); ++p) items.push_back(build_title_slot_entry(p, (*best)[p]));
    return items;
}

// Groups the nested_compound entries by draft path, picks one host segment and splits
// `text_entries` into the title items and the rest. When there is no host to pick, it returns
// before any entry is moved.
std::vector<Value> take_nested_compound_title(const Value& root, const Value& source, std::vector<Value>& text_entries) {
    draft::DraftPathItems groups;
    for (std::size_t i = 0; i < text_entries.size(); ++i) {
        if (draft::string_or_empty(draft::member(text_entries[i], "exclude_reason")) != "nested_compound") continue;
        const Value* path = draft::member(text_entries[i], "draft_path");
        const std::string label(path != nullptr && path->is_string() ? draft::string_or_empty(path) : "");
        auto found = std::ranges::find_if(groups, [&](const auto& g) { return g.first == label; });
        if (found == groups.end()) {
            groups.push_back({label, {}});
            // push_back may move the storage, so the iterator is taken anew.
            found = groups.end() - 1;
        }
        found->second.push_back(i);
    }
    auto records = draft::collect_segment_refs(groups, text_entries, root, source);
    if (records.empty()) return {};
    // Sorts the longest host first, then the earlier start, then the smaller path; subtracting
    // from UINT64_MAX turns the duration order round without a signed type.
    std::ranges::stable_sort(records, [](const auto& a, const auto& b) {
        return std::tuple(UINT64_MAX - a.host_duration_ms, a.host_start_ms, std::string_view(a.draft_path)) <
               std::tuple(UINT64_MAX - b.host_duration_ms, b.host_start_ms, std::string_view(b.draft_path));
    });
    const auto& chosen = records.front();
    std::vector<Value> items, rest;
    for (std::size_t i = 0; i < text_entries.size(); ++i) {
        // item_positions index the list as it was on entry, so `text_entries` is replaced only
        // after the loop.
        if (std::ranges::find(chosen.item_positions, i) == chosen.item_positions.end()) {
            rest.push_back(std::move(text_entries[i]));
            continue;
        }
        Object item = std::move(text_entries[i].get_object());
        // Read before start_ms is overwritten, because the duration below needs the start inside
        // the nested draft.
        const std::uint64_t start = draft::json_u64(item.if_contains("start_ms"));
        item["start_ms"] = draft::saturating_add(start, chosen.host_start_ms);
        // The title lasts to the end of its host, not for its own length: a host of 5000 ms and a
        // start of 200 give 4800. A start at or past the host's length gives 1, as the unsigned
        // subtraction would wrap.
        item["duration_ms"] = chosen.host_duration_ms > start ? chosen.host_duration_ms - start : 1;
        item["enabled"] = true;
        item["nested_compound_title"] = true;
        item.erase("exclude_reason");
        items.emplace_back(std::move(item));
    }
    text_entries = std::move(rest);
    return items;
}

// Each track votes for a language line by line, and its lines become samples and variants,
// shortest first. The hint comes from the last track with a recognised line, so Japanese on track
// 3 followed by English on track 5 gives "en".
Value build_secondary_subtitle(std::span<const TextTrackGroup> secondary) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLanguages{
        {{"en", "英语"}, {"ja", "日语"}, {"ko", "韩语"}}};
    std::string_view hint = "en", name = "英语";
    Array samples, indexes, variants;
    for (const TextTrackGroup& track : secondary) {
        std::array<std::size_t, 3> counts{};
        for (const auto& record : track.records) {
            if (const auto language = detect_text_language(record.text)) {
                for (std::size_t k = 0; k < kLanguages.size(); ++k) {
                    if (kLanguages[k].first == *language) ++counts[k];
                }
            }
        }
        std::size_t winner = 0;
        for (std::size_t k = 1; k < counts.size(); ++k) {
            if (counts[k] >= counts[winner]) winner = k;  // the later code wins ties
        }
        // With no line recognised, the tie rule above leaves `winner` at the last code; this check
        // keeps the earlier hint instead of naming Korean.
        if (counts[winner] > 0) std::tie(hint, name) = kLanguages[winner];
        indexes.emplace_back(track.track_index);
        std::vector<VideoTemplateTextSegment> records;
        for (const auto& record : track.records) records.push_back(draft::clone_video_template_segment(record));
        sort_by_line_length_order(records);
        for (std::size_t i = 0; i < records.size(); ++i) {
            samples.emplace_back(records[i].text);
            variants.push_back(build_subtitle_line_variants(i, records.size(), records[i]));
        }
    }
    Object out;
    // Has to be read before `variants` is moved into the object below.
    out["enabled"] = !variants.empty();
    out["field"] = "secondary_text";
    out["generation_rule"] = kSecondaryRule;
    out["language_hint"] = hint;
    out["language_name"] = name;
    out["sample_texts"] = std::move(samples);
    out["track_indexes"] = std::move(indexes);
    out["variants"] = std::move(variants);
    return out;
}

namespace {

// A manifest value of up to 20 times the content end is taken as milliseconds; a larger one is
// divided by 1000 and rounded half up. For content of 12000 ms, 240000 stays as it is and 240001
// becomes 240. Without content there is nothing to compare with, so the value stands.
std::uint64_t template_duration(std::uint64_t content_end, const Value& manifest) {
    const auto rough = draft::unsigned_integer(draft::member(manifest, "rough_cut_duration"));
    if (!rough) return content_end;
    const std::uint64_t r = *rough;
    // r <= 20 × E, without overflowing 20 × E.
    const bool within = r / 20 < content_end || (r / 20 == content_end && r % 20 == 0);
    if (content_end == 0 || within) return r;
    return r / 1000 + (r % 1000 >= 500 ? 1 : 0);
}

// Declared ahead because the public functions below call it before its body; the default argument
// may stand only here.
Value video_template_of(const Value& root, const Value& manifest, std::string_view slug, std::string_view name,
                        std::future<Array>* media_beside = nullptr);

// A path with a trailing separator has an empty filename, so the name comes from its parent:
// "a/b/" gives "b". An empty or invalid UTF-8 name falls back to the slug.
std::string manifest_stem(const fs::path& folder, std::string_view slug) {
    fs::path name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();
    const std::string text = name.string();
    if (text.empty() || !is_valid_utf8(text)) return std::string(slug);
    return text;
}

}  // namespace

Result<Value> analyze_video_template(const fs::path& template_folder, std::string_view slug, std::string_view name) {
    return analyze_video_template(template_folder, slug, name, nullptr);
}

// The draft file must exist even when the caller passes its tree; only the reading and parsing are
// saved.
Result<Value> analyze_video_template(const fs::path& template_folder, std::string_view slug, std::string_view name,
                                     const Value* draft) {
    const fs::path draft_path = template_folder / "preset_draft" / "draft_content.json";
    if (!is_regular_file_at(draft_path)) return fail("预设缺少 preset_draft/draft_content.json，无法分析为视频模板。");
    const Value manifest = presets::read_preset_manifest(template_folder, manifest_stem(template_folder, slug));
    if (draft != nullptr) return video_template_of(*draft, manifest, slug, name);
    auto text = read_file(draft_path);
    if (!text) return fail("读取视频模板 draft_content.json 失败：" + text.error());
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析视频模板 draft_content.json 失败：" + parsed.error());
    text = std::string();  // the tree is all that is read from here on
    return video_template_of(*parsed, manifest, slug, name);
}

// On an error return `excluded_media` is left unassigned, so there is a list to wait for only
// after success.
Result<Value> analyze_video_template(const fs::path& template_folder, std::string_view slug, std::string_view name,
                                     const Value& draft, std::future<Array>& excluded_media) {
    const fs::path draft_path = template_folder / "preset_draft" / "draft_content.json";
    if (!is_regular_file_at(draft_path)) return fail("预设缺少 preset_draft/draft_content.json，无法分析为视频模板。");
    const Value manifest = presets::read_preset_manifest(template_folder, manifest_stem(template_folder, slug));
    return video_template_of(draft, manifest, slug, name, &excluded_media);
}

namespace {

// The excluded media slots in the order the analysis gives them.
Array excluded_media_of(std::span<const DraftLevel> levels, const std::unordered_set<std::string>& skip) {
    std::vector<Value> media;
    scan_draft_levels(levels, nullptr, &media, skip);
    sort_by_start_order(media);
    number_excluded_slots(media);
    return to_array(std::move(media));
}

// The same steps serve both ways of listing media: with `media_beside` the scan here collects
// texts only, without it one scan collects both.
Value video_template_of(const Value& root, const Value& manifest, std::string_view slug, std::string_view name,
                        std::future<Array>* media_beside) {
    // A walk of the whole draft that the rest does not need: it runs beside.
    auto gathered = std::async(std::launch::async, [&root] { return sorted_resource_refs(root); });

    const TextSourceDraft source = choose_text_source_draft(root);
    std::vector<VideoTemplateTextSegment> records;
    draft::collect_text_segments(*source.draft, source.label, records);
    const SubtitleTracks tracks = classify_subtitle_tracks(std::move(records));

    std::vector<Value> title_items = detect_fixed_title_group(tracks);
    std::vector<TextTrackGroup> kept;
    if (tracks.main) kept.push_back(*tracks.main);
    std::vector<Value> main_groups = build_subtitle_style_groups(kept, tracks.secondary);
    // The number of main groups goes in so that the names count on: after one main group the first
    // extra one is "字幕样式2".
    std::vector<Value> extra_groups = build_extra_track_style_groups(tracks.extra, main_groups.size());
    Value secondary = build_secondary_subtitle(tracks.secondary);

    // Must be complete before either scan starts. A placed line whose key is absent here would
    // show up a second time among the excluded texts.
    std::unordered_set<std::string> skip;
    collect_locator_keys(skip, title_items, extra_groups, main_groups);
    for (const Value& variant : draft::elements(draft::member(secondary, "variants"))) {
        skip.insert(draft::segment_locator_key(variant));
    }

    std::vector<Value> texts, media;
    std::vector<DraftLevel> levels = draft_levels(root, "root", "fixed_content");
    // The task copies `levels` and `skip` because it may still be running after this function
    // returns. `media` then stays empty, and so does the list in the result.
    if (media_beside != nullptr) {
        *media_beside = std::async(std::launch::async, [levels, skip] { return excluded_media_of(levels, skip); });
        scan_draft_levels(levels, &texts, nullptr, skip);
    } else {
        scan_draft_levels(levels, &texts, &media, skip);
    }
    // Works on the scanned texts and removes what it takes, so it runs after the scan and before
    // the numbering, which would otherwise have gaps.
    if (title_items.empty()) {
        title_items = take_nested_compound_title(root, *source.draft, texts);
        sort_by_start_order(title_items);
    }
    sort_by_start_order(texts);
    sort_by_start_order(media);
    number_excluded_slots(texts);
    number_excluded_slots(media);
    number_slots(title_items);

    for (Value& group : main_groups) mark_style_group_enabled(group);
    // Where the texts do not cover the draft, its own length tells.
    const std::uint64_t content_end =
        std::max(max_segment_end_ms(0, title_items, main_groups), draft::draft_frame(root).duration_ms);

    Object result;
    result["duration_ms"] = template_duration(content_end, manifest);
    result["excluded_media_slots"] = to_array(std::move(media));
    result["excluded_subtitle_style_groups"] = to_array(std::move(extra_groups));
    result["excluded_title_slots"] = to_array(std::move(texts));
    result["orientation"] = orientation_from_size(manifest, &root);
    // get() waits for the walk over the draft and passes on an exception thrown there.
    Array resource_list;
    for (std::string& resource : gathered.get()) resource_list.emplace_back(std::move(resource));
    result["resources"] = std::move(resource_list);
    result["runtime"] = Object{{"generator_hint", kGeneratorHint}, {"skill_name", kVideoTemplateSkillName}};
    result["schema_version"] = 1;
    result["secondary_subtitle"] = std::move(secondary);
    result["subtitle_highlight"] = Object{{"enabled", true},
                                          {"field", "highlight_terms"},
                                          {"range_field", "highlight_ranges"},
                                          {"rule", kHighlightRule},
                                          {"style_levels", Array{"01"}}};
    // The count is taken here because main_groups is moved away two statements later; the
    // occupancies likewise need title_items before its move.
    result["subtitle_style_count"] = static_cast<std::uint64_t>(main_groups.size());
    result["title_occupancies"] = to_array(draft::build_title_slots(title_items));
    result["subtitle_style_groups"] = to_array(std::move(main_groups));
    result["template_name"] = name;
    result["template_slug"] = slug;
    result["template_type"] = "video_template";
    result["title_slots"] = to_array(std::move(title_items));
    result["title_template_duration_mode"] = "native";
    return Value(std::move(result));
}

}  // namespace

}  // namespace tarvo::templates
