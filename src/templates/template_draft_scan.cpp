/*
 * Flattens a draft and its nested compound drafts into JSON records, one for each text or video
 * segment whose material is found and usable. draft_levels first walks the nesting and lists the
 * levels; scan_draft_levels then scans them one by one. For a level, scan_level indexes the
 * materials by id, lists the segments of the wanted tracks, joins each with its material and
 * appends the records to the caller's lists. Levels and places hold pointers into the draft tree,
 * so the tree must stay unchanged until the scan is done.
 */
#include "templates/template_draft_scan.h"

#include <cmath>
#include <span>
#include <utility>

#include "app/in_runs.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/readers.h"
#include "draft/text_segments.h"

namespace tarvo::templates {

using draft::DraftSegment;
using draft::DraftTimeRange;
using draft::json_u64;
using draft::member;
using draft::string_or_empty;

namespace {

// A finished record of either kind has 14 members, six from place_fields and eight of its own, so
// 16 leaves room for two more.
constexpr std::size_t kSlotMembers = 16;

// JSON has no infinity or NaN, so such a value is stored as null, like a missing one.
json::Value finite_or_null(std::optional<double> y) {
    if (!y || !std::isfinite(*y)) return nullptr;
    return *y;
}

json::Object place_fields(std::string_view material_id, std::size_t track, std::size_t segment,
                          std::string_view draft_path, const DraftTimeRange& range) {
    // Room for every member a slot gets (here, as an excluded text or
    // medium, and its number): a draft makes them by the ten thousand.
    json::Object record;
    record.reserve(kSlotMembers);
    record["material_id"] = material_id;
    record["track_index"] = static_cast<std::uint64_t>(track);
    record["segment_index"] = static_cast<std::uint64_t>(segment);
    record["draft_path"] = draft_path;
    record["start_ms"] = range.start_ms();
    record["duration_ms"] = range.duration_ms();
    return record;
}

json::Object excluded_text(json::Object record, const json::Value& segment, const json::Value& material,
                           std::string text, std::string_view reason) {
    // The segment's own offset wins and the material's is the fallback. The test is for presence,
    // not for the value: an offset of 0 counts, and one that is present but not finite ends as
    // null without asking the material.
    std::optional<double> y = draft::read_vertical_offset(&segment);
    if (!y) y = draft::read_vertical_offset(&material);
    record["y"] = finite_or_null(y);
    const json::Value* type = member(material, "type");
    record["material_type"] =
        type != nullptr && type->is_string() ? draft::ascii_lower(string_or_empty(type)) : std::string("text");
    record["sample_chars"] = static_cast<std::uint64_t>(visible_text_length(text));
    record["suggest_chars"] = draft::suggest_chars_range(text);
    // Copied here and moved on the next line. The order matters, as do the character counts above,
    // which need the text intact.
    record["sample_text"] = text;
    record["original_text"] = std::move(text);
    record["enabled"] = false;
    record["exclude_reason"] = reason;
    return record;
}

json::Object excluded_media(json::Object record, const json::Value& material, std::string_view reason) {
    const json::Value* type = member(material, "type");
    // Kept as written, while a text's type is lowered. The default applies when the type is
    // missing or no string; an empty string stays empty.
    record["material_type"] = type != nullptr && type->is_string() ? string_or_empty(type) : std::string_view("video");
    // A present material_name decides, even when it holds no string.
    const json::Value* name = member(material, "material_name");
    if (name == nullptr) name = member(material, "name");
    record["material_name"] = string_or_empty(name);
    const std::uint64_t width = json_u64(member(material, "width"));
    const std::uint64_t height = json_u64(member(material, "height"));
    record["width"] = width;
    record["height"] = height;
    // Landscape needs a height above zero and a greater width: 1920x1080 qualifies, while
    // 1000x1000, 1920x0 and a medium without sizes are portrait.
    record["orientation"] = height > 0 && width > height ? "landscape" : "portrait";
    // Relies on place_fields having set duration_ms: the segment's own length is the minimum.
    record["min_duration_ms"] = record["duration_ms"];
    record["enabled"] = false;
    record["exclude_reason"] = reason;
    return record;
}


// One segment of a text or video track as a record, or nothing.
struct Place {
    // Points into the draft tree and owns nothing.
    const json::Value* segment;
    // Positions in the draft's own arrays, with tracks and segments that give no record counted
    // too, so they can be used to find the segment again.
    std::size_t track_index;
    std::size_t segment_index;
    bool is_text;
};

// From this many segments on, a level's records are made in runs side by
// side: each record is made from its own segment and material alone.
constexpr std::size_t kRunsFrom = 4000;
constexpr std::size_t kRuns = 4;

// Either list may be left out (null): its kind is then not scanned.
void scan_level(const DraftLevel& level, std::vector<json::Value>* texts_out, std::vector<json::Value>* media_out,
                const std::unordered_set<std::string>& skip) {
    const json::Value* materials = level.materials;
    draft::JsonIdMap texts;
    draft::JsonIdMap media;
    if (texts_out != nullptr) texts = draft::collect_json_ids(member(materials, "texts"));
    if (media_out != nullptr) {
        media = draft::collect_json_ids(member(materials, "videos"));
        // Images go in after videos and replace them: a segment naming an id found in both gets
        // the image.
        for (const auto& [id, material] : draft::collect_json_ids(member(materials, "images"))) {
            media.insert_or_assign(id, material);
        }
    }
    const std::span<const json::Value> tracks = level.tracks;
    std::vector<Place> places;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::string type = draft::ascii_lower(string_or_empty(member(tracks[t], "type")));
        const bool is_text = type == "text";
        if (!is_text && type != "video") continue;
        // A kind the caller left out is dropped before it becomes a place, so its empty material
        // table is never searched.
        if ((is_text ? texts_out : media_out) == nullptr) continue;
        const std::span<const json::Value> segments = draft::elements(member(tracks[t], "segments"));
        for (std::size_t s = 0; s < segments.size(); ++s) places.push_back({&segments[s], t, s, is_text});
    }
    // Shared by the runs: it only reads the tables, the level and the skip set, and writes to the
    // two lists it is given. Anything else changed in here would be a data race.
    const auto scan = [&](std::span<const Place> part, std::vector<json::Value>& texts_found,
                          std::vector<json::Value>& media_found) {
        for (const Place& place : part) {
            const json::Value& segment_value = *place.segment;
            const DraftSegment segment(&segment_value);
            // The segment's id is trimmed before the lookup, and the trimmed form also goes into
            // the record and its locator key.
            const std::string_view id = trim_unicode(segment.material_id());
            if (id.empty()) continue;
            const draft::JsonIdMap& table = place.is_text ? texts : media;
            const auto found = table.find(id);
            if (found == table.end()) continue;
            json::Object record =
                place_fields(id, place.track_index, place.segment_index, level.path, segment.target_timerange());
            if (place.is_text) {
                std::string text = draft::text_material_text(*found->second);
                // Checked before the record is filled in: a text that is blank gives no record at
                // all.
                if (is_blank(text)) continue;
                record = excluded_text(std::move(record), segment_value, *found->second, std::move(text), level.reason);
            } else {
                record = excluded_media(std::move(record), *found->second, level.reason);
            }
            json::Value value(std::move(record));
            // Most drafts have no slot to pass over: no key is made for them.
            if (!skip.empty() && skip.contains(draft::segment_locator_key(value))) continue;
            (place.is_text ? texts_found : media_found).push_back(std::move(value));
        }
    };
    // Stands in for a list left null. Nothing is added to it, since no place of that kind was
    // listed.
    std::vector<json::Value> no_records;
    std::vector<json::Value>& texts_to = texts_out != nullptr ? *texts_out : no_records;
    std::vector<json::Value>& media_to = media_out != nullptr ? *media_out : no_records;
    // Counts places, not records: 3999 are scanned in one pass, 4000 in runs, even if many of them
    // give no record.
    if (places.size() < kRunsFrom) return scan(places, texts_to, media_to);
    struct Run {
        std::vector<json::Value> texts;
        std::vector<json::Value> media;
    };
    auto runs = in_runs(places.size(), kRuns, [&](std::size_t from, std::size_t to) {
        Run run;
        scan(std::span<const Place>(places).subspan(from, to - from), run.texts, run.media);
        return run;
    });
    // The runs cover consecutive parts of places, so appending them in that order restores track
    // and segment order.
    for (Run& run : runs) {
        texts_to.insert(texts_to.end(), std::make_move_iterator(run.texts.begin()),
                        std::make_move_iterator(run.texts.end()));
        media_to.insert(media_to.end(), std::make_move_iterator(run.media.begin()),
                        std::make_move_iterator(run.media.end()));
    }
}

}  // namespace

