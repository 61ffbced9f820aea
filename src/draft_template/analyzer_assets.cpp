// The reusable materials of a template's main draft as asset groups, with the
// role and text capacity of its text elements.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/text.h"
#include "app/text_map.h"
#include "draft/style_pairing.h"
#include "draft/walkers.h"
#include "draft_template/analyzer_builders.h"

namespace tarvo::draft_template {

using draft::as_array;
using draft::copy_or_null;
using draft::copy_value;
using draft::elements;
using draft::json_u64;
using draft::member;
using draft::string_or_empty;
using draft::unsigned_integer;

// ------------------------------------------------------------- text role

namespace {

// Both ends of the draft get this slack in microseconds: an element may start up to 100000 late
// and end up to 100000 early and still count as covering the whole timeline.
constexpr std::uint64_t kFullTimelineMargin = 100000;
constexpr std::uint64_t kOpeningWindow = 5000000;
// The limit is inclusive: a y of 0.15 counts as high in the frame, 0.149 does not.
constexpr double kTitleHeight = 0.15;

// A segment whose material_id is missing or not a string matches no id, not even an empty one.
bool uses_material(const Value& segment, std::string_view id) {
    const Value* material_id = member(segment, "material_id");
    return material_id != nullptr && material_id->is_string() && material_id->get_string() == id;
}

TextRoleInference outcome(std::string_view role, std::string_view policy, std::string_view confidence,
                          std::string_view reason) {
    return {std::string(role), std::string(policy), std::string(confidence), std::string(reason)};
}

}  // namespace

// Three rules are tried in a fixed order, and the order decides: full coverage returns from inside
// its loop, then overlap with a subtitle, then the title position. An id that no segment uses
// passes through all of them and ends as "unknown". Only the draft's structure is read, not the
// text itself.
TextRoleInference infer_text_role(const Value& draft_value, const DraftMaterialIndex& index,
                                  std::string_view id) {
    const auto tracks = elements(member(draft_value, "tracks"));
    const std::optional<std::uint64_t> duration = unsigned_integer(member(draft_value, "duration"));
    // Coverage can only be judged against a known, positive draft length. Without one this rule is
    // skipped and the two later ones still run.
    if (duration && *duration > 0 && !tracks.empty()) {
        // The subtraction is guarded because the values are unsigned: a draft shorter than the
        // margin would wrap to a huge threshold. A duration of 10000000 gives 9900000.
        const std::uint64_t threshold = *duration < kFullTimelineMargin ? 0 : *duration - kFullTimelineMargin;
        for (const Value& track : tracks) {
            for (const Value& segment : elements(member(track, "segments"))) {
                if (!uses_material(segment, id)) continue;
                const Value* range = member(segment, "target_timerange");
                // A segment without a usable range is treated as 0 to 0, and one without a length
                // ends where it starts.
                std::uint64_t start = 0;
                std::uint64_t end = 0;
                if (range != nullptr && range->is_object()) {
                    start = unsigned_integer(member(range, "start")).value_or(0);
                    const auto length = unsigned_integer(member(range, "duration"));
                    // A saturating sum keeps a very large start plus length from wrapping to a
                    // small end, which would fail the threshold test.
                    end = length ? draft::saturating_add(start, *length) : start;
                }
                // One segment is enough. With a threshold of 9900000, a segment at 50000 lasting
                // 9900000 ends at 9950000 and counts as full; one starting at 100001 does not,
                // however long it is.
                if (start <= kFullTimelineMargin && end >= threshold) {
                    return outcome("", "full_timeline", "unknown",
                                   "元素覆盖完整草稿，但无法仅凭结构区分视频标题与固定贴片。");
                }
            }
        }
    }
    // The subtitle spans are collected from all tracks before any element is compared, so the
    // result does not depend on whether the subtitle track comes before or after the element's own
    // track.
    std::vector<draft::TimeSpan> subtitles;
    for (const Value& track : tracks) {
        if (!draft::find_material_segments(track, index)) continue;
        for (const Value& segment : elements(member(track, "segments"))) {
            if (auto span = draft::segment_time_span(segment)) subtitles.push_back(*span);
        }
    }
    // The two flags gather evidence over every segment that uses the id, so an overlap in one
    // segment and a title position in another can both be set. The choice between them is made
    // after the loop.
    bool overlaps = false;
    bool title_like = false;
    for (const Value& track : tracks) {
        for (const Value& segment : elements(member(track, "segments"))) {
            if (!uses_material(segment, id)) continue;
            const Value* range = member(segment, "target_timerange");
            // An empty range object is skipped like a missing one, so it adds no evidence here.
            if (range == nullptr || !range->is_object() || range->get_object().empty()) continue;
            const auto span = draft::segment_time_span(segment);
            if (!span) continue;
            if (!overlaps) {
                overlaps = std::any_of(subtitles.begin(), subtitles.end(), [&](const draft::TimeSpan& sub) {
                    // Both comparisons are strict, so spans that merely touch do not overlap: a
                    // subtitle ending at 5000000 and an element starting at 5000000 give false,
                    // while a start of 4999999 gives true.
                    return span->start < sub.end && sub.start < span->end;
                });
            }
            if (!title_like) {
                const auto y = draft::number_as_double(draft::at_pointer(&segment, "/clip/transform/y"));
                // Height and start must hold for the same segment. A missing or non-numeric y
                // leaves the flag false.
                title_like = y && *y >= kTitleHeight && span->start <= kOpeningWindow;
            }
        }
    }
    // Overlap is tested first, so an element high in the opening that also runs over a subtitle
    // becomes emphasis, not a title.
    if (overlaps) return outcome("emphasis", "bound_subtitle", "high", "元素时间与标准字幕重合，按重点文字处理。");
    if (title_like) return outcome("title", "original", "medium", "元素位于画面上方且在片头出现，按视频标题处理。");
    return outcome("", "", "unknown", "仅凭时间线无法可靠判断用途，等待 Agent 或用户确认。");
}

// --------------------------------------------------------- text capacity

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decides whether a name is worth showing to people. A missing, non-string or empty name counts as
// generated, so the caller may put the sample text in its place.
bool name_looks_generated(const Value* name) {
    if (name == nullptr || !name->is_string() || name->get_string().empty()) return true;
    const std::string_view text = string_or_empty(name);
    std::string without_dashes;
    for (char c : text) {
        if (c != '-') without_dashes.push_back(c);
    }
    // Dashes are dropped wherever they stand, so both a plain run of 32 hex digits and the usual
    // dashed form of 36 characters are recognised here.
    if ((without_dashes.size() == 32 || without_dashes.size() == 36) &&
        std::all_of(without_dashes.begin(), without_dashes.end(), is_hex_digit)) {
        return true;
    }
    // What can still pass from here on is a 36-character name with one to three dashes, since four
    // leave 32 digits and none leaves 36, both already accepted above. Each of the four dash
    // positions may hold a dash or a hex digit.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_allowed = i == 8 || i == 13 || i == 18 || i == 23;
        if (!is_hex_digit(text[i]) && !(dash_allowed && text[i] == '-')) return false;
    }
    return true;
}

