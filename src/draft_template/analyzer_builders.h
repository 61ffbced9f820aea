#pragma once
// The builders of the complete draft-template analysis, in the order the
// analysis runs them. Each reads the main draft and its material index and
// returns new JSON; only the asset classifier can fail.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/json_packed.h"
#include "app/result.h"
#include "app/text_map.h"
#include "draft/draft_model.h"
#include "draft/json_text_cache.h"
#include "draft/material_index.h"
#include "draft/style_pairing.h"
#include "draft/walkers.h"
#include "draft_template/analyzer.h"

namespace tarvo::draft_template {

using draft::DraftMaterialIndex;
using draft::JsonTextCache;
using json::Array;
using json::Object;
using json::Value;

// The analysis with its builders beside each other on threads of their own
// (std::launch::async) or one after another on the caller's (deferred, also
// without a choice). Threads shorten a large analysis on an idle machine but
// cost more processor time than they save: each fills a heap of its own with
// fresh pages, and every mapping given back then interrupts the processors
// they ran on.
Result<CompleteDraftTemplate> analyze_complete_draft_template(const std::filesystem::path& template_dir,
                                                              std::string_view slug, PackageUse package_use,
                                                              std::optional<std::launch> builders);

// Things the analysis mended instead of writing them out twice.
using Repairs = std::vector<std::string>;

// The builders that read JSON inside strings take the analysis's cache of
// those documents (see JsonTextCache); without one they parse on their own.

// A text track whose texts are template elements: its `type` is exactly
// "text" and it is no standard subtitle track. The one rule for both the text
// assets and their events, so that every event names an existing asset.
bool is_template_text_track(const Value& track, const DraftMaterialIndex& index);

// ------------------------------------------------------- text and styles

// Full-width units: white space 0, ASCII 0.5, anything else 1.
double text_width_units(std::string_view text);

// The text a text material shows, following `text_info_resources` (each
// material read at most once per call, so a loop of references ends).
std::string read_material_text(const Value& material, const DraftMaterialIndex& index,
                               JsonTextCache* cache = nullptr);

// TextStyleSnapshot of one subtitle sample.
Value parse_text_material_content(const Value& segment, const Value& material, JsonTextCache* cache = nullptr);

// {type, name, resource_id} of the segment's animations, sorted by their compact text.
Array collect_segment_animations(const Value* extra_material_refs, const DraftMaterialIndex& index);

struct TextStylePresets {
    // {subtitle, title, video, voiceover} packed, members in the order of
    // the record: the slots of a long draft are tens of thousands.
    json::Packed slots_packed;
    // What the catalog reads of the subtitle slots, in their order; the
    // style refs are views of `style_refs`.
    std::vector<draft::SubtitleItem> subtitle;
    std::unordered_set<std::string> style_refs;
    Array presets;  // TextStylePreset, ascending style_ref

