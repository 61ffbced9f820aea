/*
 * Gathers the helpers that turn a draft's JSON into text and media records and then order, number
 * and look up those records. The scan walks a draft and its nested drafts level by level, resolves
 * each segment's material by id and leaves out segments whose locator key is in the skip set. Such
 * a set can be filled by collect_locator_keys from slots that were already chosen. The sort
 * functions are stable, so records with equal keys keep the order in which they were collected.
 * Results are added to containers owned by the caller, which are not cleared first.
 */
#include "templates/video_template_shared.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <tuple>

#include "app/fs.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/readers.h"

namespace tarvo::templates {

namespace fs = std::filesystem;
using draft::Value;
using json::Object;

namespace {

// The segment's own offset wins over the material's. A missing or non-finite offset becomes null,
// since JSON has no infinity or NaN.
Value y_value(const Value& segment, const Value& material) {
    auto y = draft::read_vertical_offset(&segment);
    if (!y) y = draft::read_vertical_offset(&material);
    if (!y || !std::isfinite(*y)) return nullptr;
    return *y;
}

// The indices count within one draft level only, so two levels can both have track 0, segment 0;
// draft_path tells them apart. The text and media records both start from this one.
Object place_and_time(std::string_view material_id, std::size_t track, std::size_t segment_index,
                      std::string_view draft_path, const Value& segment) {
    const Value* range = draft::member(segment, "target_timerange");
    Object record;
    record["material_id"] = material_id;
    record["track_index"] = static_cast<std::uint64_t>(track);
    record["segment_index"] = static_cast<std::uint64_t>(segment_index);
    record["draft_path"] = draft_path;
    record["start_ms"] = draft::json_us_to_ms(draft::member(range, "start"));
    record["duration_ms"] = draft::json_us_to_ms(draft::member(range, "duration"));
    return record;
}

// Completes a record from place_and_time. It is written as disabled and with a reason, because the
// scan collects the segments left out of the template.
Value text_record(Object record, const Value& segment, const Value& material, const std::string& text,
                  std::string_view reason) {
    record["y"] = y_value(segment, material);
    const Value* type = draft::member(material, "type");
    record["material_type"] = type != nullptr && type->is_string() ? draft::ascii_lower(draft::string_or_empty(type))
                                                                   : std::string("text");
    record["original_text"] = text;
    record["sample_text"] = text;
    record["sample_chars"] = static_cast<std::uint64_t>(visible_text_length(text));
    record["suggest_chars"] = draft::suggest_chars_range(text);
    record["enabled"] = false;
    record["exclude_reason"] = reason;
    return record;
}

Value media_record(Object record, const Value& material, std::string_view reason) {
    const Value* type = draft::member(material, "type");
    record["material_type"] = type != nullptr && type->is_string() ? std::string(draft::string_or_empty(type))
                                                                   : std::string("video");
    const Value* name = draft::member(material, "material_name");
    // The fallback is taken only when material_name is absent; a present but empty one is kept.
    if (name == nullptr) name = draft::member(material, "name");
    record["material_name"] = draft::string_or_empty(name);
    const std::uint64_t width = draft::json_u64(draft::member(material, "width"));
    const std::uint64_t height = draft::json_u64(draft::member(material, "height"));
    record["width"] = width;
    record["height"] = height;
    // 1920x1080 is landscape. A square such as 1080x1080 counts as portrait, and so does a
    // material whose height is 0.
    record["orientation"] = height > 0 && width > height ? "landscape" : "portrait";
    record["min_duration_ms"] = record["duration_ms"];
    record["enabled"] = false;
    record["exclude_reason"] = reason;
    return record;
}

// The draft pointer borrows from the JSON tree passed to the scan, which must stay alive and
// unchanged until the scan ends. Path and reason are owned by the level.
struct Level {
    const Value* draft;
    std::string path;
    std::string reason;
};

// Scans one draft level without going into its nested drafts. A segment is dropped when its
// material id is blank or not found, when its text is blank, or when its key is to be skipped.
void scan_level(const Level& level, std::vector<Value>& texts, std::vector<Value>& media,
                const std::unordered_set<std::string>& skip) {
    const Value* materials = draft::member(level.draft, "materials");
    const draft::JsonIdMap text_table = draft::collect_json_ids(draft::member(materials, "texts"));
    draft::JsonIdMap media_table = draft::collect_json_ids(draft::member(materials, "videos"));
    // Segments on video tracks can refer to images too, so both tables become one. For an id found
    // in both, the image entry replaces the video entry.
    for (const auto& [id, material] : draft::collect_json_ids(draft::member(materials, "images"))) {
        media_table[id] = material;
    }
    const auto tracks = draft::elements(draft::member(level.draft, "tracks"));
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const Value* type_value = draft::member(tracks[t], "type");
        const std::string type =
            type_value != nullptr && type_value->is_string() ? draft::ascii_lower(draft::string_or_empty(type_value)) : "";
        const Value* segments = draft::member(tracks[t], "segments");
        if (segments == nullptr || !segments->is_array()) continue;
        const auto list = draft::elements(segments);
        // The positions s and t also count entries that are passed over, so a record's indices
        // still point at the right place in the draft.
        for (std::size_t s = 0; s < list.size(); ++s) {
            const std::string id(trim_unicode(draft::string_or_empty(draft::member(list[s], "material_id"))));
            if (id.empty()) continue;
            Value record;
            std::vector<Value>* out = nullptr;
            if (type == "text") {
                const auto found = text_table.find(id);
                if (found == text_table.end()) continue;
                std::string text = draft::text_material_text(*found->second);
                if (is_blank(text)) continue;
                record = text_record(place_and_time(id, t, s, level.path, list[s]), list[s], *found->second, text,
                                     level.reason);
                out = &texts;
            } else if (type == "video") {
                const auto found = media_table.find(id);
                if (found == media_table.end()) continue;
                record = media_record(place_and_time(id, t, s, level.path, list[s]), *found->second, level.reason);
                out = &media;
            } else {
                continue;
            }
            // The key is taken from the finished record, so it is formed the same way as the keys
            // that collect_locator_keys takes from slots.
            if (skip.contains(draft::segment_locator_key(record))) continue;
            out->push_back(std::move(record));
        }
    }
}

}  // namespace