// Counts code points rather than bytes, as decode_utf8 moves pos past a whole character each time.
// "ab 中文" gives 4.
std::uint64_t non_space_chars(std::string_view text) {
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_unicode_whitespace(decode_utf8(text, pos))) ++count;
    }
    return count;
}

}  // namespace

// Looks up the asset's own material text and derives every capacity field from it, overwriting
// earlier values. A value that is not an object is left untouched. An unknown id or an empty index
// gives an empty sample and so the "none" category.
void infer_text_capacity(Value& asset, const DraftMaterialIndex& index, JsonTextCache* cache) {
    Object* object = asset.if_object();
    if (object == nullptr) return;
    const std::string_view id = string_or_empty(object->if_contains("material_id"));
    std::string sample;
    if (!index.empty()) {
        if (const auto* found = index.find(id)) sample = read_material_text(*found->material, index, cache);
    }
    // Two measures are kept apart: n picks the category, while the width is only written out as
    // max_chars. Seventeen "x" give n = 17 but a width of 8.5.
    const std::uint64_t n = non_space_chars(sample);
    const double width = text_width_units(sample);
    std::string_view capacity;
    std::uint64_t min_chars = 0;
    std::uint64_t max_chars = 0;
    std::string_view note;
    // The sample's own length chooses the category: 0 is none, 1 to 6 keyword, 7 to 16
    // short_phrase, 17 and more long_text. A sample of spaces only counts as 0.
    if (n == 0) {
        capacity = "none";
        note = "没有可编辑文字，仅按视觉元素使用。";
    } else if (n <= 6) {
        capacity = "keyword";
        min_chars = 1;
        max_chars = 6;
        note = "只适合展示关键词或短标签，不要复制完整字幕。";
    } else if (n <= 16) {
        capacity = "short_phrase";
        min_chars = 2;
        max_chars = 18;
        note = "适合展示简短短语，优先压缩原句。";
    } else {
        capacity = "long_text";
        min_chars = 4;
        // The upper bound never falls below the length the sample already has: 17 characters give
        // 40, 45 give 45.
        max_chars = std::max<std::uint64_t>(40, n);
        note = "可展示较长文本；使用完整句时可接管普通字幕。";
    }
    // A readable name is left alone and gets no display_name, and an empty sample is not offered
    // as one.
    if (name_looks_generated(object->if_contains("name")) && !sample.empty()) (*object)["display_name"] = sample;
    (*object)["text_capacity"] = capacity;
    (*object)["recommended_min_chars"] = min_chars;
    (*object)["recommended_max_chars"] = max_chars;
    (*object)["max_chars"] = width;
    (*object)["usage_note"] = note;
    (*object)["example_text"] = sample;
    (*object)["text_usage_auto_inferred"] = true;
}