    Value slots() const;  // the packed slots built
};
TextStylePresets build_text_style_presets(const Value& draft, const DraftMaterialIndex& index);
// The same over the segments read once for the whole analysis; with
// std::launch::async half of the subtitle samples are read on a thread of
// their own. The slots are packed into `slots_packed` (which may come with
// room set aside).
TextStylePresets build_text_style_presets(const draft::TimelineSegments& timeline, const DraftMaterialIndex& index,
                                          std::launch samples_beside = std::launch::deferred,
                                          json::Packed slots_packed = {});

// ------------------------------------------------------ text-template slots

std::vector<Value> collect_text_template_slots(const Value& draft, JsonTextCache* cache = nullptr);

// ------------------------------------------------------ text role/capacity

struct TextRoleInference {
    std::string text_role;
    std::string duration_policy;
    std::string classification_confidence;
    std::string classification_reason;
};
TextRoleInference infer_text_role(const Value& draft, const DraftMaterialIndex& index, std::string_view material_id);
void infer_text_capacity(Value& asset, const DraftMaterialIndex& index, JsonTextCache* cache = nullptr);

// ------------------------------------------------------------------ assets

std::string_view asset_kind_for_bucket(std::string_view bucket, const Value& material);
// The same from the material's `type`.
std::string_view asset_kind_for_bucket(std::string_view bucket, std::string_view type);

// The resources' references by material id, as the assets copy them.
using ResourceRefIndex = TextMap<std::vector<Value>>;
ResourceRefIndex build_resource_ref_index(std::span<const Value> resources);
// classify_template_assets() in two steps, so that the draft's timeline may
// go between them: the text assets read it, the other groups the materials only.
Result<Array> classify_text_assets(const Value& draft, const Value& materials, const DraftMaterialIndex& index,
                                   const ResourceRefIndex& refs, std::string_view slug, JsonTextCache* cache,
                                   const json::bj::storage_ptr& sp);
Result<Value> group_template_assets(Array texts, const Value& materials, const DraftMaterialIndex& index,
                                    const ResourceRefIndex& refs, std::string_view slug, Repairs& repairs,
                                    JsonTextCache* cache, const json::bj::storage_ptr& sp);

// Built in `sp` (the documents' memory), default: the heap.
Result<Value> classify_template_assets(const Value& draft, const Value& materials, const DraftMaterialIndex& index,
                                       std::span<const Value> resources, std::string_view slug, Repairs& repairs,
                                       JsonTextCache* cache = nullptr, json::bj::storage_ptr sp = {});

// ------------------------------------------------------------------ events

Array build_template_events(const Value& draft, const DraftMaterialIndex& index, std::string_view slug,
                            Repairs& repairs);
Array build_template_events(const Value& draft, const draft::TimelineSegments& timeline,
                            const DraftMaterialIndex& index, std::string_view slug, Repairs& repairs);
// The same events packed into `out` as one array (members in record order).
void write_template_events(json::Packed& out, const Value& draft, const draft::TimelineSegments& timeline,
                           const DraftMaterialIndex& index, std::string_view slug, Repairs& repairs);

// ------------------------------------------------------ compound structure

std::span<const Value> materials_bucket(const Value& draft, std::string_view bucket);

struct CompoundClipRef {
    std::string id;
    std::uint64_t duration_us = 0;
};
std::optional<CompoundClipRef> read_compound_clip(const Value& main_draft, const Value& nested_entry,
                                                  JsonTextCache* cache = nullptr);

struct CompoundPresets {
    Array title_presets;
    Array highlight_presets;
    std::unordered_set<std::string> members;  // CompoundMemberSet
};
CompoundPresets collect_compound_presets(const Value& root_draft, const Value& main_draft,
                                         std::uint64_t main_duration, JsonTextCache* cache = nullptr);

// ------------------------------------------------------ semantic catalogue

Value build_semantic_catalog(const Value& root_draft, const Value& main_draft, std::uint64_t main_duration,
                             const Value& slots, const Array& style_presets, JsonTextCache* cache = nullptr);
// The same from the subtitle slots as the pairing reads them.
Value build_semantic_catalog(const Value& root_draft, const Value& main_draft, std::uint64_t main_duration,
                             std::span<const draft::SubtitleItem> subtitle, const Array& style_presets,
                             JsonTextCache* cache = nullptr);

// ------------------------------------------------------------ file helpers

Status find_draft_content_file(const std::filesystem::path& folder, unsigned depth,
                               std::vector<std::filesystem::path>& found);

struct DraftSummary {
    std::uint64_t text_count = 0;
    std::uint64_t audio_count = 0;
    std::uint64_t media_count = 0;
    std::uint64_t track_count = 0;
    std::uint64_t duration_us = 0;
    std::size_t index = 0;
    const Value* draft = nullptr;
};
DraftSummary summarize_draft(std::size_t index, const Value& draft);

// A value put on a value stack as its parts (to be built with the stack's memory).
void push_value(json::bj::value_stack& stack, const Value& value);

// Whether the raw buckets copy the material bucket of that name; the others
// are the assets' and the package's, read before.
bool in_raw_material_buckets(std::string_view bucket);
// Built in `sp` (the documents' memory), default: the heap.
Value build_raw_material_buckets(const Value& materials, std::span<const Value> resources,
                                 json::bj::storage_ptr sp = {});
// The same, taken out of `materials`, which is changed in place: without a
// copy where `sp` is memory that holds `materials` (ArenaLanes::take_member).
Value take_raw_material_buckets(Value& materials, std::span<const Value> resources, json::bj::storage_ptr sp = {});
// Whether the buckets the raw buckets leave out are small beside a draft of
// `draft_size` bytes: the raw buckets then keep the draft's materials as
// they are, and little else of them is held with them.
bool raw_buckets_hold_most_of(const Value& materials, std::uintmax_t draft_size);

std::optional<std::string> relative_slash_path(const std::filesystem::path& base, const std::filesystem::path& path);
inline std::string default_main_draft_path() { return "preset_draft/draft_content.json"; }

}  // namespace tarvo::draft_template
