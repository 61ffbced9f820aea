#include "ipc/args.h"

#include <limits>

#include "app/fs.h"

namespace tarvo::ipc {

namespace {

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}


}  // namespace

std::string describe_json_value(const json::Value& value) {
    switch (value.kind()) {
        case json::bj::kind::null: return "null";
        case json::bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
        case json::bj::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
        case json::bj::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
        case json::bj::kind::double_: return "floating point `" + json::format_double(value.get_double()) + "`";
        case json::bj::kind::string: {
            std::string out = "string ";
            append_quoted(out, std::string_view(value.get_string().data(), value.get_string().size()));
            return out;
        }
        case json::bj::kind::array: return "sequence";
        case json::bj::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

namespace {

Result<std::string> as_text(const json::Value& v) {
    if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
    return fail(invalid_type(v, "a string"));
}

Result<bool> as_bool(const json::Value& v) {
    if (const auto* b = v.if_bool()) return *b;
    return fail(invalid_type(v, "a boolean"));
}

Result<std::uint64_t> as_u64(const json::Value& v) {
    if (const auto* u = v.if_uint64()) return *u;
    if (const auto* i = v.if_int64()) {
        if (*i < 0) return fail("invalid value: " + describe_json_value(v) + ", expected u64");
        return static_cast<std::uint64_t>(*i);
    }
    return fail(invalid_type(v, "u64"));
}

Result<std::int64_t> as_i64(const json::Value& v) {
    if (const auto* i = v.if_int64()) return *i;
    if (const auto* u = v.if_uint64()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("invalid value: " + describe_json_value(v) + ", expected i64");
        }
        return static_cast<std::int64_t>(*u);
    }
    return fail(invalid_type(v, "i64"));
}

Result<double> as_f64(const json::Value& v) {
    if (const auto* d = v.if_double()) return *d;
    if (const auto* i = v.if_int64()) return static_cast<double>(*i);
    if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
    return fail(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> as_text_list(const json::Value& v) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(TRY(as_text(element)));
    return out;
}

Result<std::vector<double>> as_number_list(const json::Value& v) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail(invalid_type(v, "a sequence"));
    std::vector<double> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(TRY(as_f64(element)));
    return out;
}

}  // namespace

// ---- records ----------------------------------------------------------------

RecordReader::RecordReader(const json::Value& value, std::string_view record_name, std::size_t field_count)
    : value_(value), record_name_(record_name), field_count_(field_count) {}

Status RecordReader::begin() const {
    const std::string expected = "struct " + std::string(record_name_);
    if (const auto* array = value_.if_array()) {
        if (array->size() > field_count_) {
            return fail("invalid length " + std::to_string(array->size()) + ", expected fewer elements in array");
        }
        return {};
    }
    if (!value_.is_object()) return fail(invalid_type(value_, expected));
    return {};
}

const json::Value* RecordReader::next(std::string_view key) {
    const std::size_t position = position_++;
    if (const auto* object = value_.if_object()) {
        const auto it = object->find(key);
        return it == object->end() ? nullptr : &it->value();
    }
    const auto& array = value_.get_array();
    return position < array.size() ? &array[position] : nullptr;
}

Result<const json::Value*> RecordReader::required(std::string_view key) {
    const std::size_t position = position_;
    const json::Value* v = next(key);
    if (v != nullptr) return v;
    if (value_.is_array()) {
        return fail("invalid length " + std::to_string(position) + ", expected struct " + std::string(record_name_) +
                    " with " + std::to_string(field_count_) + " elements");
    }
    return fail("missing field `" + std::string(key) + "`");
}

Result<bool> RecordReader::boolean(std::string_view key, std::optional<bool> default_value) {
    if (default_value) {
        const json::Value* v = next(key);
        if (v == nullptr) return *default_value;
        return as_bool(*v);
    }
    return as_bool(*TRY(required(key)));
}

Result<std::string> RecordReader::text(std::string_view key, std::optional<std::string> default_value) {
    if (default_value) {
        const json::Value* v = next(key);
        if (v == nullptr) return std::move(*default_value);
        return as_text(*v);
    }
    return as_text(*TRY(required(key)));
}

Result<std::optional<std::string>> RecordReader::optional_text(std::string_view key) {
    const json::Value* v = next(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(as_text(*v)));
}

Result<std::vector<std::string>> RecordReader::text_list(std::string_view key, bool required_field) {
    if (required_field) return as_text_list(*TRY(required(key)));
    const json::Value* v = next(key);
    if (v == nullptr) return std::vector<std::string>{};
    return as_text_list(*v);
}

Result<std::vector<double>> RecordReader::number_list(std::string_view key, bool required_field) {
    if (required_field) return as_number_list(*TRY(required(key)));
    const json::Value* v = next(key);
    if (v == nullptr) return std::vector<double>{};
    return as_number_list(*v);
}

Result<json::Value> RecordReader::json_value(std::string_view key) {
    const json::Value* v = next(key);
    return v == nullptr ? json::Value() : *v;
}

// ---- command arguments ------------------------------------------------------

std::unexpected<std::string> Args::reject(std::string_view key, std::string_view reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + invoke_.command + "`: " +
                std::string(reason));
}

