/*
 * Walks a draft's tracks, segments and materials to find which materials refer to which others,
 * and turns the timeline into records for output. Reference searches take the ids named by
 * segments as seeds and follow ids through the JSON of indexed materials. SegmentRefsByMaterial,
 * PackagedPathsByMaterial and TimelineSegments read their input once so that later questions need
 * no new scan. They keep pointers into the JSON they were built from, which must therefore outlive
 * them unchanged. TimelineSegments feeds the track records, written either packed or as a tree.
 */
#include "draft/walkers.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "draft/style_pairing.h"

namespace tarvo::draft {

// Appends the ids found in `value` that the list doesn't hold yet, in order of appearance. A
// string counts only if the whole of it is an id of the index; object keys are not looked at.
void collect_referenced_material_ids(const Value& value, const DraftMaterialIndex& index,
                                     std::vector<std::string>& list) {
    std::unordered_set<std::string_view> seen(list.begin(), list.end());
    std::vector<std::string> found;
    // Depth-first with an explicit stack: material JSON comes from outside and
    // may be nested deeper than the call stack allows.
    std::vector<const Value*> stack{&value};
    std::vector<const json::bj::key_value_pair*> members;
    while (!stack.empty()) {
        const Value* current = stack.back();
        stack.pop_back();
        if (const json::bj::string* text = current->if_string()) {
            const std::string_view id(text->data(), text->size());
            if (index.contains(id) && seen.insert(id).second) found.emplace_back(id);
        } else if (const Array* array = current->if_array()) {
            // The stack hands back the last value pushed first, so elements go on in reverse: for
            // [a, b], b is pushed, then a, and a is visited first.
            for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back(&*it);
        } else if (const Object* object = current->if_object()) {
            // Members are visited in key order, so the resulting list doesn't depend on the order
            // in which an object happens to hold them.
            members.clear();
            for (const auto& entry : *object) members.push_back(&entry);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&(*it)->value());
        }
    }
    // `seen` borrows from the tree and from `list`, so the list grows only now.
    for (std::string& id : found) list.push_back(std::move(id));
}

namespace {

// Calls `reach` with every string in the value that is an id of the index,
// in no particular order.
template <class Reach>
void visit_indexed_ids(const Value& value, const DraftMaterialIndex& index, std::vector<const Value*>& stack,
                       Reach&& reach) {
    // The caller lends the stack so that its memory is reused from one material to the next.
    // `reach` must not touch it while the walk is running.
    stack.clear();
    stack.push_back(&value);
    while (!stack.empty()) {
        const Value* current = stack.back();
        stack.pop_back();
        if (const json::bj::string* text = current->if_string()) {
            const std::string_view id(text->data(), text->size());
            // The view handed on points into the JSON tree and stays usable only as long as the
            // tree does.
            if (index.contains(id)) reach(id);
        } else if (const Array* array = current->if_array()) {
            for (const Value& element : *array) stack.push_back(&element);
        } else if (const Object* object = current->if_object()) {
            for (const auto& entry : *object) stack.push_back(&entry.value());
        }
    }
}

// The closure from the seeds and the ids named in the material's own JSON:
// every id reached, and the ids named in the JSON of each indexed one
// reached, never the id itself.
std::vector<std::string> expand_references(const std::vector<std::string>& seeds, std::string_view id,
                                           const DraftMaterialIndex& index) {
    // Holds views, not copies: they point into `seeds` and into the JSON of the materials, both of
    // which outlive this function's work.
    std::unordered_set<std::string_view> collected;
    std::vector<const Value*> pending;
    const auto reach = [&](std::string_view ref) {
        // The insert lets each id through once, so circular references end. If m names a, a names
        // b, and b names a and m, the result is a and b; m itself is refused before it can be
        // stored.
        if (ref == id || !collected.insert(ref).second) return;
        // A seed may be unknown to the index. It still belongs to the result, but there is no JSON
        // to follow from it.
        if (const IndexedMaterial* material = index.find(ref)) pending.push_back(material->material);
    };
    for (const std::string& seed : seeds) reach(seed);
    std::vector<const Value*> stack;
    // The material's own JSON has to be walked explicitly, because `reach` refuses its id and
    // would never queue it.
    if (const IndexedMaterial* own = index.find(id)) visit_indexed_ids(*own->material, index, stack, reach);
    while (!pending.empty()) {
        const Value* material = pending.back();
        pending.pop_back();
        visit_indexed_ids(*material, index, stack, reach);
    }
    std::vector<std::string> result(collected.begin(), collected.end());
    // A hash set has no dependable order, so sorting is what makes the result the same from run to
    // run.
    std::sort(result.begin(), result.end());
    return result;
}

// Adds the strings of one reference list, keeping the first of equal ones. `seen` is shared
// between calls so that repeats across segments are dropped too.
void add_seeds(const Value* refs, std::vector<std::string>& seeds, std::unordered_set<std::string>& seen) {
    for (const Value& ref : elements(refs)) {
        if (!ref.is_string()) continue;
        std::string text(string_or_empty(&ref));
        if (seen.insert(text).second) seeds.push_back(std::move(text));
    }
}

}  // namespace

