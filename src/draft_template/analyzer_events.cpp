// Every placement of a reusable asset on the main timeline as a TemplateEvent.

#include <optional>
#include <string>
#include <unordered_set>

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

struct SegmentContext {
    const DraftMaterialIndex& index;
    std::size_t track_index;
    std::size_t segment_index;
    std::string_view slug;
    const draft::SegmentFields& segment;
    Array& events;
    std::unordered_set<std::string>& seen;
    Repairs& repairs;
};

Value member_or(const Value* object, std::string_view key, double fallback) {
    const Value* value = member(object, key);
    return value != nullptr ? copy_value(*value) : Value(fallback);
}

void build_template_event(const SegmentContext& context, std::string_view kind, std::string_view material_id,
                          Array dependency_ids) {
    const std::string place = std::string(kind) + ":" + std::to_string(context.track_index) + ":" +
                              std::to_string(context.segment_index) + ":" + std::string(material_id);
    // One id listed twice in a segment's references would place the same
    // asset twice under one event id; the first placement stands.
    if (!context.seen.insert(place).second) {
        context.repairs.push_back("重复的 event_id 已合并：" + place);
        return;
    }
    Object event;
    event["event_id"] = place;
    event["event_ref"] = "event:" + place;
    event["kind"] = kind;
    event["asset_ref"] = std::string(kind) + ":" + std::string(context.slug) + ":" + std::string(material_id);
    event["asset_material_id"] = material_id;
    event["track_index"] = static_cast<std::uint64_t>(context.track_index);
    event["segment_index"] = static_cast<std::uint64_t>(context.segment_index);
    event["segment_id"] = string_or_empty(context.segment.id);
    event["target_timerange"] = copy_or_null(context.segment.target_timerange);
    Array editable;
    for (const Value& dep : dependency_ids) {
        if (draft::is_text_material_id(&dep, context.index)) editable.emplace_back(dep);
    }
    event["dependency_ids"] = std::move(dependency_ids);
    event["editable_text_material_ids"] = std::move(editable);
    event["enabled"] = true;
    if (kind == "bgm" || kind == "sound_effect" || kind == "audio") {
        const Value volume = context.segment.volume != nullptr ? copy_value(*context.segment.volume) : Value(1.0);
        event["volume"] = volume;
        event["original_volume"] = volume;
    }
    if (kind == "effect" || kind == "sticker" || kind == "video_effect" || kind == "text_template") {
        const Value* clip = context.segment.clip;
        const Value* transform = member(clip, "transform");
        const Value* scale = member(clip, "scale");
        Object out;
        out["alpha"] = member_or(clip, "alpha", 1.0);
        out["rotation"] = member_or(clip, "rotation", 0.0);
        out["scale_x"] = member_or(scale, "x", 1.0);
        out["scale_y"] = member_or(scale, "y", 1.0);
        out["x"] = member_or(transform, "x", 0.0);
        out["y"] = member_or(transform, "y", 0.0);
        event["transform"] = std::move(out);
    }
    context.events.emplace_back(std::move(event));
}

bool is_decoration_bucket(std::string_view bucket) {
    return bucket == "masks" || bucket == "beats" || bucket == "effects" || bucket == "stickers" ||
           bucket == "transitions" || bucket == "common_mask" || bucket == "audio_fades" ||
           bucket == "video_effects" || bucket == "audio_effects";
}

Array ids_array(const std::vector<std::string>& ids) {
    Array out;
    for (const std::string& id : ids) out.emplace_back(id);
    return out;
}

}  // namespace

Array build_template_events(const Value& draft_value, const DraftMaterialIndex& index, std::string_view slug,
                            Repairs& repairs) {
    return build_template_events(draft_value, draft::TimelineSegments(draft_value, index), index, slug, repairs);
}

Array build_template_events(const Value& draft_value, const draft::TimelineSegments& timeline,
                            const DraftMaterialIndex& index, std::string_view slug, Repairs& repairs) {
    Array events;
    std::unordered_set<std::string> seen;
    // Only texts and text templates ask for dependencies: most drafts never
    // need the map of every segment's references.
    std::optional<draft::SegmentRefsByMaterial> segment_refs_holder;
    const auto segment_refs = [&]() -> const draft::SegmentRefsByMaterial& {
        if (!segment_refs_holder) segment_refs_holder.emplace(draft_value);
        return *segment_refs_holder;
    };
    for (std::size_t t = 0; t < timeline.track_count(); ++t) {
        const bool template_texts = is_template_text_track(timeline.track(t), index);
        const auto segments = timeline.segments(t);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const draft::SegmentFields& segment = segments[s];
            const SegmentContext context{index, t, s, slug, segment, events, seen, repairs};
            const std::string_view id = string_or_empty(segment.material_id);
            const Value* refs_value = segment.extra_material_refs;
            const auto refs = elements(refs_value);
            bool decorations = true;
            if (const draft::IndexedMaterial* found = segment.material) {
                const std::string_view bucket = found->bucket;
                if (bucket == "texts") {
                    if (template_texts) {
                        std::vector<std::string> deps = draft::collect_material_references(segment_refs(), id, index);
                        deps.emplace_back(id);
                        build_template_event(context, "text_template", id, ids_array(deps));
                    }
                } else if (bucket == "text_templates") {
                    build_template_event(context, "text_template", id,
                                         ids_array(draft::collect_material_references(segment_refs(), id, index)));
                    decorations = false;
                } else if (bucket == "audios" || bucket == "effects" || bucket == "stickers" ||
                           bucket == "video_effects") {
                    const Array* refs_array = draft::as_array(refs_value);
                    build_template_event(context, asset_kind_for_bucket(bucket, *found->material), id,
                                         refs_array != nullptr ? Array(*refs_array, json::bj::storage_ptr()) : Array{});
                }
            }
            if (!decorations) continue;
            for (const Value& ref : refs) {
                if (!ref.is_string()) continue;
                const draft::IndexedMaterial* found = index.find(ref.get_string());
                if (found == nullptr || !is_decoration_bucket(found->bucket)) continue;
                build_template_event(context, asset_kind_for_bucket(found->bucket, *found->material),
                                     ref.get_string(), Array{});
            }
        }
    }
    return events;
}

}  // namespace tarvo::draft_template