Result<const json::Value*> Args::required_member(std::string_view key) {
    if (std::holds_alternative<RawPayload>(invoke_.payload)) {
        return reject(key, "command " + invoke_.command + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    }
    const auto& payload = std::get<json::Value>(invoke_.payload);
    if (const auto* object = payload.if_object()) {
        const auto it = object->find(key);
        if (it != object->end()) return &it->value();
    }
    return reject(key, "command " + invoke_.command + " missing required key " + std::string(key));
}

Result<const json::Value*> Args::optional_member(std::string_view key) {
    if (std::holds_alternative<RawPayload>(invoke_.payload)) {
        return reject(key, "command " + invoke_.command + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    }
    const auto& payload = std::get<json::Value>(invoke_.payload);
    if (const auto* object = payload.if_object()) {
        const auto it = object->find(key);
        if (it != object->end() && !it->value().is_null()) return &it->value();
    }
    return nullptr;
}

bool Args::present(std::string_view key) const {
    if (!std::holds_alternative<json::Value>(invoke_.payload)) return false;
    const auto* object = std::get<json::Value>(invoke_.payload).if_object();
    return object != nullptr && object->find(key) != object->end();
}

#define TARVO_REQUIRED(convert)                 \
    auto member = TRY(required_member(key));    \
    return wrap(key, convert(*member))

#define TARVO_OPTIONAL(type, convert)                        \
    auto member = TRY(optional_member(key));                 \
    if (member == nullptr) return std::optional<type>{};     \
    auto value = TRY(wrap(key, convert(*member)));           \
    return std::optional<type>(std::move(value))

Result<std::string> Args::text(std::string_view key) { TARVO_REQUIRED(as_text); }
Result<std::optional<std::string>> Args::optional_text(std::string_view key) {
    TARVO_OPTIONAL(std::string, as_text);
}
Result<bool> Args::boolean(std::string_view key) { TARVO_REQUIRED(as_bool); }
Result<std::optional<bool>> Args::optional_boolean(std::string_view key) { TARVO_OPTIONAL(bool, as_bool); }
Result<std::uint64_t> Args::unsigned_integer(std::string_view key) { TARVO_REQUIRED(as_u64); }
Result<std::optional<std::uint64_t>> Args::optional_unsigned_integer(std::string_view key) {
    TARVO_OPTIONAL(std::uint64_t, as_u64);
}
Result<std::optional<std::int64_t>> Args::optional_signed_integer(std::string_view key) {
    TARVO_OPTIONAL(std::int64_t, as_i64);
}
Result<std::optional<double>> Args::optional_number(std::string_view key) { TARVO_OPTIONAL(double, as_f64); }
Result<std::vector<std::string>> Args::text_list(std::string_view key) { TARVO_REQUIRED(as_text_list); }
Result<std::optional<std::vector<std::string>>> Args::optional_text_list(std::string_view key) {
    TARVO_OPTIONAL(std::vector<std::string>, as_text_list);
}
Result<std::optional<std::vector<double>>> Args::optional_number_list(std::string_view key) {
    TARVO_OPTIONAL(std::vector<double>, as_number_list);
}

Result<std::string> Args::path(std::string_view key) {
    auto value = TRY(text(key));
    if (path_has_nul(value)) return reject(key, kPathHasNulText);
    return value;
}
Result<std::vector<std::string>> Args::path_list(std::string_view key) {
    auto values = TRY(text_list(key));
    for (const auto& value : values) {
        if (path_has_nul(value)) return reject(key, kPathHasNulText);
    }
    return values;
}

#undef TARVO_REQUIRED
#undef TARVO_OPTIONAL

Result<json::Value> Args::json_value(std::string_view key) {
    auto member = TRY(required_member(key));
    return *member;
}

}  // namespace tarvo::ipc
