#include "app/json_packed.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tarvo::json {

// Each item starts with a tag:
//   { } [ ]   an object or an array begins or ends
//   K         a key met for the first time: its length (a varint), its bytes
//   k         a key met before: its number (a varint), in the order of first use
//   s         a string: its length (a varint), its bytes
//   p         an integer from 0 to the largest int64: a varint
//   i u d     a negative int64, a uint64 beyond the int64s, a double: 8 bytes
//   t f n     true, false, null
// Varints: 7 bits a byte, the lowest first, the high bit set on all but the last.

namespace {

constexpr char kObjectBegin = '{';
constexpr char kObjectEnd = '}';
constexpr char kArrayBegin = '[';
constexpr char kArrayEnd = ']';
constexpr char kNewKey = 'K';
constexpr char kKnownKey = 'k';
constexpr char kString = 's';
constexpr char kSmallInteger = 'p';
constexpr char kNegative = 'i';
constexpr char kLargeUnsigned = 'u';
constexpr char kDouble = 'd';
constexpr char kTrue = 't';
constexpr char kFalse = 'f';
constexpr char kNull = 'n';

std::uint64_t read_varint(const char*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0) return value;
    }
}

std::string_view read_text(const char*& at) {
    const std::size_t size = read_varint(at);
    const std::string_view text(at, size);
    at += size;
    return text;
}

template <class Number>
Number read_raw(const char*& at) {
    Number number;
    std::memcpy(&number, at, sizeof number);
    at += sizeof number;
    return number;
}

// Keys are short: eight bytes at a time, then a final mix so that the low
// bits (the slot) and the high ones (kept in the slot) both vary.
std::uint64_t key_hash(std::string_view text) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull * (text.size() + 1);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    }
    if (i < text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, text.size() - i);
        h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

constexpr std::uint64_t kSlotNumber = 0xffffffffu;

}  // namespace

Packed::Packed(std::string bytes) : bytes_(std::move(bytes)) { bytes_.clear(); }

void Packed::begin_object() { tag(kObjectBegin); }
void Packed::end_object() { tag(kObjectEnd); }
void Packed::begin_array() { tag(kArrayBegin); }
void Packed::end_array() { tag(kArrayEnd); }

std::int64_t Packed::known_key(std::string_view name, std::uint64_t hash, std::size_t& free_slot) const {
    const std::size_t mask = key_slots_.size() - 1;
    const std::uint64_t tag = hash & ~kSlotNumber;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = key_slots_[at];
        if (slot == 0) {
            free_slot = at;
            return -1;
        }
        const std::size_t number = (slot & kSlotNumber) - 1;
        if ((slot & ~kSlotNumber) == tag && key_names_[number] == name) return static_cast<std::int64_t>(number);
    }
}

void Packed::add_key(std::string_view name, std::uint64_t hash, std::size_t free_slot) {
    key_names_.emplace_back(name);
    key_slots_[free_slot] = (hash & ~kSlotNumber) | key_names_.size();
    // At most half full, so that a probe ends soon: grown, every key goes
    // into the larger table again.
    if (2 * key_names_.size() <= key_slots_.size()) return;
    std::vector<std::uint64_t> grown(key_slots_.size() * 2, 0);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint64_t slot : key_slots_) {
        if (slot == 0) continue;
        std::size_t at = key_hash(key_names_[(slot & kSlotNumber) - 1]) & mask;
        while (grown[at] != 0) at = (at + 1) & mask;
        grown[at] = slot;
    }
    key_slots_ = std::move(grown);
}

