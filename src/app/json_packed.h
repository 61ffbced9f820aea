#pragma once
// Values kept packed while they wait to be built: written member by member
// as they are met, in a form of our own instead of JSON text (no quotes, no
// escapes, numbers as their bytes, each key's text once), and built as a tree
// in one go later. For large parts of a document made while another tree
// fills the memory: they take less room than their text, are written faster,
// and are built much faster than their text is parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::json {

// The value built back is the one that writing the same members as compact
// JSON text (write_to() with KeyOrder::insertion) and parsing that text would
// give: a non-negative integer that fits an int64 is one, a double that is
// not finite is null, the last of two equal keys in an object wins.
class Packed {
public:
    Packed() = default;
    // Writes into `bytes` (cleared), keeping its room: a buffer reserved beforehand.
    explicit Packed(std::string bytes);
    Packed(const Packed&) = default;
    Packed& operator=(const Packed&) = default;
    Packed(Packed&&) noexcept = default;
    Packed& operator=(Packed&&) noexcept = default;

    // Containers; a member is a key, then its value.
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(double value);
    void boolean(bool value);
    void null();
    // A whole value, members in their order; null for a missing one.
    void value(const Value& value);
    void value_or_null(const Value* value);

    // Nothing written yet.
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }

    // The one value written, built in `memory`; the bytes are given back.
    // Nothing written builds null.
    Value build(bj::storage_ptr memory) &&;

private:
    void tag(char t) { bytes_.push_back(t); }
    // A tag and the varint after it, in one write.
    void header(char t, std::uint64_t value);
    void raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }

    // The number of a key met before, or -1 (and the free slot for it).
    std::int64_t known_key(std::string_view name, std::uint64_t hash, std::size_t& free_slot) const;
    void add_key(std::string_view name, std::uint64_t hash, std::size_t free_slot);

    std::string bytes_;
    // Each key's number, in the order of first use: the keys by number, and
    // an open-addressing table over them (number + 1 in the low half, 0 for
    // a free slot, the key's hash above). Records write the same few keys a
    // hundred thousand times; a general map hashed and chased each of them.
    std::vector<std::string> key_names_;
    std::vector<std::uint64_t> key_slots_;
    // For each key, the number + 1 of the key written after it last time
    // (0: none yet), and the number + 1 of the last key written.
    std::vector<std::uint32_t> key_next_;
    std::uint32_t last_key_ = 0;
};

// One object written like RecordWriter writes it, into a Packed.
class PackedRecord {
public:
    explicit PackedRecord(Packed& out) : out_(out) { out_.begin_object(); }
    PackedRecord& key(std::string_view name) {
        out_.key(name);
        return *this;
    }
    PackedRecord& string(std::string_view text) {
        out_.string(text);
        return *this;
    }
    PackedRecord& number(std::uint64_t value) {
        out_.number(value);
        return *this;
    }
    PackedRecord& boolean(bool value) {
        out_.boolean(value);
        return *this;
    }
    PackedRecord& value(const Value& value) {
        out_.value(value);
        return *this;
    }
    PackedRecord& value_or_null(const Value* value) {
        out_.value_or_null(value);
        return *this;
    }
    void end() { out_.end_object(); }

private:
    Packed& out_;
};

}  // namespace tarvo::json
