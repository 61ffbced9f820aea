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

}  // namespace

Packed::Packed(std::string bytes) : bytes_(std::move(bytes)) { bytes_.clear(); }

void Packed::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
}

void Packed::begin_object() { tag(kObjectBegin); }
void Packed::end_object() { tag(kObjectEnd); }
void Packed::begin_array() { tag(kArrayBegin); }
void Packed::end_array() { tag(kArrayEnd); }

void Packed::key(std::string_view name) {
    if (const auto known = keys_.find(name); known != keys_.end()) {
        tag(kKnownKey);
        varint(known->second);
        return;
    }
    keys_.emplace(std::string(name), static_cast<std::uint32_t>(keys_.size()));
    tag(kNewKey);
    varint(name.size());
    bytes_ += name;
}

void Packed::string(std::string_view text) {
    tag(kString);
    varint(text.size());
    bytes_ += text;
}

void Packed::number(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        tag(kSmallInteger);
        varint(value);
        return;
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
    keys.reserve(keys_.size());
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
    keys_.clear();
    return built;
}

}  // namespace tarvo::json