std::vector<DraftLevel> draft_levels(const json::Value& draft, std::string_view draft_path,
                                     std::string_view exclude_reason) {
    // Depth first with a stack of our own, each level before its nested
    // drafts, which come in order before its next sibling.
    struct Pending {
        const json::Value* draft;
        std::string path;
        std::string_view reason;
    };
    std::vector<Pending> stack{{&draft, std::string(draft_path), exclude_reason}};
    std::vector<DraftLevel> levels;
    while (!stack.empty()) {
        // Moved out before pop_back destroys the element; the pushes below may also move the
        // stack's storage.
        Pending level = std::move(stack.back());
        stack.pop_back();
        if (!level.draft->is_object()) continue;
        const json::Value* materials = member(level.draft, "materials");
        // Without materials no segment can be matched and there are no nested drafts to find, so
        // the whole level is dropped, its tracks included.
        if (materials == nullptr) continue;
        const std::span<const json::Value> nested = draft::elements(draft::at_pointer(level.draft, "/materials/drafts"));
        // Pushed last to first, so that the first nested draft is popped next. The test comes
        // before the decrement, which lets the unsigned index end cleanly at 0 and skips an empty
        // list.
        for (std::size_t i = nested.size(); i-- > 0;) {
            const json::Value* inner = member(nested[i], "draft");
            if (inner == nullptr) continue;
            // The index counts elements without a draft too: if the third element is the first to
            // hold one, it becomes "root.drafts[2]", and its own first nested draft
            // "root.drafts[2].drafts[0]".
            stack.push_back(Pending{inner, level.path + ".drafts[" + std::to_string(i) + "]", kNestedCompound});
        }
        // The path is moved away only now, since the loop above builds the nested paths from it.
        levels.push_back(DraftLevel{materials, draft::DraftDocument(level.draft).tracks(), std::move(level.path),
                                    level.reason});
    }
    return levels;
}

void scan_draft_levels(std::span<const DraftLevel> levels, std::vector<json::Value>* excluded_texts,
                       std::vector<json::Value>* excluded_media, const std::unordered_set<std::string>& skip) {
    for (const DraftLevel& level : levels) scan_level(level, excluded_texts, excluded_media, skip);
}

void scan_draft_texts_and_media(const json::Value& draft, std::vector<json::Value>& excluded_texts,
                                std::vector<json::Value>& excluded_media, std::string_view draft_path,
                                const std::unordered_set<std::string>& skip, std::string_view exclude_reason) {
    // The temporary list of levels lives until the scan returns, and the new records go behind
    // whatever the two lists already hold.
    scan_draft_levels(draft_levels(draft, draft_path, exclude_reason), &excluded_texts, &excluded_media, skip);
}

}  // namespace tarvo::templates