void scan_draft_texts_and_media(const Value& draft, std::vector<Value>& excluded_texts,
                                std::vector<Value>& excluded_media, std::string_view draft_path,
                                const std::unordered_set<std::string>& skip, std::string_view exclude_reason) {
    // Depth first with an explicit stack: a nested level completes (with its
    // own nested drafts) before its next sibling.
    std::vector<Level> stack{{&draft, std::string(draft_path), std::string(exclude_reason)}};
    while (!stack.empty()) {
        // The level is moved out before the pushes below, as they may reallocate the stack and
        // would leave a reference into it dangling.
        Level level = std::move(stack.back());
        stack.pop_back();
        const Value* materials = draft::member(level.draft, "materials");
        // Nested drafts hang under materials too, so without it there is nothing further to find
        // in this level.
        if (materials == nullptr) continue;
        scan_level(level, excluded_texts, excluded_media, skip);
        const auto nested = draft::elements(draft::member(materials, "drafts"));
        // Pushed from last to first, so the stack gives them back in order: with three drafts, 2,
        // 1 and 0 are pushed and 0 is scanned first.
        for (std::size_t i = nested.size(); i-- > 0;) {
            const Value* inner = draft::member(nested[i], "draft");
            if (inner == nullptr) continue;
            // The path grows with the depth, for example root.drafts[0].drafts[2] when the scan
            // starts at "root". Nested levels get their own reason in place of the caller's.
            stack.push_back({inner, level.path + ".drafts[" + std::to_string(i) + "]", "nested_compound"});
        }
    }
}

void sort_by_start_order(std::vector<Value>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Value& a, const Value& b) {
        return draft::read_segment_ref(a) < draft::read_segment_ref(b);
    });
}

// Turns the offset into an integer of millionths, so 0.5 becomes 500000 and differences below that
// step mostly vanish. A missing offset gets the largest key and sorts last. Integers also keep the
// comparison consistent, which raw doubles would not do with NaN.
std::int64_t vertical_key(const std::optional<double>& y) {
    if (!y) return std::numeric_limits<std::int64_t>::max();
    const double scaled = std::round(*y * 1000000.0);
    if (std::isnan(scaled)) return 0;
    // The literal is rounded to 2^63 as a double, the first value that no longer fits. The range
    // must be checked before the cast, because casting a double out of range is undefined
    // behaviour.
    if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

void sort_by_title_line_order(std::vector<VideoTemplateTextSegment>& records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        // Records are ordered by start, then vertical offset, then longer duration first, then
        // track and segment. Durations 3000 and 900 give UINT64_MAX - 3000 and UINT64_MAX - 900,
        // and the first is smaller, so the longer one leads.
        const auto key = [](const VideoTemplateTextSegment& r) {
            // Duration descending: compare its complement.
            return std::tuple(r.start_ms, vertical_key(r.y), UINT64_MAX - r.duration_ms, r.track_index,
                              r.segment_index);
        };
        return key(a) < key(b);
    });
}

void sort_by_line_length_order(std::vector<VideoTemplateTextSegment>& records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        // Shortest visible text first, then the earlier start, then the lower segment index. The
        // track is not compared, so records that differ only there keep their incoming order.
        return std::tuple(visible_text_length(a.text), a.start_ms, a.segment_index) <
               std::tuple(visible_text_length(b.text), b.start_ms, b.segment_index);
    });
}

