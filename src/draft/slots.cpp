/*
 * Turns a draft's JSON into flat lists: text and media slots, audio materials of the music types,
 * and line variants with their paired second line. The slot collector looks at one draft level,
 * while the two music searches go down into nested drafts and extend the path label at each level.
 * Results are appended to lists the caller owns, and the music searches first read what is already
 * there to avoid repeats. One music search lists materials whether or not a segment uses them; the
 * other follows references from active segments.
 */
#include "draft/slots.h"

#include <utility>

#include "app/text.h"
#include "draft/readers.h"

namespace tarvo::draft {

namespace {

// An unnamed compound clip: "复合片段" alone or followed by ASCII digits only.
bool is_unnamed_compound(std::string_view name) {
    constexpr std::string_view kCompound = "复合片段";
    if (!name.starts_with(kCompound)) return false;
    // "复合片段12" passes, while "复合片段 1" does not, because the space is not a digit.
    for (const char c : name.substr(kCompound.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Refs are trimmed before the lookup, so an id with blanks around it still finds its nested draft.
bool names_nested_draft(const Value& segment, const std::unordered_set<std::string>& nested_ids) {
    for (const Value& ref : DraftSegment(&segment).extra_material_refs()) {
        if (ref.is_string() && nested_ids.contains(std::string(trim_unicode(string_or_empty(&ref))))) return true;
    }
    return false;
}

constexpr std::uint64_t kMaxListedNesting = 64;

bool is_music_type(std::string_view type) { return type == "bgm" || type == "music" || type == "extract_music"; }

}  // namespace

// Appends to both lists without clearing them. The stored track and segment indexes count all
// array elements, including skipped ones, so they can be used to find the segment in the draft
// again.
void collect_draft_slots(const Value& draft, std::vector<Value>& text_slots, std::vector<Value>& media_slots,
                         std::string_view draft_path) {
    const DraftDocument document(draft);
    if (!document.has_materials()) return;
    const DraftMaterials materials = document.materials();
    const JsonIdMap texts = collect_json_ids(materials.bucket_value("texts"));
    JsonIdMap media = collect_json_ids(materials.bucket_value("videos"));
    // Images share one map with videos and are added last, so an image replaces a video that has
    // the same id.
    for (const auto& [id, material] : collect_json_ids(materials.bucket_value("images"))) {
        media.insert_or_assign(id, material);
    }
    const std::unordered_set<std::string> nested_ids = collect_object_ids(materials.bucket_value("drafts"));
    // Segments that host a nested draft are left out just at the top level, recognised by the
    // exact label "root". Under another label they are kept as media slots.
    const bool skip_nested_hosts = draft_path == "root" && !nested_ids.empty();

    const std::span<const Value> tracks = document.tracks();
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const DraftTrack track(&tracks[t]);
        const std::string type = ascii_lower(track.type());
        const bool excluded = track.excluded_by_attribute();
        const std::span<const Value> segments = track.segments();
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const DraftSegment segment(&segments[s]);
            if (excluded || segment.excluded_by_attribute()) continue;
            const std::string_view id = trim_unicode(segment.material_id());
            if (id.empty()) continue;
            const DraftTimeRange range = segment.target_timerange();
            // The shared fields are filled before the type is known; a segment that is neither
            // text nor video, or whose material is not found, simply drops the slot.
            Object slot;
            slot["material_id"] = id;
            slot["track_index"] = static_cast<std::uint64_t>(t);
            slot["segment_index"] = static_cast<std::uint64_t>(s);
            slot["draft_path"] = draft_path;
            slot["start_ms"] = range.start_ms();
            slot["duration_ms"] = range.duration_ms();
            if (type == "text") {
                const auto found = texts.find(id);
                if (found == texts.end()) continue;
                std::string text = text_material_text(*found->second);
                // The range has to be worked out before the next line moves the text away.
                slot["suggest_chars"] = suggest_chars_range(text);
                slot["original_text"] = std::move(text);
                text_slots.emplace_back(std::move(slot));
            } else if (type == "video") {
                const auto found = media.find(id);
                if (found == media.end()) continue;
                const Value& material = *found->second;
                const Value* chosen = member(material, "material_name");
                // The fallback depends on the key being absent, not on its content: an empty
                // material_name is kept and does not lead to name.
                if (chosen == nullptr) chosen = member(material, "name");
                const std::string_view name = trim_unicode(string_or_empty(chosen));
                if (is_unnamed_compound(name)) continue;
                if (skip_nested_hosts && names_nested_draft(segments[s], nested_ids)) continue;
                const Value* material_type = member(material, "type");
                const std::uint64_t width = json_u64(member(material, "width"));
                const std::uint64_t height = json_u64(member(material, "height"));
                slot["material_type"] = material_type != nullptr && material_type->is_string()
                                            ? string_or_empty(material_type)
                                            : std::string_view("video");
                slot["material_name"] = name;
                slot["width"] = width;
                slot["height"] = height;
                // Landscape needs a known height smaller than the width: 1920x1080 is landscape,
                // while 1080x1080 and sizes that read as 0 come out as portrait.
                slot["orientation"] = height > 0 && height < width ? "landscape" : "portrait";
                // The slot's own length on the timeline serves as the minimum, so this equals
                // duration_ms.
                slot["min_duration_ms"] = range.duration_ms();
                media_slots.emplace_back(std::move(slot));
            }
        }
    }
}

// Returns the candidates that some segment refers to, in trimmed form. Candidates must be trimmed
// too, or they cannot match. Tracks and segments excluded by attribute are searched as well,
// unlike in the slot collector.
std::unordered_set<std::string> collect_extra_material_refs(const Value& draft,
                                                            const std::unordered_set<std::string>& candidates) {
    std::unordered_set<std::string> found;
    if (candidates.empty()) return found;
    for (const Value& track : DraftDocument(draft).tracks()) {
        for (const Value& segment : DraftTrack(&track).segments()) {
            for (const Value& ref : DraftSegment(&segment).extra_material_refs()) {
                if (!ref.is_string()) continue;
                std::string id(trim_unicode(string_or_empty(&ref)));
                if (candidates.contains(id)) found.insert(std::move(id));
            }
        }
    }
    return found;
}

// Lists music materials of this draft and its nested drafts once per trimmed id. The first one met
// wins, so an outer draft takes precedence over the drafts inside it. The depth passed in is the
// level recorded for the outermost draft.
void list_draft_audio_materials(const Value& draft, std::vector<Value>& out, std::string_view draft_path,
                                std::uint64_t depth) {
    // Ids already in the list are read first, so calling this again with the same list adds no
    // duplicates.
    std::unordered_set<std::string> listed;
    for (const Value& entry : out) {
        const Value* id = member(entry, "material_id");
        if (id != nullptr && id->is_string()) listed.emplace(string_or_empty(id));
    }
    struct Pending {
        const Value* draft;
        std::string path;
        std::uint64_t depth;
    };
    // Depth first with a stack of our own: nesting has no limit here, and a
    // draft 10,000 levels deep must not exhaust the call stack.
    std::vector<Pending> stack{{&draft, std::string(draft_path), depth}};
    std::unordered_set<const Value*> visited;
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        // Every entry carries its draft's label, which grows with the nesting:
        // past this depth (far below anything a parsed draft can reach) the
        // labels alone would fill the memory, so such branches are left out.
        if (current.depth - depth > kMaxListedNesting) continue;
        if (!visited.insert(current.draft).second) continue;
        const DraftDocument document(current.draft);
        if (!document.has_materials()) continue;
        const DraftMaterials materials = document.materials();
        for (const Value& audio : materials.bucket("audios")) {
            const std::string_view raw_type = trim_unicode(string_or_empty(member(audio, "type")));
            if (raw_type.empty()) continue;
            const std::string type = ascii_lower(raw_type);
            if (!is_music_type(type)) continue;
            const std::string id(trim_unicode(string_or_empty(member(audio, "id"))));
            if (id.empty() || listed.contains(id)) continue;
            listed.insert(id);
            Object entry;
            entry["material_id"] = id;
            entry["type"] = type;
            for (const std::string_view key : {"name", "path", "resource_id", "music_id"}) {
                // All four keys are present in an entry, with null where the material lacks one.
                entry[key] = copy_or_null(member(audio, key));
            }
            entry["duration_us"] = copy_or_null(member(audio, "duration"));
            entry["draft_path"] = current.path;
            entry["nested_depth"] = current.depth;
            out.emplace_back(std::move(entry));
        }
        const std::span<const Value> nested = materials.bucket("drafts");
        // Pushing from last to first makes the stack hand the drafts back in array order: for
        // three drafts the pushes are 2, 1, 0, and draft 0 with everything inside it is handled
        // before draft 1.
        for (std::size_t i = nested.size(); i-- > 0;) {
            const NestedDraft element(&nested[i]);
            if (element.draft() == nullptr) continue;
            const Value* id = member(nested[i], "id");
            // A missing, non-string or blank id is replaced by the position, which gives a label
            // such as "root.drafts[2]". A usable id goes in untrimmed.
            const std::string label = id != nullptr && id->is_string() && !is_blank(string_or_empty(id))
                                          ? std::string(string_or_empty(id))
                                          : std::to_string(i);
            stack.push_back(Pending{element.draft(), current.path + ".drafts[" + label + "]", current.depth + 1});
        }
    }
}

namespace {

// The zero bytes keep the parts apart. Joined directly, the ids "ab" and "c" would give the same
// key as "a" and "bc".
std::string music_key(std::string_view music_id, std::string_view resource_id, std::string_view name) {
    std::string key;
    key.reserve(music_id.size() + resource_id.size() + name.size() + 2);
    key.append(music_id).push_back('\0');
    key.append(resource_id).push_back('\0');
    key.append(name);
    return key;
}

// Adds the music one draft uses, then calls itself for each nested draft that is referenced. The
// heard set is shared by all levels, so a track used in both an outer and an inner draft is listed
// once, under the outer path.
void find_music_in(const Value& draft, std::vector<Value>& out, std::string_view path, std::uint64_t depth,
                   std::unordered_set<std::string>& heard) {
    // Bounds the recursion. Unpacking a draft stored as a string costs one level as well, so such
    // drafts use up the limit faster than nesting alone.
    if (depth > 16) return;
    if (draft.is_string()) {
        auto parsed = json::parse(string_or_empty(&draft));
        // Text that does not parse adds nothing and raises no error. The path stays the same,
        // because unpacking the string does not enter another draft.
        if (parsed) find_music_in(*parsed, out, path, depth + 1, heard);
        return;
    }
    const DraftDocument document(draft);
    if (!document.has_materials() || as_array(member(draft, "tracks")) == nullptr) return;
    // Two sets are kept because the tests differ: an audio material must be the material_id of an
    // active segment, while a nested draft may also be named in extra_material_refs. Both hold
    // views into the draft, which stays in place during the call. Ids are compared untrimmed.
    std::unordered_set<std::string_view> used;
    std::unordered_set<std::string_view> referenced;
    for (const Value& track : document.tracks()) {
        if (!segment_is_active(&track)) continue;
        for (const Value& segment : DraftTrack(&track).segments()) {
            if (!segment_is_active(&segment)) continue;
            const Value* material_id = member(segment, "material_id");
            if (material_id != nullptr && material_id->is_string()) {
                used.insert(string_or_empty(material_id));
                referenced.insert(string_or_empty(material_id));
            }
            for (const Value& ref : DraftSegment(&segment).extra_material_refs()) {
                if (ref.is_string()) referenced.insert(string_or_empty(&ref));
            }
        }
    }
    const DraftMaterials materials = document.materials();
    for (const Value& audio : materials.bucket("audios")) {
        if (!segment_is_active(&audio)) continue;
        const std::string_view id = string_or_empty(member(audio, "id"));
        if (!used.contains(id)) continue;
        const std::string type = ascii_lower(trim_unicode(string_or_empty(member(audio, "type"))));
        if (!is_music_type(type)) continue;
        const std::string_view music_id = trim_unicode(string_or_empty(member(audio, "music_id")));
        const std::string_view resource_id = trim_unicode(string_or_empty(member(audio, "resource_id")));
        // Music without either id is left out, even when it has a name.
        if (music_id.empty() && resource_id.empty()) continue;
        std::string_view name = trim_unicode(string_or_empty(member(audio, "name")));
        // A name that merely repeats an id says nothing, so it is emptied before the key is built.
        // Such an entry then equals one with the same ids and no name.
        if (name == music_id || name == resource_id) name = {};
        // This comes after the filters, so a rejected material does not block a later one with the
        // same key.
        if (!heard.insert(music_key(music_id, resource_id, name)).second) continue;
        Object entry;
        entry["material_id"] = id;
        entry["type"] = type;
        entry["name"] = name;
        entry["draft_path"] = path;
        if (!music_id.empty()) entry["music_id"] = music_id;
        if (!resource_id.empty()) entry["resource_id"] = resource_id;
        out.emplace_back(std::move(entry));
    }
    // Nested drafts come after this level's own audio, which gives the outer draft first claim on
    // a key. An unreferenced or inactive one is not entered.
    for (const Value& element : materials.bucket("drafts")) {
        const Value* id = member(element, "id");
        if (id == nullptr || !id->is_string() || !referenced.contains(string_or_empty(id))) continue;
        if (!segment_is_active(&element)) continue;
        const Value* nested = NestedDraft(&element).draft();
        if (nested == nullptr) continue;
        const std::string label = std::string(path) + ".drafts[" + std::string(string_or_empty(id)) + "]";
        find_music_in(*nested, out, label, depth + 1, heard);
    }
}

}  // namespace

void find_draft_music(const Value& draft, std::vector<Value>& out, std::string_view draft_path, std::uint64_t depth) {
    // Entries already in the list count as heard; only those with a string
    // name can equal a new one.
    std::unordered_set<std::string> heard;
    for (const Value& entry : out) {
        const Value* name = member(entry, "name");
        if (name == nullptr || !name->is_string()) continue;
        heard.insert(music_key(string_or_empty(member(entry, "music_id")), string_or_empty(member(entry, "resource_id")),
                               string_or_empty(name)));
    }
    // The caller's depth counts towards the limit of 16: a start of 10 reaches levels 10 to 16,
    // and a start above 16 adds nothing.
    find_music_in(draft, out, draft_path, depth, heard);
}

// Builds one variant per record, in order. first_position lets a caller handle part of a longer
// list: with first_position 4, the record at index 2 is built as position 6. The size is handed to
// the builder unchanged and is not checked against the records.
std::vector<Value> attach_secondary_variants(std::span<const VideoTemplateTextSegment> records, std::size_t size,
                                             TextSegmentGroups candidates,
                                             const LineVariantBuilder& build_subtitle_line_variants,
                                             std::size_t first_position) {
    std::vector<Value> variants;
    variants.reserve(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        const std::size_t position = first_position + j;
        Value variant = build_subtitle_line_variants(position, size, records[j]);
        // A variant that is not a JSON object cannot hold another key, so it is kept as it is and
        // no pair is looked up.
        if (Object* object = variant.if_object()) {
            // The paired line is built with the same position and size as its main line. When no
            // candidate fits, the key is left out rather than set to null.
            if (const auto paired = find_secondary_segment(records[j], candidates)) {
                (*object)["secondary_variant"] = build_subtitle_line_variants(position, size, *paired);
            }
        }
        variants.push_back(std::move(variant));
    }
    return variants;
}

}  // namespace tarvo::draft
