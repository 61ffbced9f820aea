#pragma once
// The JianyingPro draft as the client reads it. A draft is never mapped onto
// typed records: it stays a parsed generic JSON tree, and the types below are
// views that hold a pointer into that tree and read members with the draft
// reading conventions (wrong kinds and missing members give defaults). The
// tree must outlive every view and every result that borrows from it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/json.h"

namespace tarvo::draft {

using json::Array;
using json::Object;
using json::Value;

// ------------------------------------------------------------ value access

// A member of an object; nullptr when the value is missing or no object.
const Value* member(const Value* value, std::string_view key);
inline const Value* member(const Value& value, std::string_view key) { return member(&value, key); }

// A JSON pointer ("/clip/transform/y"): objects by key, arrays by decimal
// index; "~1" and "~0" stand for "/" and "~". nullptr when any step misses.
const Value* at_pointer(const Value* value, std::string_view pointer);

const Object* as_object(const Value* value);
const Array* as_array(const Value* value);

// The elements of an array; empty for anything else.
inline std::span<const Value> elements(const Value* value) {
    const Array* array = value != nullptr ? value->if_array() : nullptr;
    if (array == nullptr || array->empty()) return {};
    return {array->data(), array->size()};
}

// A string's text; the empty text for every other value.
inline std::string_view string_or_empty(const Value* value) {
    const json::bj::string* text = value != nullptr ? value->if_string() : nullptr;
    if (text == nullptr) return {};
    return {text->data(), text->size()};
}

// The value of an integer that is not negative (either integer form).
std::optional<std::uint64_t> unsigned_integer(const Value* value);

// True only for an integer (not a float, not a string) equal to n.
bool is_integer_equal(const Value* value, std::uint64_t n);

// Any number form as a double.
std::optional<double> number_as_double(const Value* value);

// The members of an object named in `names`, found in one pass over its
// members: fields.*slot is set to each one met. On an object of many members,
// from which a reader wants several, this costs less than a lookup by key per
// member (each hashes the key and goes to a table far from the last one read).
// The keys of a parsed object are distinct, so the one member of each name is
// the one a lookup would find. Names of 64 bytes or more are never found.
template <class Fields, std::size_t N>
void read_named_members(const Value& value, const std::pair<std::string_view, const Value* Fields::*> (&names)[N],
                        Fields& fields) {
    static_assert(N < 255);
    const Object* object = value.if_object();
    if (object == nullptr) return;
    // The names by length: the first of each length, then the next one of
    // the same length; a key is held against those of its length only.
    constexpr std::uint8_t kNone = 0xFF;
    std::uint8_t first[64];
    std::uint8_t next[N];
    std::fill(std::begin(first), std::end(first), kNone);
    for (std::size_t i = N; i-- > 0;) {
        const std::size_t size = names[i].first.size();
        if (size == 0 || size >= 64) continue;
        next[i] = first[size];
        first[size] = static_cast<std::uint8_t>(i);
    }
    for (const auto& entry : *object) {
        const std::size_t size = entry.key().size();
        if (size >= 64) continue;
        const char* key = entry.key().data();
        for (std::uint8_t k = first[size]; k != kNone; k = next[k]) {
            const std::string_view name = names[k].first;
            if (key[0] == name[0] && std::memcmp(key, name.data(), size) == 0) {
                fields.*names[k].second = &entry.value();
                break;
            }
        }
    }
}

// ASCII letters lower-cased, everything else kept.
std::string ascii_lower(std::string_view text);

// A copy in the default memory resource: Boost's copy constructor would keep
// the source's arena, and with it the whole parsed draft, alive.
inline Value copy_value(const Value& value) { return Value(value, json::bj::storage_ptr()); }
// A copy of a member that may be missing; null when it is.
inline Value copy_or_null(const Value* value) { return value != nullptr ? copy_value(*value) : Value(nullptr); }

// Sums of times held at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
inline std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// ------------------------------------------------------ reading conventions

// Unsigned integer reading: a non-negative integer as it is; a negative
// integer, a float, a string, any other value or a missing value gives 0.
std::uint64_t json_u64(const Value* value);

// Microseconds to milliseconds: json_u64, divided by 1000.0 and rounded half
// away from zero (1499 -> 1, 1500 -> 2, 2500 -> 3).
std::uint64_t json_us_to_ms(const Value* value);

// ------------------------------------------------------------------- views

// `start` and `duration` in microseconds; a missing range or member reads 0.
class DraftTimeRange {
public:
    explicit DraftTimeRange(const Value* value = nullptr) : value_(value) {}
    const Value* json() const { return value_; }
    bool present() const { return value_ != nullptr; }
    std::uint64_t start_us() const { return json_u64(member(value_, "start")); }
    std::uint64_t duration_us() const { return json_u64(member(value_, "duration")); }
    // Each rounded on its own, so an end in ms is start_ms() + duration_ms().
    std::uint64_t start_ms() const { return json_us_to_ms(member(value_, "start")); }
    std::uint64_t duration_ms() const { return json_us_to_ms(member(value_, "duration")); }

private:
    const Value* value_;
};

class DraftSegment {
public:
    explicit DraftSegment(const Value* value) : value_(value) {}
    const Value* json() const { return value_; }
    std::string_view id() const { return string_or_empty(member(value_, "id")); }
    // As stored: callers trim where their reader says so.
    std::string_view material_id() const { return string_or_empty(member(value_, "material_id")); }
    DraftTimeRange target_timerange() const { return DraftTimeRange(member(value_, "target_timerange")); }
    DraftTimeRange source_timerange() const { return DraftTimeRange(member(value_, "source_timerange")); }
    std::span<const Value> extra_material_refs() const { return elements(member(value_, "extra_material_refs")); }
    const Value* clip() const { return member(value_, "clip"); }
    const Value* volume() const { return member(value_, "volume"); }
    // A segment whose `track_attribute` is exactly the integer 4.
    bool excluded_by_attribute() const { return is_integer_equal(member(value_, "track_attribute"), 4); }

private:
    const Value* value_;
};

class DraftTrack {
public:
    explicit DraftTrack(const Value* value) : value_(value) {}
    const Value* json() const { return value_; }
    std::string_view id() const { return string_or_empty(member(value_, "id")); }
    std::string_view type() const { return string_or_empty(member(value_, "type")); }
    std::string_view name() const { return string_or_empty(member(value_, "name")); }
    // A track whose `attribute` is exactly the integer 4.
    bool excluded_by_attribute() const { return is_integer_equal(member(value_, "attribute"), 4); }
    // The position of a segment in this span is its segment_index.
    std::span<const Value> segments() const { return elements(member(value_, "segments")); }

private:
    const Value* value_;
};

// The buckets of `materials`, each an array of material objects.
class DraftMaterials {
public:
    explicit DraftMaterials(const Value* value) : value_(value) {}
    const Value* json() const { return value_; }
    bool present() const { return value_ != nullptr; }
    const Value* bucket_value(std::string_view name) const { return member(value_, name); }
    std::span<const Value> bucket(std::string_view name) const { return elements(member(value_, name)); }
    bool bucket_is_nonempty_array(std::string_view name) const { return !bucket(name).empty(); }

private:
    const Value* value_;
};

// An element of `materials.texts`.
class DraftTextMaterial {
public:
    explicit DraftTextMaterial(const Value* value) : value_(value) {}
    const Value* json() const { return value_; }
    std::string_view id() const { return string_or_empty(member(value_, "id")); }
    std::string_view type() const { return string_or_empty(member(value_, "type")); }
    const Value* content() const { return member(value_, "content"); }
    const Value* base_content() const { return member(value_, "base_content"); }
    std::string_view font_title() const { return string_or_empty(member(value_, "font_title")); }
    std::string_view font_name() const { return string_or_empty(member(value_, "font_name")); }
    // A second-language subtitle: a non-empty `language` or `sub_type` 5.
    bool is_second_language() const;
    // The visible text (text_material_text).
    std::string text() const;

private:
    const Value* value_;
};

// An element of `materials.drafts`: a compound clip's own draft.
class NestedDraft {
public:
    explicit NestedDraft(const Value* value) : value_(value) {}
    const Value* json() const { return value_; }
    std::string_view id() const { return string_or_empty(member(value_, "id")); }
    // The `draft` member (normally a DraftDocument object); nullptr when missing.
    const Value* draft() const { return member(value_, "draft"); }

private:
    const Value* value_;
};

// The root of draft_content.json, or the `draft` of a NestedDraft.
class DraftDocument {
public:
    explicit DraftDocument(const Value* value) : value_(value) {}
    explicit DraftDocument(const Value& value) : value_(&value) {}
    const Value* json() const { return value_; }
    std::uint64_t canvas_width() const { return json_u64(at_pointer(value_, "/canvas_config/width")); }
    std::uint64_t canvas_height() const { return json_u64(at_pointer(value_, "/canvas_config/height")); }
    std::uint64_t duration_us() const { return json_u64(member(value_, "duration")); }
    // The position of a track in this span is its track_index.
    std::span<const Value> tracks() const { return elements(member(value_, "tracks")); }
    bool has_materials() const { return member(value_, "materials") != nullptr; }
    DraftMaterials materials() const { return DraftMaterials(member(value_, "materials")); }
    std::span<const Value> nested_drafts() const { return materials().bucket("drafts"); }

private:
    const Value* value_;
};

}  // namespace tarvo::draft
