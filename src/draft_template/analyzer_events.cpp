// Every placement of a reusable asset on the main timeline as a TemplateEvent.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "draft/style_pairing.h"
#include "draft/walkers.h"
#include "draft_template/analyzer_builders.h"

namespace tarvo::draft_template {

using draft::copy_or_null;
using draft::copy_value;
using draft::elements;
using draft::member;
using draft::string_or_empty;

namespace {

// What the events of one segment have in common. write_template_events makes one for each segment,
// yet events, seen, text and repairs refer to objects that live through the whole walk, so their
// memory is used again. It owns nothing and must not be kept beyond its turn of the loop.
struct SegmentContext {
    const DraftMaterialIndex& index;
    std::size_t track_index;
    std::size_t segment_index;
    std::string_view slug;
    const draft::SegmentFields& segment;
    json::Packed& events;  // the list so far, its array begun
    // The event ids of this segment so far: an id names its track and
    // segment, so only one segment's events can share one.
    std::vector<std::string>& seen;
    // Holds one text at a time: the event's reference first, then its asset reference, so views
    // into the first end where the second begins.
    std::string& text;  // room for the texts of one event
    Repairs& repairs;
};

// A member's value, or the number in its place.
void write_member_or(json::PackedRecord& record, const Value* object, std::string_view key, double fallback) {
    // Only an absent member gives way to the fallback; one that is there is written as it stands,
    // whatever its type.
    const Value* value = member(object, key);
    record.value(value != nullptr ? *value : Value(fallback));
}

// Two overloads, as are those of is_text_dependency: dependencies come as JSON values from a
// draft's arrays or as strings from collect_material_references, and one list template serves
// both.
void write_dependency(json::Packed& out, const Value& id) { out.value(id); }
void write_dependency(json::Packed& out, const std::string& id) { out.string(id); }
bool is_text_dependency(const Value& id, const DraftMaterialIndex& index) { return draft::is_text_material_id(&id, index); }
bool is_text_dependency(const std::string& id, const DraftMaterialIndex& index) {
    return draft::is_text_material_id(std::string_view(id), index);
}

// A segment's references with what the timeline found for each.
struct FoundReferences {
    // Both run in step: found[i] belongs to ids[i]. It holds a reference, so the array must
    // outlive the call it is passed to.
    const Array& ids;
    std::span<const draft::IndexedMaterial* const> found;
};

// With texts_only each id is looked up in the index, and those that name no text are dropped; the
// order of the rest stays.
template <class Dependencies>
void write_dependency_list(json::Packed& out, const Dependencies& dependency_ids, bool texts_only,
                           const DraftMaterialIndex& index) {
    out.begin_array();
    for (const auto& dep : dependency_ids) {
        if (texts_only && !is_text_dependency(dep, index)) continue;
        write_dependency(out, dep);
    }
    out.end_array();
}

// Being no template, this overload is chosen for FoundReferences. It asks the materials already
// found instead of the index. A reference past the end of found still goes into the full list but
// cannot count as a text.
void write_dependency_list(json::Packed& out, const FoundReferences& refs, bool texts_only, const DraftMaterialIndex&) {
    out.begin_array();
    for (std::size_t i = 0; i < refs.ids.size(); ++i) {
        if (texts_only && !(i < refs.found.size() && draft::is_text_material(refs.found[i]))) continue;
        out.value(refs.ids[i]);
    }
    out.end_array();
}

// The events are packed as they are met: a draft places thousands of them,
// made while the draft's tree fills the memory.
template <class Dependencies>
void write_template_event(const SegmentContext& context, std::string_view kind, std::string_view material_id,
                          const Dependencies& dependency_ids) {
    // "event:" and the event id, whose end is the asset's material id.
    std::string& text = context.text;
    // Kind "sticker", track 0, segment 0 and material "st" give "event:sticker:0:0:st". The
    // material id comes last, so colons inside it cannot blur the fields before it.
    text.assign("event:").append(kind).append(":");
    text.append(std::to_string(context.track_index)).append(":");
    text.append(std::to_string(context.segment_index)).append(":").append(material_id);
    const std::string_view event_ref = text;
    // Skips the six characters of "event:", leaving "sticker:0:0:st". Both views point into text,
    // so text must stay unchanged until event_id and event_ref are written.
    const std::string_view place = event_ref.substr(6);
    // One id listed twice in a segment's references would place the same
    // asset twice under one event id; the first placement stands.
    if (std::find(context.seen.begin(), context.seen.end(), place) != context.seen.end()) {
        context.repairs.push_back("重复的 event_id 已合并：" + std::string(place));
        return;
    }
    // Stored as a copy, since text is overwritten further down while seen must last for the whole
    // segment.
    context.seen.emplace_back(place);
    json::Packed& out = context.events;
    // Opened after the check for duplicates, so a merged placement leaves nothing half written in
    // the list.
    json::PackedRecord event(out);
    event.key("event_id").string(place);
    event.key("event_ref").string(event_ref);
    event.key("kind").string(kind);
    // From here event_ref and place no longer hold their texts. The asset reference carries the
    // slug instead of a position, so placements of one asset under one kind share it.
    text.assign(kind).append(":").append(context.slug).append(":").append(material_id);
    event.key("asset_ref").string(text);
    event.key("asset_material_id").string(material_id);
    event.key("track_index").number(context.track_index);
    event.key("segment_index").number(context.segment_index);
    event.key("segment_id").string(string_or_empty(context.segment.id));
    event.key("target_timerange").value_or_null(context.segment.target_timerange);
    // The key is written first and the list then goes straight to the same output as its value;
    // nothing may be written between the two.
    event.key("dependency_ids");
    write_dependency_list(out, dependency_ids, false, context.index);
    event.key("editable_text_material_ids");
    write_dependency_list(out, dependency_ids, true, context.index);
    event.key("enabled").boolean(true);
    // Both members start with the segment's volume, or 1.0 without one: 0.6 in the draft gives 0.6
    // twice.
    if (kind == "bgm" || kind == "sound_effect" || kind == "audio") {
        const Value volume = context.segment.volume != nullptr ? *context.segment.volume : Value(1.0);
        event.key("volume").value(volume);
        event.key("original_volume").value(volume);
    }
    // Other kinds get no transform. The test goes by kind, not bucket: a material of the effects
    // bucket whose kind is "filter" is left without one.
    if (kind == "effect" || kind == "sticker" || kind == "video_effect" || kind == "text_template") {
        const Value* clip = context.segment.clip;
        const Value* transform = member(clip, "transform");
        const Value* scale = member(clip, "scale");
        event.key("transform");
        // Flattens the clip: alpha and rotation lie directly in it, the scale and the position one
        // level down. This inner record must end before the event goes on.
        json::PackedRecord out_transform(out);
        write_member_or(out_transform.key("alpha"), clip, "alpha", 1.0);
        write_member_or(out_transform.key("rotation"), clip, "rotation", 0.0);
        write_member_or(out_transform.key("scale_x"), scale, "x", 1.0);
        write_member_or(out_transform.key("scale_y"), scale, "y", 1.0);
        write_member_or(out_transform.key("x"), transform, "x", 0.0);
        write_member_or(out_transform.key("y"), transform, "y", 0.0);
        out_transform.end();
    }
    event.end();
}

// Buckets whose materials become events when a segment merely refers to them. Texts and audios are
// not among them, so such a reference makes no event of its own.
bool is_decoration_bucket(std::string_view bucket) {
    return bucket == "masks" || bucket == "beats" || bucket == "effects" || bucket == "stickers" ||
           bucket == "transitions" || bucket == "common_mask" || bucket == "audio_fades" ||
           bucket == "video_effects" || bucket == "audio_effects";
}

}  // namespace

Array build_template_events(const Value& draft_value, const DraftMaterialIndex& index, std::string_view slug,
                            Repairs& repairs) {
    // The timeline is a temporary that lives until the inner call has returned.
    return build_template_events(draft_value, draft::TimelineSegments(draft_value, index), index, slug, repairs);
}

Array build_template_events(const Value& draft_value, const draft::TimelineSegments& timeline,
                            const DraftMaterialIndex& index, std::string_view slug, Repairs& repairs) {
    json::Packed packed;
    write_template_events(packed, draft_value, timeline, index, slug, repairs);
    return std::move(std::move(packed).build(json::bj::storage_ptr()).as_array());
}

// Writes one complete array, track by track and segment by segment: first the segment's own asset,
// then its decorations in the order of its references.
void write_template_events(json::Packed& events, const Value& draft_value, const draft::TimelineSegments& timeline,
                           const DraftMaterialIndex& index, std::string_view slug, Repairs& repairs) {
    events.begin_array();
    std::vector<std::string> seen;
    std::string text;
    // Only texts and text templates ask for dependencies: most drafts never
    // need the map of every segment's references.
    std::optional<draft::SegmentRefsByMaterial> segment_refs_holder;
    const auto segment_refs = [&]() -> const draft::SegmentRefsByMaterial& {
        if (!segment_refs_holder) segment_refs_holder.emplace(draft_value);
        return *segment_refs_holder;
    };
    // Declared outside the loops because FoundReferences keeps a reference to it when a segment
    // has no array of references.
    const Array no_dependencies;
    for (std::size_t t = 0; t < timeline.track_count(); ++t) {
        // Decided per track. On other tracks a plain text makes no event, though its decorations
        // still do.
        const bool template_texts = is_template_text_track(timeline.track(t), index);
        const auto segments = timeline.segments(t);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const draft::SegmentFields& segment = segments[s];
            seen.clear();
            const SegmentContext context{index, t, s, slug, segment, events, seen, text, repairs};
            const std::string_view id = string_or_empty(segment.material_id);
            const Value* refs_value = segment.extra_material_refs;
            const auto refs = elements(refs_value);
            bool decorations = true;
            if (const draft::IndexedMaterial* found = segment.material) {
                const std::string_view bucket = found->bucket;
                if (bucket == "texts") {
                    if (template_texts) {
                        std::vector<std::string> deps = draft::collect_material_references(segment_refs(), id, index);
                        // The text depends on itself too, which puts its own id among the editable
                        // texts: a sticker "st" and text "a" give dependencies [st, a] and
                        // editable [a].
                        deps.emplace_back(id);
                        write_template_event(context, "text_template", id, deps);
                    }
                } else if (bucket == "text_templates") {
                    write_template_event(context, "text_template", id,
                                         draft::collect_material_references(segment_refs(), id, index));
                    // What a text template refers to is already in its dependency list, so it is
                    // not placed a second time as decorations.
                    decorations = false;
                } else if (bucket == "audios" || bucket == "effects" || bucket == "stickers" ||
                           bucket == "video_effects") {
                    const Array* refs_array = draft::as_array(refs_value);
                    write_template_event(context, asset_kind_for_bucket(bucket, *found->material), id,
                                         FoundReferences{refs_array != nullptr ? *refs_array : no_dependencies,
                                                         segment.refs});
                }
            }
            if (!decorations) continue;
            // Reached also when the segment's own material is unknown or, like a video, makes no
            // event. An asset that its own segment lists as a reference meets its id in seen and
            // is merged.
            for (std::size_t r = 0; r < segment.refs.size(); ++r) {
                const draft::IndexedMaterial* found = segment.refs[r];
                // Comes before get_string below, which expects a string: refs[r] is read only
                // where a material was found for it.
                if (found == nullptr || !is_decoration_bucket(found->bucket)) continue;
                write_template_event(context, asset_kind_for_bucket(found->bucket, *found->material),
                                     refs[r].get_string(), no_dependencies);
            }
        }
    }
    events.end_array();
}

}  // namespace tarvo::draft_template
