#include "templates/local_index.h"

#include "app/json_duplicate_keys.h"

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

Result<std::string> read_string(const json::Object& object, std::string_view key, bool required) {
    const json::Value* value = object.if_contains(key);
    if (value == nullptr) {
        if (required) return fail("missing field `" + std::string(key) + "`");
        return std::string();
    }
    if (!value->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
    return std::string(value->get_string());
}

Result<std::optional<std::string>> read_optional_string(const json::Object& object, std::string_view key) {
    const json::Value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string or null");
    return std::optional<std::string>(std::string(value->get_string()));
}

Result<std::vector<std::string>> read_string_list(const json::Object& object, std::string_view key,
                                                  bool required) {
    const json::Value* value = object.if_contains(key);
    std::vector<std::string> out;
    if (value == nullptr) {
        if (required) return fail("missing field `" + std::string(key) + "`");
        return out;
    }
    if (!value->is_array()) return fail("invalid type for `" + std::string(key) + "`, expected a sequence");
    for (const json::Value& item : value->get_array()) {
        if (!item.is_string()) return fail("invalid type in `" + std::string(key) + "`, expected a string");
        out.emplace_back(item.get_string());
    }
    return out;
}

Result<std::uint64_t> read_u64(const json::Object& object, std::string_view key) {
    const json::Value* value = object.if_contains(key);
    if (value == nullptr) return fail("missing field `" + std::string(key) + "`");
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return fail("invalid value for `" + std::string(key) + "`, expected u64");
}

json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::Value(*text);
}

json::Object index_object(const LocalHotTemplateIndex& index) {
    json::Array records;
    records.reserve(index.templates.size());
    for (const LocalHotTemplateRecord& record : index.templates) records.emplace_back(record.to_json());
    json::Object out;
    out["templates"] = std::move(records);
    return out;
}


}  // namespace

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
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string("invalid type for a record, expected struct LocalHotTemplateRecord"));
    LocalHotTemplateRecord record;
    record.slug = TRY(read_string(*object, "slug", true));
    record.name = TRY(read_string(*object, "name", true));
    record.template_dir = TRY(read_string(*object, "template_dir", true));
    record.template_config_file = TRY(read_string(*object, "template_config_file", true));
    record.tool_dir = TRY(read_string(*object, "tool_dir", false));
    record.skill_dir = TRY(read_string(*object, "skill_dir", false));
    record.cover_url = TRY(read_optional_string(*object, "cover_url"));
    record.preview_url = TRY(read_optional_string(*object, "preview_url"));
    record.tags = TRY(read_string_list(*object, "tags", true));
    record.orientation = TRY(read_optional_string(*object, "orientation"));
    record.duration_ms = TRY(read_u64(*object, "duration_ms"));
    if (const json::Value* config = object->if_contains("template_config")) record.template_config = *config;
    record.template_kind = TRY(read_string(*object, "template_kind", false));
    record.import_warnings = TRY(read_string_list(*object, "import_warnings", false));
    record.created_at = TRY(read_u64(*object, "created_at"));
    record.updated_at = TRY(read_u64(*object, "updated_at"));
    return record;
}

Result<LocalHotTemplateIndex> parse_local_template_index(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(std::move(value).error());
    TRY(check_duplicate_keys(text));
    const json::Object* object = value->if_object();
    if (object == nullptr) return fail(std::string("invalid type, expected struct LocalHotTemplateIndex"));
    const json::Value* templates = object->if_contains("templates");
    if (templates == nullptr) return fail(std::string("missing field `templates`"));
    if (!templates->is_array()) return fail(std::string("invalid type for `templates`, expected a sequence"));
    LocalHotTemplateIndex index;
    index.templates.reserve(templates->get_array().size());
    for (const json::Value& item : templates->get_array()) {
        index.templates.push_back(TRY(local_template_record_from_json(item)));
    }
    return index;
}

Result<std::string> serialize_local_template_index(const LocalHotTemplateIndex& index) {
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

const LocalHotTemplateRecord* find_local_template_by_slug(std::span<const LocalHotTemplateRecord> records,
                                                          std::string_view slug) {
    for (const LocalHotTemplateRecord& record : records) {
        if (record.slug == slug) return &record;
    }
    return nullptr;
}

void sort_by_updated_at(std::vector<LocalHotTemplateRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
}


}  // namespace tarvo::templates