// ---------------------------------------------------------------- assets

bool is_template_text_track(const Value& track, const DraftMaterialIndex& index) {
    // The complement of the subtitle tracks that infer_text_role compares against: a text track
    // that find_material_segments accepts holds subtitles, and its texts are not collected as
    // reusable ones.
    return draft::is_text_track(track) && !draft::find_material_segments(track, index);
}

std::string_view asset_kind_for_bucket(std::string_view bucket, const Value& material) {
    // Only these buckets tell their kinds apart by the material's type: the
    // others' materials are not looked into (a lookup in a large object).
    if (bucket != "effects" && bucket != "audios") return asset_kind_for_bucket(bucket, std::string_view());
    return asset_kind_for_bucket(bucket, string_or_empty(member(material, "type")));
}

// The kind becomes the first part of the asset_ref, so changing a name here changes the references
// too. Types are matched exactly: an audio type of "extract_music" falls through to "audio". Both
// mask buckets share one kind, which is why group_template_assets has to merge them. A bucket that
// is not listed gives "asset".
std::string_view asset_kind_for_bucket(std::string_view bucket, std::string_view type) {
    if (bucket == "text_templates") return "text_template";
    if (bucket == "stickers") return "sticker";
    if (bucket == "effects") return type == "filter" ? "filter" : "effect";
    if (bucket == "video_effects") return "video_effect";
    if (bucket == "transitions") return "transition";
    if (bucket == "masks" || bucket == "common_mask") return "mask";
    if (bucket == "audio_effects") return "audio_effect";
    if (bucket == "audio_fades") return "audio_fade";
    if (bucket == "beats") return "beat";
    if (bucket == "audios") {
        if (type == "music") return "bgm";
        if (type == "sound") return "sound_effect";
        return "audio";
    }
    return "asset";
}

// Turns the resource list around, from entries that name their materials to materials that name
// their entries. The refs of one material keep the order of the resources, which matters because
// build_template_asset takes the package_path from the first.
ResourceRefIndex build_resource_ref_index(std::span<const Value> resources) {
    ResourceRefIndex index;
    for (const Value& entry : resources) {
        for (const Value& reference : elements(member(entry, "references"))) {
            const Value* material_id = member(reference, "material_id");
            // A reference without a string id cannot be looked up later, so it is passed over.
            if (material_id == nullptr || !material_id->is_string()) continue;
            Object ref;
            // Absent members are written as null, so each ref has the same keys and two refs can
            // be compared member by member. Only is_directory falls back to false instead.
            ref["resource_ref"] = copy_or_null(member(entry, "id"));
            ref["package_path"] = copy_or_null(member(entry, "package_path"));
            ref["sha256"] = copy_or_null(member(entry, "sha256"));
            ref["size"] = copy_or_null(member(entry, "size"));
            const Value* is_directory = member(entry, "is_directory");
            ref["is_directory"] = is_directory != nullptr ? copy_value(*is_directory) : Value(false);
            ref["source_field"] = copy_or_null(member(reference, "source_field"));
            index[std::string(material_id->get_string())].emplace_back(std::move(ref));
        }
    }
    return index;
}