void Packed::header(char t, std::uint64_t value) {
    char bytes[1 + 10];
    bytes[0] = t;
    std::size_t size = 1;
    while (value >= 0x80) {
        bytes[size++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes[size++] = static_cast<char>(value);
    bytes_.append(bytes, size);
}

void Packed::key(std::string_view name) {
    // Records of one kind write their keys in the same order: the key that
    // followed the last one before is most often the one asked for.
    if (last_key_ != 0) {
        const std::uint32_t next = key_next_[last_key_ - 1];
        if (next != 0 && key_names_[next - 1] == name) {
            last_key_ = next;
            return header(kKnownKey, next - 1);
        }
    }
    if (key_slots_.empty()) key_slots_.assign(64, 0);
    const std::uint64_t hash = key_hash(name);
    std::size_t free_slot = 0;
    std::int64_t number = known_key(name, hash, free_slot);
    const bool known = number >= 0;
    if (!known) {
        number = static_cast<std::int64_t>(key_names_.size());
        add_key(name, hash, free_slot);
        key_next_.push_back(0);
    }
    if (last_key_ != 0) key_next_[last_key_ - 1] = static_cast<std::uint32_t>(number + 1);
    last_key_ = static_cast<std::uint32_t>(number + 1);
    if (known) return header(kKnownKey, static_cast<std::uint64_t>(number));
    header(kNewKey, name.size());
    bytes_ += name;
}

void Packed::string(std::string_view text) {
    header(kString, text.size());
    bytes_ += text;
}

void Packed::number(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return header(kSmallInteger, value);
    }
    tag(kLargeUnsigned);
    raw(&value, sizeof value);
}

void Packed::number(std::int64_t value) {
    if (value >= 0) return number(static_cast<std::uint64_t>(value));
    tag(kNegative);
    raw(&value, sizeof value);
}

void Packed::number(double value) {
    // JSON text has no such number: the writer writes null.
    if (!std::isfinite(value)) return null();
    tag(kDouble);
    raw(&value, sizeof value);
}

void Packed::boolean(bool value) { tag(value ? kTrue : kFalse); }
void Packed::null() { tag(kNull); }

void Packed::value(const Value& value) {
    switch (value.kind()) {
        case bj::kind::null:
            return null();
        case bj::kind::bool_:
            return boolean(value.get_bool());
        case bj::kind::int64:
            return number(value.get_int64());
        case bj::kind::uint64:
            return number(value.get_uint64());
        case bj::kind::double_:
            return number(value.get_double());
        case bj::kind::string:
            return string(std::string_view(value.get_string().data(), value.get_string().size()));
        case bj::kind::array:
            begin_array();
            for (const Value& element : value.get_array()) this->value(element);
            return end_array();
        case bj::kind::object:
            begin_object();
            for (const auto& entry : value.get_object()) {
                key(std::string_view(entry.key().data(), entry.key().size()));
                this->value(entry.value());
            }
            return end_object();
    }
}

void Packed::value_or_null(const Value* value) {
    if (value == nullptr) return null();
    this->value(*value);
}

Value Packed::build(bj::storage_ptr memory) && {
    if (bytes_.empty()) return Value(std::move(memory));
    unsigned char buffer[4096];
    bj::value_stack stack(bj::storage_ptr(), buffer, sizeof buffer);
    stack.reset(std::move(memory));
    std::vector<std::string_view> keys;
    keys.reserve(key_names_.size());
    // The items so far of each container still open; the first is the top level.
    std::vector<std::size_t> counts{0};
    const char* at = bytes_.data();
    const char* const end = at + bytes_.size();
    while (at < end) {
        const char t = *at++;
        switch (t) {
            case kObjectBegin:
            case kArrayBegin:
                ++counts.back();
                counts.push_back(0);
                break;
            case kObjectEnd:
                stack.push_object(counts.back());
                counts.pop_back();
                break;
            case kArrayEnd:
                stack.push_array(counts.back());
                counts.pop_back();
                break;
            case kNewKey:
                keys.push_back(read_text(at));
                stack.push_key(keys.back());
                break;
            case kKnownKey:
                stack.push_key(keys[read_varint(at)]);
                break;
            case kString:
                ++counts.back();
                stack.push_string(read_text(at));
                break;
            case kSmallInteger:
                ++counts.back();
                stack.push_int64(static_cast<std::int64_t>(read_varint(at)));
                break;
            case kNegative:
                ++counts.back();
                stack.push_int64(read_raw<std::int64_t>(at));
                break;
            case kLargeUnsigned:
                ++counts.back();
                stack.push_uint64(read_raw<std::uint64_t>(at));
                break;
            case kDouble:
                ++counts.back();
                stack.push_double(read_raw<double>(at));
                break;
            case kTrue:
            case kFalse:
                ++counts.back();
                stack.push_bool(t == kTrue);
                break;
            default:
                ++counts.back();
                stack.push_null();
                break;
        }
    }
    Value built = stack.release();
    std::string().swap(bytes_);
    key_names_.clear();
    key_slots_.clear();
    key_next_.clear();
    last_key_ = 0;
    return built;
}

}  // namespace tarvo::json
