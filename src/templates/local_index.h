#pragma once
// The record of one local template and the index document of a library
// (`index.json`), with their two JSON forms: the file form (two-space pretty)
// and the reply form (compact), both in the record's field order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "presets/analysis.h"

namespace tarvo::templates {

struct LocalHotTemplateRecord {
    std::string slug;
    std::string name;
    std::string template_dir;          // display form
    std::string template_config_file;  // display form
    std::string tool_dir;
    std::string skill_dir;
    std::optional<std::string> cover_url;
    std::optional<std::string> preview_url;
    std::vector<std::string> tags;
    std::optional<std::string> orientation;
    std::uint64_t duration_ms = 0;
    // The template's TemplateConfig for the page; null means none and is
    // never written to index.json.
    json::Value template_config;
    std::string template_kind;
    std::vector<std::string> import_warnings;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;

    // The record as an insertion-ordered object: template_config left out
    // when null, import_warnings when empty.
    json::Object to_json() const;
};

struct LocalHotTemplateIndex {
    std::vector<LocalHotTemplateRecord> templates;
    // What a listing tells the page about the index itself (rebuilt, not
    // writable): in the reply's `warnings` when there is any, never stored.
    std::vector<std::string> warnings;
};

// Reads an index document. Unknown keys are skipped; a missing required key,
// a value of the wrong kind, a key twice in one object, or anything but white
// space after the document is an error (the text says which).
Result<LocalHotTemplateIndex> parse_local_template_index(std::string_view text);

// One record from a JSON object, by the same rules (duplicates aside: a
// parsed tree holds none).
Result<LocalHotTemplateRecord> local_template_record_from_json(const json::Value& value);

// The file form without its final line feed.
Result<std::string> serialize_local_template_index(const LocalHotTemplateIndex& index);

// The reply forms: one record, and the index object {"templates": [...]}
// with its "warnings" when it has any.
std::string serialize_local_template_record(const LocalHotTemplateRecord& record);
std::string serialize_local_template_index_reply(const LocalHotTemplateIndex& index);

// The first record whose slug equals `slug` byte for byte.
const LocalHotTemplateRecord* find_local_template_by_slug(std::span<const LocalHotTemplateRecord> records,
                                                          std::string_view slug);

// Sorts by updated_at, largest first; equal values keep their order.
void sort_by_updated_at(std::vector<LocalHotTemplateRecord>& records);

// "landscape" or "portrait" from a manifest's size; shared with the preset
// library, which reads the same manifests.
using presets::orientation_from_size;

}  // namespace tarvo::templates