namespace {

// The members of a material an asset copies, found in one pass over it.
struct AssetFields {
    // Each pointer leads into the material and stays null when the material lacks that member, so
    // the record must be built while the material is still alive.
    const Value* id = nullptr;
    const Value* name = nullptr;
    const Value* type = nullptr;
    const Value* resource_id = nullptr;
    const Value* effect_id = nullptr;
    const Value* music_id = nullptr;
    const Value* category_id = nullptr;
    const Value* duration = nullptr;
};

// Ties each JSON key to the field it fills for read_named_members. A new field needs both a member
// in AssetFields and a row here; without the row it stays null.
constexpr std::pair<std::string_view, const Value* AssetFields::*> kAssetFields[] = {
    {"id", &AssetFields::id},
    {"name", &AssetFields::name},
    {"type", &AssetFields::type},
    {"resource_id", &AssetFields::resource_id},
    {"effect_id", &AssetFields::effect_id},
    {"music_id", &AssetFields::music_id},
    {"category_id", &AssetFields::category_id},
    {"duration", &AssetFields::duration},
};

// The reference is handed back beside the record so that insert_unique_asset can use it as a map
// key without reading it out of the JSON again.
struct BuiltAsset {
    Value asset;
    std::string asset_ref;
};

// The record is put together on a value stack, the way a parser builds one:
// its members are made in place, each container in one go.
BuiltAsset build_template_asset(const ResourceRefIndex& refs_index, std::string_view slug, std::string_view bucket,
                                const Value& material, json::bj::value_stack& stack, const json::bj::storage_ptr& sp) {
    // Views into the draft: each text is copied once, into the asset.
    AssetFields fields;
    draft::read_named_members(material, kAssetFields, fields);
    const std::string_view id = string_or_empty(fields.id);
    const std::string_view kind = asset_kind_for_bucket(bucket, string_or_empty(fields.type));
    const std::vector<Value>* refs = nullptr;
    if (const auto found = refs_index.find(id); found != refs_index.end()) refs = &found->second;
    const std::string_view resource_id = string_or_empty(fields.resource_id);
    const std::string_view effect_id = string_or_empty(fields.effect_id);
    const std::string_view music_id = string_or_empty(fields.music_id);
    const std::string_view category_id = string_or_empty(fields.category_id);
    std::string asset_ref;
    // The extra 2 is for the two colons, as in "filter:slug:E".
    asset_ref.reserve(kind.size() + slug.size() + id.size() + 2);
    asset_ref.append(kind).append(":").append(slug).append(":").append(id);
    // The stack is reused between records, and Boost.JSON requires a reset before each new
    // top-level value. It also sets the storage the next record is made in.
    stack.reset(sp);
    const auto text = [&](std::string_view key, std::string_view value) {
        stack.push_key(key);
        stack.push_string(value);
    };
    text("asset_ref", asset_ref);
    text("kind", kind);
    text("material_id", id);
    text("name", string_or_empty(fields.name));
    text("type", string_or_empty(fields.type));
    // The top-level resource_id falls back to effect_id and then to music_id, so a material with
    // only the effect_id "E1" still gets "E1". The identity object below keeps the unfilled value,
    // which shows what the material really held.
    text("resource_id", !resource_id.empty() ? resource_id : !effect_id.empty() ? effect_id : music_id);
    text("effect_id", effect_id);
    text("music_id", music_id);
    text("category_id", category_id);
    stack.push_key("identity");
    text("bucket", bucket);
    text("material_id", id);
    text("resource_id", resource_id);
    text("effect_id", effect_id);
    text("music_id", music_id);
    text("category_id", category_id);
    // Folds the last six key and value pairs into one object, which becomes the value of
    // "identity". The number must equal the pairs pushed since that key.
    stack.push_object(6);
    stack.push_key("source_pointer");
    // The parts pushed with push_chars are joined to the closing push_string as one value, such as
    // "/materials/effects/E". No other value may be pushed in between. The last part is the
    // material's id, not its position in the array.
    stack.push_chars("/materials/");
    stack.push_chars(bucket);
    stack.push_chars("/");
    stack.push_string(id);
    stack.push_key("duration_us");
    // A duration that is absent or not an unsigned integer becomes 0; 5000000.0 is a
    // floating-point number and gives 0 as well.
    stack.push_uint64(unsigned_integer(fields.duration).value_or(0));
    stack.push_key("package_path");
    const bool has_refs = refs != nullptr && !refs->empty();
    const Value* package_path = has_refs ? member(refs->front(), "package_path") : nullptr;
    if (package_path != nullptr) {
        push_value(stack, *package_path);
    } else {
        stack.push_null();
    }
    stack.push_key("resource_refs");
    if (has_refs) {
        for (const Value& ref : *refs) push_value(stack, ref);
    }
    // Takes exactly the refs pushed above off the stack, so the count must match that loop. With
    // none it pushes an empty array.
    stack.push_array(has_refs ? refs->size() : 0);
    // Counts the top-level pairs pushed so far, with identity and resource_refs as one each.
    // Anyone adding a member must raise it, or push_object would fold the wrong number of pairs.
    std::size_t members = 14;
    if (bucket == "text_templates") {
        text("reuse_mode", "clone_whole_template");
        // Starts empty; classify_text_assets fills it once the dependencies are known.
        stack.push_key("editable_text_material_ids");
        stack.push_array(0);
        members += 2;
    }
    stack.push_object(members);
    return {stack.release(), std::move(asset_ref)};
}

// A stack for the records of one analysis step, its first room on the caller's stack.
class AssetStack {
public:
    AssetStack() : stack_(json::bj::storage_ptr(), buffer_, sizeof buffer_) {}
    json::bj::value_stack& get() { return stack_; }

private:
    // Declared before stack_ because stack_ works inside this buffer: members are destroyed in
    // reverse order, so the buffer outlives its user. Larger records make the stack allocate more
    // room.
    unsigned char buffer_[4096];
    json::bj::value_stack stack_;
};

// Builds the assets of one bucket in their order, one for each asset_ref. An equal repeat is
// dropped, while a repeat with other content fails the whole step, since the reference would no
// longer name one asset. Materials without an id share a reference such as "sticker:slug:" and
// fall under the same rule.
Result<Array> insert_unique_asset(const Value& materials, const ResourceRefIndex& refs_index, std::string_view slug,
                                  std::string_view bucket, const json::bj::storage_ptr& sp) {
    const std::span<const Value> bucket_materials = elements(member(materials, bucket));
    Array assets(sp);
    assets.reserve(bucket_materials.size());
    TextMap<std::size_t> positions;
    positions.reserve(bucket_materials.size());
    AssetStack stack;
    for (const Value& material : bucket_materials) {
        auto [asset, asset_ref] = build_template_asset(refs_index, slug, bucket, material, stack.get(), sp);
        // The size before the append is the index a new asset will get. For a repeat nothing is
        // stored, and found->second leads to the first asset with that reference.
        const auto [found, inserted] = positions.try_emplace(std::move(asset_ref), assets.size());
        if (inserted) {
            assets.emplace_back(std::move(asset));
        } else if (assets[found->second] != asset) {
            return fail("模板素材 asset_ref 重复且内容冲突：" + found->first);
        }
    }
    return assets;
}

// Used for text templates and for single texts alike, so both carry the same set of role members.
void write_role(Object& asset, const TextRoleInference& role) {
    asset["text_role"] = role.text_role;
    asset["duration_policy"] = role.duration_policy;
    asset["classification_confidence"] = role.classification_confidence;
    asset["classification_reason"] = role.classification_reason;
    asset["classification_source"] = "code";
}

// Each audio asset moves into its one group, in the order of the bucket.
void group_audio(Array audios, Object& groups) {
    // The groups share the storage of the target object, because Boost.JSON can hand over a moved
    // container only between equal storages and copies it otherwise.
    Array music(groups.storage()), sound_effects(groups.storage()), audio(groups.storage());
    for (Value& asset : audios) {
        const std::string_view group = draft::audio_asset_group(asset);
        // Any group name other than the first two lands in "audio", so no asset is lost.
        Array& into = group == "music" ? music : group == "sound_effects" ? sound_effects : audio;
        into.emplace_back(std::move(asset));
    }
    groups["music"] = std::move(music);
    groups["sound_effects"] = std::move(sound_effects);
    groups["audio"] = std::move(audio);
}

}  // namespace