// Several segments may use the same material, so the extra references of all of them are united
// before the search. Each call scans every segment of the draft; for many ids, build a
// SegmentRefsByMaterial once and use the other overload.
std::vector<std::string> collect_material_references(const Value& draft, std::string_view id,
                                                     const DraftMaterialIndex& index) {
    std::vector<std::string> seeds;
    std::unordered_set<std::string> seen;
    for (const Value& track : DraftDocument(draft).tracks()) {
        for (const Value& segment : DraftTrack(&track).segments()) {
            const Value* material_id = member(segment, "material_id");
            // Only a string `material_id` can match; a segment where it is missing or of another
            // type is passed over.
            if (material_id == nullptr || !material_id->is_string() || string_or_empty(material_id) != id) continue;
            add_seeds(member(segment, "extra_material_refs"), seeds, seen);
        }
    }
    return expand_references(seeds, id, index);
}

SegmentRefsByMaterial::SegmentRefsByMaterial(const Value& draft) {
    for (const Value& track : DraftDocument(draft).tracks()) {
        for (const Value& segment : DraftTrack(&track).segments()) {
            const Value* material_id = member(segment, "material_id");
            if (material_id == nullptr || !material_id->is_string()) continue;
            // A pointer to the list is stored, not its contents. A segment without references may
            // leave a null pointer here, which add_seeds receives just as it does in the direct
            // scan.
            refs_[string_or_empty(material_id)].push_back(member(segment, "extra_material_refs"));
        }
    }
}

// The span looks into the table and is valid only while this object lives. An unknown id gives an
// empty span.
std::span<const Value* const> SegmentRefsByMaterial::refs_of(std::string_view material_id) const {
    const auto it = refs_.find(material_id);
    if (it == refs_.end()) return {};
    return it->second;
}

// Gives the same result as the overload that scans the draft, since both gather seeds under the
// same conditions and share the expansion.
std::vector<std::string> collect_material_references(const SegmentRefsByMaterial& segments, std::string_view id,
                                                     const DraftMaterialIndex& index) {
    std::vector<std::string> seeds;
    std::unordered_set<std::string> seen;
    for (const Value* refs : segments.refs_of(id)) add_seeds(refs, seeds, seen);
    return expand_references(seeds, id, index);
}

// True for a text track with at least three segments that use a text material. Counting stops at
// the third; other segments are skipped without resetting the count, so they may lie in between.
bool find_material_segments(const Value& track, const DraftMaterialIndex& index) {
    if (!is_text_track(track)) return false;
    std::size_t count = 0;
    for (const Value& segment : DraftTrack(&track).segments()) {
        if (is_text_material_id(member(segment, "material_id"), index) && ++count >= 3) return true;
    }
    return false;
}

// Builds the whole table for a single answer. To ask for several ids, keep one
// PackagedPathsByMaterial and call paths_of on it.
std::vector<Value> packaged_resource_paths(std::span<const Value> entries, std::string_view material_id) {
    return PackagedPathsByMaterial(entries).paths_of(material_id);
}

PackagedPathsByMaterial::PackagedPathsByMaterial(std::span<const Value> entries) {
    for (const Value& entry : entries) {
        const Value* path = member(entry, "package_path");
        if (path == nullptr) continue;
        for (const Value& reference : elements(member(entry, "references"))) {
            const Value* id = member(reference, "material_id");
            if (id == nullptr || !id->is_string()) continue;
            std::vector<const Value*>& paths = paths_[string_or_empty(id)];
            // Each entry at most once, however many of its references name the id.
            if (paths.empty() || paths.back() != path) paths.push_back(path);
        }
    }
}

