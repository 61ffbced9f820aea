/*
 * Turns the payload of one IPC call into typed C++ values or a rejection text. A reader first
 * looks up its key through required_member or optional_member, then hands the JSON to a converter,
 * and wrap puts the call context in front of a converter's error. Lookup errors already carry that
 * context, so they are returned without wrapping. The pointers passed between these steps point
 * into the Invoke, which must outlive the Args.
 */
#include "ipc/args.h"

#include "app/fs.h"

namespace tarvo::ipc {

// ---- command arguments ------------------------------------------------------

std::unexpected<std::string> Args::reject(std::string_view key, std::string_view reason) const {
    // With key `id` and command `open`, a missing key gives: invalid args `id` for command `open`:
    // command open missing required key id.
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
    // A payload that is JSON but not an object also ends here, reported as a missing key.
    return reject(key, "command " + invoke_.command + " missing required key " + std::string(key));
}

Result<const json::Value*> Args::optional_member(std::string_view key) {
    // A bytes payload is an error even for an optional key; it does not count as absent.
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
    // Unlike the lookups above, a bytes payload gives a plain false here, with no error.
    if (!std::holds_alternative<json::Value>(invoke_.payload)) return false;
    const auto* object = std::get<json::Value>(invoke_.payload).if_object();
    return object != nullptr && object->find(key) != object->end();
}

// Expands to a whole function body and relies on a parameter named key. A null member reaches the
// converter, which decides on it.
#define TARVO_REQUIRED(convert)                 \
    auto member = TRY(required_member(key));    \
    return wrap(key, convert(*member))

// Missing and null both give an empty optional, but a value of the wrong type is still an error.
// The type argument cannot hold a bare comma, which the preprocessor would take as an argument
// separator.
#define TARVO_OPTIONAL(type, convert)                        \
    auto member = TRY(optional_member(key));                 \
    if (member == nullptr) return std::optional<type>{};     \
    auto value = TRY(wrap(key, convert(*member)));           \
    return std::optional<type>(std::move(value))

Result<std::string> Args::text(std::string_view key) { TARVO_REQUIRED(json::read_text); }
Result<std::optional<std::string>> Args::optional_text(std::string_view key) {
    TARVO_OPTIONAL(std::string, json::read_text);
}
Result<bool> Args::boolean(std::string_view key) { TARVO_REQUIRED(json::read_bool); }
Result<std::optional<bool>> Args::optional_boolean(std::string_view key) { TARVO_OPTIONAL(bool, json::read_bool); }
Result<std::uint64_t> Args::unsigned_integer(std::string_view key) { TARVO_REQUIRED(json::read_u64); }
Result<std::optional<std::uint64_t>> Args::optional_unsigned_integer(std::string_view key) {
    TARVO_OPTIONAL(std::uint64_t, json::read_u64);
}
Result<std::optional<std::int64_t>> Args::optional_signed_integer(std::string_view key) {
    TARVO_OPTIONAL(std::int64_t, json::read_i64);
}
Result<std::optional<double>> Args::optional_number(std::string_view key) { TARVO_OPTIONAL(double, json::read_f64); }
Result<std::vector<std::string>> Args::text_list(std::string_view key) { TARVO_REQUIRED(json::read_text_list); }
Result<std::optional<std::vector<std::string>>> Args::optional_text_list(std::string_view key) {
    TARVO_OPTIONAL(std::vector<std::string>, json::read_text_list);
}
Result<std::optional<std::vector<double>>> Args::optional_number_list(std::string_view key) {
    TARVO_OPTIONAL(std::vector<double>, json::read_number_list);
}

Result<std::string> Args::path(std::string_view key) {
    auto value = TRY(text(key));
    if (path_has_nul(value)) return reject(key, kPathHasNulText);
    return value;
}
Result<std::vector<std::string>> Args::path_list(std::string_view key) {
    auto values = TRY(text_list(key));
    // One bad element refuses the whole list, and the error names the key, not the position. An
    // empty list passes.
    for (const auto& value : values) {
        if (path_has_nul(value)) return reject(key, kPathHasNulText);
    }
    return values;
}

#undef TARVO_REQUIRED
#undef TARVO_OPTIONAL

Result<json::Value> Args::json_value(std::string_view key) {
    auto member = TRY(required_member(key));
    // Copies the value out, so the result does not depend on the Invoke's lifetime.
    return *member;
}

}  // namespace tarvo::ipc
