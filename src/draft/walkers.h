#pragma once
// Walkers over a draft and its material index that the draft-template
// analysis shares: material dependencies, the subtitle-track test, packaged
// files of a material, segment animations and the track and segment records.
// None fails or writes anything.

#include <cstddef>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/json_packed.h"
#include "draft/draft_model.h"
#include "draft/material_index.h"

namespace tarvo::draft {

// Appends, in first-seen order, every string anywhere in the value (object
// members in ascending key order, never the keys) that is an id of the index
// and not yet in the list.
void collect_referenced_material_ids(const Value& value, const DraftMaterialIndex& index,
                                     std::vector<std::string>& list);

// The transitive closure of the materials that a material depends on: the
// `extra_material_refs` of the segments using it and the ids named in the
// material's JSON, followed through every indexed material reached. Sorted,
// each id once, never the id itself.
std::vector<std::string> collect_material_references(const Value& draft, std::string_view id,
                                                     const DraftMaterialIndex& index);

// The `extra_material_refs` of every segment of a draft's tracks by the
// segment's `material_id`, for callers that ask collect_material_references
// of many materials: it spares a walk over every segment per question.
class SegmentRefsByMaterial {
public:
    explicit SegmentRefsByMaterial(const Value& draft);
    std::span<const Value* const> refs_of(std::string_view material_id) const;

private:
    std::unordered_map<std::string_view, std::vector<const Value*>> refs_;
};
std::vector<std::string> collect_material_references(const SegmentRefsByMaterial& segments, std::string_view id,
                                                     const DraftMaterialIndex& index);

// A standard subtitle track: `type` exactly "text" and at least three
// segments whose `material_id` lies in the bucket `texts`.
bool find_material_segments(const Value& track, const DraftMaterialIndex& index);

// Copies of `package_path` of the resource entries with a reference to the
// material, each entry at most once, in entry order.
std::vector<Value> packaged_resource_paths(std::span<const Value> entries, std::string_view material_id);

// packaged_resource_paths for every material id at once, for callers that
// ask about many materials: one walk over the entries instead of one per
// question. Borrows the entries, which must outlive it.
class PackagedPathsByMaterial {
public:
    explicit PackagedPathsByMaterial(std::span<const Value> entries);
    std::vector<Value> paths_of(std::string_view material_id) const;

private:
    // Entries in entry order, each once per id; only entries with a path.
    std::unordered_map<std::string_view, std::vector<const Value*>> paths_;
};

// {type, name, resource_id} of every animation of the `material_animations`
// materials that a segment's `extra_material_refs` name, in order.
std::vector<Value> material_animation_entries(const Value* extra_material_refs, const DraftMaterialIndex& index);

// The members of one segment that the analysis reads, with its indexed
// material: found in one pass over the segment's members. Several builders
// walk every segment; looking each member up by key in each of them cost more
// than what they build (a 40-member object is hashed, and its table is far
// from the last one read).
struct SegmentFields {
    const Value* segment = nullptr;
    const Value* id = nullptr;
    const Value* material_id = nullptr;
    const Value* target_timerange = nullptr;
    const Value* source_timerange = nullptr;
    const Value* extra_material_refs = nullptr;
    const Value* volume = nullptr;
    const Value* clip = nullptr;
    // index.find of the material id (string_or_empty, untrimmed).
    const IndexedMaterial* material = nullptr;
    // index.find of each element of extra_material_refs, in their order:
    // null for one that is no string or names no material. Only
    // TimelineSegments fills it (it holds the list).
    std::span<const IndexedMaterial* const> refs;
};
SegmentFields read_segment_fields(const Value& segment, const DraftMaterialIndex& index);

// SegmentFields of every segment of every track of a draft, read once for
// every builder of one analysis. Borrows the draft and the index, which must
// outlive it and stay unchanged.
class TimelineSegments {
public:
    TimelineSegments(const Value& draft, const DraftMaterialIndex& index);
    // The segments' lists of references point into this one's own.
    TimelineSegments(const TimelineSegments&) = delete;
    TimelineSegments& operator=(const TimelineSegments&) = delete;
    TimelineSegments(TimelineSegments&&) noexcept = default;
    TimelineSegments& operator=(TimelineSegments&&) noexcept = default;
    // Every element of `tracks`, objects or not: a position here is a track_index.
    std::size_t track_count() const { return tracks_.size(); }
    const Value& track(std::size_t position) const { return *tracks_[position].track; }
    // The position of a segment in this span is its segment_index.
    std::span<const SegmentFields> segments(std::size_t position) const {
        return std::span<const SegmentFields>(segments_).subspan(tracks_[position].first, tracks_[position].count);
    }

private:
    struct Track {
        const Value* track;
        std::size_t first;
        std::size_t count;
    };
    std::vector<Track> tracks_;
    std::vector<SegmentFields> segments_;
    std::vector<const IndexedMaterial*> refs_;
};

// The TemplateTrack records of the manifest, one per element of the draft's
// `tracks`, each with a TemplateTrackSegment record per segment, packed into
// `out` as one array (members in record order).
void write_track_records(json::Packed& out, const TimelineSegments& timeline);
// The same records as a tree.
Array build_track_records(const Value& draft, const DraftMaterialIndex& index);
Array build_track_records(const TimelineSegments& timeline);

// The asset group of an audio asset by its `type`: "music", "sound_effects"
// or "audio".
std::string_view audio_asset_group(const Value& asset);

}  // namespace tarvo::draft