// Returns copies in the order of the entries, so the result doesn't depend on the table or its
// source. An unknown id gives an empty vector.
std::vector<Value> PackagedPathsByMaterial::paths_of(std::string_view material_id) const {
    std::vector<Value> out;
    if (const auto it = paths_.find(material_id); it != paths_.end()) {
        out.reserve(it->second.size());
        for (const Value* path : it->second) out.push_back(copy_value(*path));
    }
    return out;
}

// Yields one entry per animation, in the order of the references and then of each material's list.
// References that lead to no animation material are skipped, and a reference given twice yields
// its animations twice.
std::vector<Value> material_animation_entries(const Value* extra_material_refs, const DraftMaterialIndex& index) {
    std::vector<Value> entries;
    for (const Value& ref : elements(extra_material_refs)) {
        const IndexedMaterial* material = find_animation_material(&ref, index);
        if (material == nullptr) continue;
        for (const Value& animation : elements(member(*material->material, "animations"))) {
            Object entry;
            // All three keys are written for every entry, so readers can count on their presence
            // even where the animation lacks one.
            for (const std::string_view key : {"type", "name", "resource_id"}) {
                entry[key] = string_or_empty(member(animation, key));
            }
            entries.emplace_back(std::move(entry));
        }
    }
    return entries;
}

namespace {

// Touches only the segment itself and leaves the material lookup to the callers, which lets
// TimelineSegments do its lookups in batches. The fields point into the segment and must not
// outlive it.
SegmentFields read_fields_only(const Value& segment) {
    SegmentFields fields;
    fields.segment = &segment;
    // Ties each JSON member name to the field that receives it, so a further member needs a row
    // here as well as a field.
    static constexpr std::pair<std::string_view, const Value* SegmentFields::*> kMembers[] = {
        {"id", &SegmentFields::id},
        {"material_id", &SegmentFields::material_id},
        {"target_timerange", &SegmentFields::target_timerange},
        {"source_timerange", &SegmentFields::source_timerange},
        {"extra_material_refs", &SegmentFields::extra_material_refs},
        {"volume", &SegmentFields::volume},
        {"clip", &SegmentFields::clip},
    };
    read_named_members(segment, kMembers, fields);
    return fields;
}

}  // namespace

// For a single segment: the material is looked up at once, while the extra references are left
// unresolved.
SegmentFields read_segment_fields(const Value& segment, const DraftMaterialIndex& index) {
    SegmentFields fields = read_fields_only(segment);
    fields.material = index.find(string_or_empty(fields.material_id));
    return fields;
}

// Lays the segments of all tracks end to end in one vector, and each track remembers its first
// position and its count. Tracks with 2, 0 and 3 segments start at 0, 2 and 2.
TimelineSegments::TimelineSegments(const Value& draft, const DraftMaterialIndex& index) {
    const std::span<const Value> tracks = DraftDocument(draft).tracks();
    tracks_.reserve(tracks.size());
    std::size_t total = 0;
    for (const Value& track : tracks) total += DraftTrack(&track).segments().size();
    segments_.reserve(total);
    for (const Value& track : tracks) {
        const std::span<const Value> items = DraftTrack(&track).segments();
        tracks_.push_back(Track{&track, segments_.size(), items.size()});
        for (const Value& segment : items) segments_.push_back(read_fields_only(segment));
    }
    // Every material id and reference is then looked up, in batches of a
    // few dozen (see find_each): the builders ask for them again and again,
    // each lookup a few reads far apart in memory. A batch this small adds
    // nothing to the memory the tree fills.
    std::size_t ref_count = 0;
    for (const SegmentFields& fields : segments_) ref_count += elements(fields.extra_material_refs).size();
    // The full size is set before any lookup, because look_up keeps addresses of these slots and
    // the segments keep spans over them. Growing the vector later would leave both dangling. Slots
    // start as null, the value for a reference that isn't a string.
    refs_.assign(ref_count, nullptr);
    constexpr std::size_t kBatch = 64;
    std::string_view ids[kBatch];
    const IndexedMaterial** places[kBatch];
    const IndexedMaterial* found[kBatch];
    std::size_t pending = 0;
    // Resolves the waiting ids together and writes each result to the place noted beside it.
    // Results appear in the fields only after this has run.
    const auto flush = [&] {
        index.find_each(std::span(ids, pending), std::span(found, pending));
        for (std::size_t i = 0; i < pending; ++i) *places[i] = found[i];
        pending = 0;
    };
    const auto look_up = [&](std::string_view id, const IndexedMaterial** place) {
        ids[pending] = id;
        places[pending] = place;
        // Flushing as soon as the arrays are full keeps the next write in bounds. With 130
        // lookups, two batches of 64 go out here and the last 2 wait for the final flush.
        if (++pending == kBatch) flush();
    };
    std::size_t ref_at = 0;
    for (SegmentFields& fields : segments_) {
        // Taking the address of the field is sound because `segments_` received its last element
        // above.
        look_up(string_or_empty(fields.material_id), &fields.material);
        const std::span<const Value> refs = elements(fields.extra_material_refs);
        for (std::size_t i = 0; i < refs.size(); ++i) {
            // A reference that isn't a string still takes up its slot, so positions agree with the
            // JSON list: for ["a", 5, "b"] the middle slot stays null and "b" is in the third.
            if (refs[i].is_string()) look_up(string_or_empty(&refs[i]), &refs_[ref_at + i]);
        }
        fields.refs = std::span<const IndexedMaterial* const>(refs_).subspan(ref_at, refs.size());
        ref_at += refs.size();
    }
    // Picks up the last, partly filled batch; without it up to 63 lookups would stay unresolved.
    flush();
}