// Works in passes that depend on each other: collect the text templates and the single texts, then
// resolve their dependencies, then add capacity and merge resource refs along those dependencies.
// It fails when one asset_ref would stand for two different records.
Result<Array> classify_text_assets(const Value& draft_value, const Value& materials, const DraftMaterialIndex& index,
                                   const ResourceRefIndex& refs_index, std::string_view slug, JsonTextCache* cache,
                                   const json::bj::storage_ptr& sp) {
    const auto assets_of = [&](std::string_view bucket) {
        return insert_unique_asset(materials, refs_index, slug, bucket, sp);
    };

    Array texts = TRY(assets_of("text_templates"));
    for (Value& asset : texts) {
        write_role(asset.as_object(), infer_text_role(draft_value, index, string_or_empty(member(asset, "material_id"))));
    }

    AssetStack stack;
    for (const Value& track : elements(member(draft_value, "tracks"))) {
        if (!is_template_text_track(track, index)) continue;
        for (const Value& segment : elements(member(track, "segments"))) {
            const std::string_view id = string_or_empty(member(segment, "material_id"));
            const draft::IndexedMaterial* found = index.find(id);
            // Segments on these tracks may also point to text templates, which the first pass has
            // already taken from their bucket.
            if (found == nullptr || found->bucket != "texts") continue;
            // The bucket "texts" has no kind of its own, so the record first carries the kind
            // "asset" and a matching reference. Both are replaced just below, while identity and
            // source_pointer still name "texts".
            Value asset = build_template_asset(refs_index, slug, "texts", *found->material, stack.get(), sp).asset;
            Object& object = asset.as_object();
            const std::string asset_ref = "text_template:" + std::string(slug) + ":" + std::string(id);
            object["kind"] = "text_template";
            object["asset_ref"] = asset_ref;
            object["reuse_mode"] = "clone_segment";
            object["editable_text_material_ids"] = Array{Value(id)};
            write_role(object, infer_text_role(draft_value, index, id));
            // A text used by several segments yields equal records and is kept once. The
            // comparison works only because dependency_ids and the capacity members are added
            // after this loop; a stored record that already had them would differ from a fresh
            // one.
            const auto same = std::find_if(texts.begin(), texts.end(), [&](const Value& other) {
                return string_or_empty(member(other, "asset_ref")) == asset_ref;
            });
            if (same == texts.end()) {
                texts.emplace_back(std::move(asset));
            } else if (*same != asset) {
                return fail("模板文字素材 asset_ref 重复且内容冲突：" + asset_ref);
            }
        }
    }

    // The map of every segment's references serves the text assets only.
    std::optional<draft::SegmentRefsByMaterial> segment_refs;
    // The loop below runs only when texts is not empty, so the map exists whenever it is
    // dereferenced there.
    if (!texts.empty()) segment_refs.emplace(draft_value);
    for (Value& asset : texts) {
        Object& object = asset.as_object();
        const std::string id(string_or_empty(object.if_contains("material_id")));
        std::vector<std::string> deps = draft::collect_material_references(*segment_refs, id, index);
        // A single text counts as its own dependency, so its own id also reaches the editable
        // list. A text template's id is not added this way.
        if (index.bucket_of(id) == "texts" && std::find(deps.begin(), deps.end(), id) == deps.end()) {
            deps.push_back(id);
        }
        Array dependency_ids(sp);
        Array editable(sp);
        for (const std::string& dep : deps) {
            dependency_ids.emplace_back(dep);
            // Dependencies such as animations stay in dependency_ids but are left out of the
            // editable list.
            if (draft::is_text_material_id(dep, index)) editable.emplace_back(dep);
        }
        object["dependency_ids"] = std::move(dependency_ids);
        object["editable_text_material_ids"] = std::move(editable);
    }

    for (Value& asset : texts) {
        infer_text_capacity(asset, index, cache);
        Object& object = asset.as_object();
        // The asset's own refs come first and those of its dependencies follow. The package_path
        // set when the record was built is not changed by this merge.
        Array merged = object["resource_refs"].as_array();
        for (const Value& dep : object["dependency_ids"].as_array()) {
            if (!dep.is_string()) continue;
            const auto found = refs_index.find(std::string(dep.get_string()));
            if (found == refs_index.end()) continue;
            for (const Value& ref : found->second) {
                // Every ResourceRef carries `resource_ref`, null for an entry without an id.
                const Value* key = member(ref, "resource_ref");
                // A resource is recognised by its resource_ref, so a font that two dependent texts
                // both use is listed once.
                const bool present = std::any_of(merged.begin(), merged.end(), [&](const Value& have) {
                    const Value* other = member(have, "resource_ref");
                    return other == nullptr || key == nullptr ? other == key : *other == *key;
                });
                if (!present) merged.emplace_back(ref);
            }
        }
        object["resource_refs"] = std::move(merged);
    }
    return texts;
}

