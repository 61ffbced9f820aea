/*
 * Converts index documents to records and back, and finds and orders records. Reading runs the
 * tree parse, then a duplicate scan over the same raw text, then a field reader for the index and
 * one per record; the first failure ends it. Writing builds an ordered object per record, wraps
 * the list in one shared index object, and prints it pretty or compact.
 */
#include "templates/local_index.h"

#include "app/json_duplicate_keys.h"
#include "app/json_record.h"

#include <algorithm>
#include <exception>

namespace tarvo::templates {

namespace {

// Called after the tree parse succeeded, so only a duplicate can fail here.
Status check_duplicate_keys(std::string_view text) {
    if (auto key = json::duplicate_key(text, json::kDefaultMaxDepth + 1, "templates")) {
        return fail("duplicate key `" + *key + "`");
    }
    return {};
}

// The index has always named the field in its reasons.
constexpr json::RecordForm kRecordForm{.by_position = false, .naming_fields = true, .called = "a record"};
// With no `called`, a wrong top-level value reads "invalid type, expected struct
// LocalHotTemplateIndex", without the "for a record" of the form above.
constexpr json::RecordForm kIndexForm{.by_position = false, .naming_fields = true};

// Unset gives JSON null, so the key stays in the object; a set but empty string stays a string.
json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::Value(*text);
}

// Leaves `index.warnings` out, which keeps them from the file form; the reply adds them itself.
json::Object index_object(const LocalHotTemplateIndex& index) {
    json::Array records;
    records.reserve(index.templates.size());
    for (const LocalHotTemplateRecord& record : index.templates) records.emplace_back(record.to_json());
    json::Object out;
    out["templates"] = std::move(records);
    return out;
}


}  // namespace

// The order of these assignments is the key order of the written text, so moving one changes the
// output.
json::Object LocalHotTemplateRecord::to_json() const {
    json::Object out;
    out["slug"] = slug;
    out["name"] = name;
    out["template_dir"] = template_dir;
    out["template_config_file"] = template_config_file;
    out["tool_dir"] = tool_dir;
    out["skill_dir"] = skill_dir;
    out["cover_url"] = optional_text(cover_url);
    out["preview_url"] = optional_text(preview_url);
    out["tags"] = json::text_array(tags);
    out["orientation"] = optional_text(orientation);
    out["duration_ms"] = duration_ms;
    if (!template_config.is_null()) out["template_config"] = template_config;
    out["template_kind"] = template_kind;
    if (!import_warnings.empty()) out["import_warnings"] = json::text_array(import_warnings);
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    return out;
}

Result<LocalHotTemplateRecord> local_template_record_from_json(const json::Value& value) {
    json::RecordReader r(value, "LocalHotTemplateRecord", 16, kRecordForm);
    TRY(r.begin());
    LocalHotTemplateRecord record;
    record.slug = TRY(r.text("slug"));
    record.name = TRY(r.text("name"));
    record.template_dir = TRY(r.text("template_dir"));
    record.template_config_file = TRY(r.text("template_config_file"));
    // The default covers an absent key alone: an explicit null still fails, being no string.
    record.tool_dir = TRY(r.text("tool_dir", ""));
    record.skill_dir = TRY(r.text("skill_dir", ""));
    record.cover_url = TRY(r.optional_text("cover_url"));
    record.preview_url = TRY(r.optional_text("preview_url"));
    // `true` makes the list required; `import_warnings` below goes without it and is empty when
    // absent.
    record.tags = TRY(r.text_list("tags", true));
    record.orientation = TRY(r.optional_text("orientation"));
    record.duration_ms = TRY(r.unsigned_integer("duration_ms"));
    record.template_config = TRY(r.json_value("template_config"));
    record.template_kind = TRY(r.text("template_kind", ""));
    record.import_warnings = TRY(r.text_list("import_warnings"));
    record.created_at = TRY(r.unsigned_integer("created_at"));
    record.updated_at = TRY(r.unsigned_integer("updated_at"));
    return record;
}

Result<LocalHotTemplateIndex> parse_local_template_index(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(std::move(value).error());
    // Runs before any field is read, so a record with `name` twice and no `template_dir` is
    // reported for the duplicate.
    TRY(check_duplicate_keys(text));
    json::RecordReader r(*value, "LocalHotTemplateIndex", 1, kIndexForm);
    TRY(r.begin());
    // A pointer, not a copy: keep `value` alive until the loop has read the last item.
    const json::Array* templates = TRY(r.array("templates"));
    LocalHotTemplateIndex index;
    index.templates.reserve(templates->size());
    for (const json::Value& item : *templates) {
        // One bad record fails the whole document; no shorter index is returned.
        index.templates.push_back(TRY(local_template_record_from_json(item)));
    }
    return index;
}

Result<std::string> serialize_local_template_index(const LocalHotTemplateIndex& index) {
    // Covers building the object as well as printing it, so an exception from either becomes an
    // error result.
    try {
        return json::write_pretty_ordered(index_object(index));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

std::string serialize_local_template_record(const LocalHotTemplateRecord& record) {
    return json::write_compact_ordered(record.to_json());
}

std::string serialize_local_template_index_reply(const LocalHotTemplateIndex& index) {
    json::Object reply = index_object(index);
    if (!index.warnings.empty()) reply["warnings"] = json::text_array(index.warnings);
    return json::write_compact_ordered(reply);
}

// The result points into the caller's storage and is good only while that is neither resized nor
// destroyed; nullptr means no match.
const LocalHotTemplateRecord* find_local_template_by_slug(std::span<const LocalHotTemplateRecord> records,
                                                          std::string_view slug) {
    for (const LocalHotTemplateRecord& record : records) {
        if (record.slug == slug) return &record;
    }
    return nullptr;
}

void sort_by_updated_at(std::vector<LocalHotTemplateRecord>& records) {
    // The comparison must stay strict: with `>=`, two equal times would each come before the
    // other, which the sort does not allow.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
}


}  // namespace tarvo::templates
