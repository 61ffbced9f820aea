#include "templates/local_index.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <exception>
#include <set>

namespace tarvo::templates {

namespace {

namespace bj = boost::json;
using bj::error_code;

// A pass over the text that only looks for a key given twice in the index
// object or in one of its records (the tree parser keeps the last one and
// would hide it).
class DuplicateKeyCheck {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::string duplicate;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) {
        stack_.push_back(Frame{false, opened_under(), {}});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        stack_.pop_back();
        return true;
    }
    bool on_object_begin(error_code&) {
        stack_.push_back(Frame{true, opened_under(), {}});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        stack_.pop_back();
        return true;
    }
    bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(bj::string_view part, std::size_t, error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(bj::string_view part, std::size_t, error_code& ec) {
        key_.append(part.data(), part.size());
        // The index object is [object]; a record is [object, "templates" array, object].
        const bool checked =
            stack_.size() == 1 || (stack_.size() == 3 && !stack_[1].object && stack_[1].key == "templates");
        if (checked && !stack_.back().keys.insert(key_).second) {
            duplicate = key_;
            ec = bj::error::syntax;
            return false;
        }
        last_key_ = std::move(key_);
        key_.clear();
        return true;
    }
    bool on_number_part(bj::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return true; }
    bool on_double(double, bj::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

private:
    struct Frame {
        bool object;
        std::string key;  // the member name it is the value of, in an object
        std::set<std::string, std::less<>> keys;
    };
    std::string opened_under() const {
        return !stack_.empty() && stack_.back().object ? last_key_ : std::string();
    }
    std::vector<Frame> stack_;
    std::string key_;
    std::string last_key_;
};

// Called after the tree parse succeeded, so only a duplicate can fail here.
Status check_duplicate_keys(std::string_view text) {
    bj::parse_options options;
    options.max_depth = json::kDefaultMaxDepth + 1;
    bj::basic_parser<DuplicateKeyCheck> parser(options);
    error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    if (!parser.handler().duplicate.empty()) return fail("duplicate key `" + parser.handler().duplicate + "`");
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