namespace {

template <class F>
void each_slot_and_variant(std::span<const Value> slots, std::span<const Value> groups, F&& visit) {
    for (const Value& slot : slots) visit(slot);
    for (const Value& group : groups) {
        for (const Value& variant : draft::elements(draft::member(group, "variants"))) visit(variant);
    }
}

}  // namespace

// The result is never below start. With start 500 and slots 0+900 and 1000+500 it goes from 500 to
// 900 to 1500. The sum saturates, so a huge duration gives the maximum instead of wrapping round
// to a small end.
std::uint64_t max_segment_end_ms(std::uint64_t start, std::span<const Value> slots, std::span<const Value> groups) {
    std::uint64_t end = start;
    each_slot_and_variant(slots, groups, [&](const Value& object) {
        end = std::max(end, draft::saturating_add(draft::json_u64(draft::member(object, "start_ms")),
                                                  draft::json_u64(draft::member(object, "duration_ms"))));
    });
    return end;
}

void collect_locator_keys(std::unordered_set<std::string>& keys, std::span<const Value> slots,
                          std::span<const Value> first_groups, std::span<const Value> second_groups) {
    const auto insert = [&](const Value& object) { keys.insert(draft::segment_locator_key(object)); };
    each_slot_and_variant(slots, first_groups, insert);
    // The slots were visited in the call above, so this one passes an empty span and adds just the
    // variants of the second groups.
    each_slot_and_variant({}, second_groups, insert);
}

void union_track_sets(std::unordered_set<std::uint64_t>& out, const std::unordered_set<std::uint64_t>& a,
                      const std::unordered_set<std::uint64_t>& b, const std::unordered_set<std::uint64_t>& c) {
    for (const auto* set : {&a, &b, &c}) out.insert(set->begin(), set->end());
}

NestedTextDraft pick_nested_text_draft(std::span<const Value> nested_drafts, NestedTextDraft accumulator) {
    for (std::size_t i = 0; i < nested_drafts.size(); ++i) {
        const Value* inner = draft::member(nested_drafts[i], "draft");
        if (inner == nullptr) continue;
        std::string label = "root.drafts[" + std::to_string(i) + "]";
        std::vector<VideoTemplateTextSegment> records;
        draft::collect_text_segments(*inner, label, records);
        // The first draft found is taken even with no text segments, provided the accumulator
        // holds none yet. After that >= lets a later draft win a tie: counts 2, 3, 3 pick the
        // third. The same holds against an accumulator passed in with a draft. The chosen pointer
        // borrows from nested_drafts.
        if (accumulator.draft == nullptr || records.size() >= accumulator.count) {
            accumulator = {records.size(), std::move(label), inner};
        }
    }
    return accumulator;
}

namespace {

// Numbers start at 1 and overwrite an earlier index, so call this after sorting or filtering.
// Entries that are not objects are passed over and use up no number.
void number(std::vector<Value>& slots, bool enabled) {
    std::uint64_t index = 0;
    for (Value& slot : slots) {
        if (!slot.is_object()) continue;
        slot.get_object()["index"] = ++index;
        slot.get_object()["enabled"] = enabled;
    }
}

}  // namespace

void number_slots(std::vector<Value>& slots) { number(slots, true); }
void number_excluded_slots(std::vector<Value>& slots) { number(slots, false); }

// Prefers <stem>.json and otherwise takes the first .json file in sorted order, with the extension
// compared without regard to case. No file, or one that cannot be read or parsed, gives an empty
// object, so a caller cannot tell these cases apart.
Value read_preset_manifest(const fs::path& folder, std::string_view stem) {
    fs::path path = folder / (std::string(stem) + ".json");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // Cleared so that an empty path after the loop means that no .json file was found.
        path.clear();
        for (const auto& entry : list_dir_sorted(folder)) {
            if (ascii_iequals(entry.path().extension().string(), ".json")) {
                path = entry.path();
                break;
            }
        }
    }
    if (path.empty()) return Object{};
    auto manifest = read_json_file(path);
    return manifest ? std::move(*manifest) : Value(Object{});
}

// The order of the extensions is the order of preference: with "mp4" before "mov", a folder
// holding both gives the mp4. Extensions are passed without the dot.
std::optional<fs::path> find_media_file_by_extensions(const fs::path& folder, std::string_view stem,
                                                      std::span<const std::string_view> extensions) {
    for (const std::string_view extension : extensions) {
        fs::path path = folder / (std::string(stem) + "." + std::string(extension));
        std::error_code ec;
        // symlink_status looks at the entry itself and does not follow a link, so a link is found
        // by its own name whatever it points to.
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return path;
    }
    return std::nullopt;
}

}  // namespace tarvo::templates