// Collects the remaining buckets around the finished texts. The first bucket that fails ends the
// call with its error and no groups are returned. Texts arrive with their capacity already set; of
// the others only stickers are given one.
Result<Value> group_template_assets(Array texts, const Value& materials, const DraftMaterialIndex& index,
                                    const ResourceRefIndex& refs_index, std::string_view slug, Repairs& repairs,
                                    JsonTextCache* cache, const json::bj::storage_ptr& sp) {
    const auto assets_of = [&](std::string_view bucket) {
        return insert_unique_asset(materials, refs_index, slug, bucket, sp);
    };
    Array stickers = TRY(assets_of("stickers"));
    for (Value& asset : stickers) infer_text_capacity(asset, index, cache);

    Array audios = TRY(assets_of("audios"));

    Object groups(sp);
    groups["text_templates"] = std::move(texts);
    group_audio(std::move(audios), groups);
    groups["stickers"] = std::move(stickers);
    groups["transitions"] = TRY(assets_of("transitions"));
    groups["effects"] = TRY(assets_of("effects"));
    groups["video_effects"] = TRY(assets_of("video_effects"));
    Array masks = TRY(assets_of("common_mask"));
    // One id in both mask buckets would give one asset_ref twice; the
    // common_mask asset is kept and the masks copy left out.
    for (Value& asset : TRY(assets_of("masks"))) {
        // This is a view into the asset, so it must be read before the asset is moved into masks.
        const std::string_view asset_ref = string_or_empty(member(asset, "asset_ref"));
        const bool seen = std::any_of(masks.begin(), masks.end(), [&](const Value& have) {
            return string_or_empty(member(have, "asset_ref")) == asset_ref;
        });
        // Unlike a repeat inside one bucket, the contents are not compared: identity and
        // source_pointer name the bucket and would differ in any case. The merge is reported in
        // repairs instead of failing.
        if (seen) {
            repairs.push_back("重复的 asset_ref 已合并：" + std::string(asset_ref));
            continue;
        }
        masks.emplace_back(std::move(asset));
    }
    groups["masks"] = std::move(masks);
    groups["audio_effects"] = TRY(assets_of("audio_effects"));
    groups["audio_fades"] = TRY(assets_of("audio_fades"));
    groups["beats"] = TRY(assets_of("beats"));
    return Value(std::move(groups));
}

// Builds the resource index once and shares it between the text step and the grouping step. The
// material index must cover the same draft, as texts are read through the pointers it holds.
Result<Value> classify_template_assets(const Value& draft_value, const Value& materials,
                                       const DraftMaterialIndex& index, std::span<const Value> resources,
                                       std::string_view slug, Repairs& repairs, JsonTextCache* cache,
                                       json::bj::storage_ptr sp) {
    const ResourceRefIndex refs_index = build_resource_ref_index(resources);
    Array texts = TRY(classify_text_assets(draft_value, materials, index, refs_index, slug, cache, sp));
    return group_template_assets(std::move(texts), materials, index, refs_index, slug, repairs, cache, sp);
}

}  // namespace tarvo::draft_template