namespace {

// The records are packed as they are met: as trees they are tens of
// thousands of small objects, made while the draft's tree fills the memory.
void write_segment_record(json::Packed& out, const SegmentFields& segment, std::size_t position) {
    json::PackedRecord record(out);
    record.key("segment_index").number(position);
    record.key("segment_id").string(string_or_empty(segment.id));
    record.key("material_id").string(string_or_empty(segment.material_id));
    // A material that wasn't found gives an empty bucket name, so the key is present in every
    // record.
    record.key("material_bucket").string(segment.material != nullptr ? segment.material->bucket : std::string_view());
    record.key("target_timerange").value_or_null(segment.target_timerange);
    record.key("source_timerange").value_or_null(segment.source_timerange);
    record.key("extra_material_refs").value_or_null(segment.extra_material_refs);
    record.key("volume").value_or_null(segment.volume);
    record.end();
}

void write_track_record(json::Packed& out, const Value& track, std::size_t position,
                        std::span<const SegmentFields> items) {
    json::PackedRecord record(out);
    record.key("track_index").number(position);
    record.key("track_id").string(string_or_empty(member(track, "id")));
    record.key("type").string(string_or_empty(member(track, "type")));
    record.key("name").string(string_or_empty(member(track, "name")));
    record.key("segments");
    out.begin_array();
    // The position counts within this track, so `segment_index` starts again from 0 for every
    // track. The array goes straight to `out` and has to be closed before the record is.
    for (std::size_t i = 0; i < items.size(); ++i) write_segment_record(out, items[i], i);
    out.end_array();
    record.end();
}

}  // namespace

// Every track gets a record, even one without segments, so the index of a record equals the
// position of its track.
void write_track_records(json::Packed& out, const TimelineSegments& timeline) {
    out.begin_array();
    for (std::size_t i = 0; i < timeline.track_count(); ++i) {
        write_track_record(out, timeline.track(i), i, timeline.segments(i));
    }
    out.end_array();
}

// Packs first and then builds the tree in one go. `build` uses up the packed data, and the array
// is moved out of the temporary result within the same expression. as_array fits because
// write_track_records always writes an array.
Array build_track_records(const TimelineSegments& timeline) {
    json::Packed packed;
    write_track_records(packed, timeline);
    return std::move(std::move(packed).build(json::bj::storage_ptr()).as_array());
}

// The timeline is needed only during the call; the returned array doesn't refer to it.
Array build_track_records(const Value& draft, const DraftMaterialIndex& index) {
    return build_track_records(TimelineSegments(draft, index));
}

// Types are compared exactly, so "Music" falls to "audio", as do missing and unknown types. The
// returned views point to string literals and never expire.
std::string_view audio_asset_group(const Value& asset) {
    const std::string_view type = string_or_empty(member(asset, "type"));
    if (type == "music") return "music";
    if (type == "sound") return "sound_effects";
    return "audio";
}

}  // namespace tarvo::draft
