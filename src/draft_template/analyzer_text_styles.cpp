// Template slots and the subtitle style presets of a template's main draft.

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/digest.h"
#include "app/json_top_members.h"
#include "app/text.h"
#include "draft/readers.h"
#include "draft/style_pairing.h"
#include "draft/walkers.h"
#include "draft_template/analyzer_builders.h"

namespace tarvo::draft_template {

using draft::as_array;
using draft::copy_or_null;
using draft::copy_value;
using draft::elements;
using draft::member;
using draft::string_or_empty;

double text_width_units(std::string_view text) {
    double width = 0.0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII, most of many a subtitle, needs no decoding.
        if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
            ++pos;
            if (byte != 0x20 && (byte < 0x09 || byte > 0x0D)) width += 0.5;
            continue;
        }
        const char32_t c = decode_utf8(text, pos);
        if (is_unicode_whitespace(c)) continue;
        width += c < 0x80 ? 0.5 : 1.0;
    }
    return width;
}

namespace {

// `content`, `base_content`, `text` (as given): the first that yields a text.
// `inner_text` gives the "text" of a string that holds a JSON object,
// trimmed, or nothing when it holds none.
template <typename InnerText>
std::string first_material_text(std::initializer_list<const Value*> values, JsonTextCache* cache,
                                const InnerText& inner_text) {
    for (const Value* value : values) {
        if (value == nullptr || !value->is_string()) continue;
        const std::string_view trimmed = trim_unicode(string_or_empty(value));
        if (trimmed.empty()) continue;
        // Plain text or early-schema markup, read as every draft reader reads it.
        std::string text = trimmed.front() != '{' ? trim_unicode_copy(draft::shown_text(*value, cache))
                                                  : inner_text(*value);
        if (!text.empty()) return text;
    }
    return {};
}

std::string own_material_text(const Value& material, JsonTextCache* cache) {
    return first_material_text(
        {member(material, "content"), member(material, "base_content"), member(material, "text")}, cache,
        [cache](const Value& value) {
            std::optional<Value> scratch;
            const Value* parsed = draft::json_in_text(value, JsonTextCache::Margin::unicode_space, cache, scratch);
            if (parsed == nullptr) return std::string();
            return std::string(trim_unicode(string_or_empty(member(*parsed, "text"))));
        });
}

}  // namespace

std::string read_material_text(const Value& material, const DraftMaterialIndex& index, JsonTextCache* cache) {
    // Depth first over text_info_resources with our own stack: the first
    // material whose references gave nothing but whose own content is a text
    // decides. A material already entered is not read again.
    // Most texts name no other material: their own content decides, with no
    // walk to set up (one per subtitle sample).
    if (elements(member(material, "text_info_resources")).empty()) return own_material_text(material, cache);
    struct Frame {
        const Value* material;
        std::size_t next = 0;
    };
    std::unordered_set<const Value*> entered{&material};
    std::vector<Frame> stack{{&material}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto refs = elements(member(frame.material, "text_info_resources"));
        if (frame.next < refs.size()) {
            const Value& ref = refs[frame.next++];
            const Value* id = member(ref, "text_material_id");
            if (id == nullptr || !id->is_string()) continue;
            const auto* found = index.find(string_or_empty(id));
            if (found == nullptr || !entered.insert(found->material).second) continue;
            stack.push_back({found->material});
            continue;
        }
        std::string text = own_material_text(*frame.material, cache);
        if (!text.empty()) return text;
        stack.pop_back();
    }
    return {};
}

Value parse_text_material_content(const Value& segment, const Value& material, JsonTextCache* cache) {
    // The cache knows the material's own `content`, not that of the copy.
    const Value* original_content = member(material, "content");
    Value copy = copy_value(material);
    if (Object* object = copy.if_object()) {
        object->erase("id");
        if (Value* content = object->if_contains("content"); content != nullptr && content->is_string()) {
            std::optional<Value> scratch;
            const Value* parsed =
                draft::json_in_text(*original_content, JsonTextCache::Margin::json_space, cache, scratch);
            if (parsed == nullptr) {
                *content = "";
            } else {
                Value inner = copy_value(*parsed);
                if (Object* rich = inner.if_object()) {
                    (*rich)["text"] = "";
                    if (Array* styles = rich->contains("styles") ? (*rich)["styles"].if_array() : nullptr) {
                        for (Value& style : *styles) {
                            if (Object* run = style.if_object()) (*run)["range"] = Array{0, 0};
                        }
                    }
                }
                *content = std::move(inner);
            }
        }
    }
    Object snapshot;
    snapshot["material"] = std::move(copy);
    snapshot["clip"] = copy_or_null(member(segment, "clip"));
    const Value* refs = member(segment, "extra_material_refs");
    snapshot["extra_material_refs"] = refs != nullptr ? copy_value(*refs) : Value(Array{});
    const Value* keyframes = member(segment, "common_keyframes");
    snapshot["common_keyframes"] = keyframes != nullptr ? copy_value(*keyframes) : Value(Array{});
    return snapshot;
}

Array collect_segment_animations(const Value* extra_material_refs, const DraftMaterialIndex& index) {
    std::vector<std::pair<std::string, Value>> keyed;
    for (Value& entry : draft::material_animation_entries(extra_material_refs, index)) {
        std::string key = json::write_compact(entry);
        keyed.emplace_back(std::move(key), std::move(entry));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Array out;
    for (auto& [key, entry] : keyed) out.emplace_back(std::move(entry));
    return out;
}

namespace {

std::string string_text(const Value* value) { return std::string(string_or_empty(value)); }

Value build_signature(const Value& material, const Value* clip, std::string_view role, Array animations) {
    Object signature;
    signature["subtitle_role"] = role;
    std::string font;
    for (const std::string_view key : {"font_resource_id", "font_id"}) {
        const Value* value = member(material, key);
        if (value != nullptr && value->is_string() && !value->get_string().empty()) {
            font = string_text(value);
            break;
        }
    }
    signature["font_resource_id"] = font;
    signature["font_title"] = string_text(member(material, "font_title"));
    signature["font_size"] = copy_or_null(member(material, "font_size"));
    signature["line_max_width"] = copy_or_null(member(material, "line_max_width"));
    signature["transform"] = copy_or_null(member(clip, "transform"));
    signature["scale"] = copy_or_null(member(clip, "scale"));
    signature["rotation"] = copy_or_null(member(clip, "rotation"));
    signature["background_color"] = string_text(member(material, "background_color"));
    signature["background_style"] = copy_or_null(member(material, "background_style"));
    signature["border_color"] = string_text(member(material, "border_color"));
    signature["border_width"] = copy_or_null(member(material, "border_width"));
    signature["animations"] = std::move(animations);
    return signature;
}

// A text whose first character past JSON white space opens no object holds
// no styles: it is not parsed (most subtitles are plain text).
bool may_hold_object(std::string_view text) {
    return json::skip_json_space(text).starts_with('{');
}

// The members of a text material that its sample's style reads, found in
// one pass over its members: a text material has some eighty, and each
// lookup by key hashed the key and went to a table far from the last one read.
struct TextFields {
    const Value* text_info_resources = nullptr;
    const Value* content = nullptr;
    const Value* base_content = nullptr;
    const Value* text = nullptr;
    const Value* text_color = nullptr;
    const Value* language = nullptr;
    const Value* sub_type = nullptr;
    const Value* font_resource_id = nullptr;
    const Value* font_id = nullptr;
    const Value* font_title = nullptr;
    const Value* font_size = nullptr;
    const Value* line_max_width = nullptr;
    const Value* background_color = nullptr;
    const Value* background_style = nullptr;
    const Value* border_color = nullptr;
    const Value* border_width = nullptr;
};

TextFields read_text_fields(const Value& material) {
    TextFields fields;
    static constexpr std::pair<std::string_view, const Value* TextFields::*> kMembers[] = {
        {"text_info_resources", &TextFields::text_info_resources},
        {"content", &TextFields::content},
        {"base_content", &TextFields::base_content},
        {"text", &TextFields::text},
        {"text_color", &TextFields::text_color},
        {"language", &TextFields::language},
        {"sub_type", &TextFields::sub_type},
        {"font_resource_id", &TextFields::font_resource_id},
        {"font_id", &TextFields::font_id},
        {"font_title", &TextFields::font_title},
        {"font_size", &TextFields::font_size},
        {"line_max_width", &TextFields::line_max_width},
        {"background_color", &TextFields::background_color},
        {"background_style", &TextFields::background_style},
        {"border_color", &TextFields::border_color},
        {"border_width", &TextFields::border_width},
    };
    draft::read_named_members(material, kMembers, fields);
    return fields;
}

// What a sample reads of the JSON object in one of its material's strings:
// read from the text alone, without its tree (a subtitle draft has thousands
// of samples, each of whose trees was built to be dropped at once).
struct JsonTextFacts {
    bool read = false;            // the trimmed text is one JSON document
    bool json_margin = false;     // what was trimmed around it is JSON white space
    std::string text;             // its "text" when that is a string
    bool several_styles = false;  // its "styles" is an array of two or more
};

JsonTextFacts read_json_text_facts(const Value& value) {
    static constexpr std::string_view kNames[] = {"text", "styles"};
    const std::string_view whole = string_or_empty(&value);
    const std::string_view trimmed = trim_unicode(whole);
    auto top = json::read_top_members(trimmed, kNames);
    if (!top) return {};
    JsonTextFacts facts{.read = true, .json_margin = json::only_json_space_around(whole, trimmed)};
    if (top->members[0].kind == json::TopMember::Kind::string) facts.text = std::move(top->members[0].text);
    facts.several_styles = top->members[1].kind == json::TopMember::Kind::array && top->members[1].elements >= 2;
    return facts;
}

// The facts of a sample's `content`, read once for the readers that ask.
class SampleContent {
public:
    explicit SampleContent(const Value* content) : content_(content) {}
    const Value* value() const { return content_; }
    const JsonTextFacts& facts() {
        if (!facts_) facts_ = read_json_text_facts(*content_);
        return *facts_;
    }

private:
    const Value* content_;
    std::optional<JsonTextFacts> facts_;
};

std::optional<std::string> keyword_color(const TextFields& material, SampleContent& content) {
    if (content.value() == nullptr || !content.value()->is_string()) return std::nullopt;
    if (!may_hold_object(string_or_empty(content.value()))) return std::nullopt;
    const JsonTextFacts& facts = content.facts();
    if (!facts.read || !facts.json_margin || !facts.several_styles) return std::nullopt;
    const std::string_view color = string_or_empty(material.text_color);
    if (color.empty()) return std::nullopt;
    return std::string(color);
}

Value language_variant(std::string_view role, std::string_view language, std::string_view material_id,
                       const Value& segment, const Value& snapshot) {
    Object variant;
    variant["subtitle_role"] = role;
    variant["language"] = language;
    variant["material_id"] = material_id;
    variant["segment_id"] = string_or_empty(member(segment, "id"));
    variant["style_snapshot"] = snapshot;
    return variant;
}

struct Sample {
    const draft::SegmentFields& fields;
    const Value& segment;
    std::string_view material_id;
    const Value& material;
};

// What one subtitle sample says of its style: read from the sample alone,
// so that the samples of a large draft are read on two threads at once.
// There is one for each subtitle of a draft, all held until its presets are
// put together: what a view or a pointer can hold is not copied (the
// language is the draft's, the style ref one of a few the samples share),
// and the text, which only a new preset shows, is read again for it.
struct SampleStyle {
    double width = 0.0;
    std::optional<std::string> color;
    std::string_view language;
    std::string_view role;  // "primary" or "secondary"
    bool has_animation = false;
    const std::string* style_ref = nullptr;
};

// A member as write_compact() writes it inside the signature: the value, or
// null when it is missing.
void write_member_value(std::string& out, const Value* value) {
    if (value == nullptr) {
        out += "null";
    } else {
        json::write_to(out, *value);
    }
}

// The compact text of the segment's animations as collect_segment_animations()
// gives them: {name, resource_id, type} each, sorted by that text.
std::string segment_animations_text(std::span<const draft::IndexedMaterial* const> refs) {
    std::vector<std::string> entries;
    for (const draft::IndexedMaterial* found : refs) {
        const draft::IndexedMaterial* material = draft::animation_material(found);
        if (material == nullptr) continue;
        for (const Value& animation : elements(member(*material->material, "animations"))) {
            std::string entry = "{\"name\":";
            json::write_string(entry, string_or_empty(member(animation, "name")));
            entry += ",\"resource_id\":";
            json::write_string(entry, string_or_empty(member(animation, "resource_id")));
            entry += ",\"type\":";
            json::write_string(entry, string_or_empty(member(animation, "type")));
            entry += '}';
            entries.push_back(std::move(entry));
        }
    }
    std::stable_sort(entries.begin(), entries.end());
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += entries[i];
    }
    out += ']';
    return out;
}

// write_compact(build_signature(...)) written straight, members in byte
// order: a subtitle sample's style is told by this text's digest, and most
// samples share it.
std::string signature_text(const TextFields& material, const Value* clip, std::string_view role,
                           std::string_view animations) {
    std::string_view font;
    for (const Value* value : {material.font_resource_id, material.font_id}) {
        if (value != nullptr && value->is_string() && !value->get_string().empty()) {
            font = string_or_empty(value);
            break;
        }
    }
    std::string out;
    out.reserve(256 + animations.size());
    out += "{\"animations\":";
    out += animations;
    out += ",\"background_color\":";
    json::write_string(out, string_or_empty(material.background_color));
    out += ",\"background_style\":";
    write_member_value(out, material.background_style);
    out += ",\"border_color\":";
    json::write_string(out, string_or_empty(material.border_color));
    out += ",\"border_width\":";
    write_member_value(out, material.border_width);
    out += ",\"font_resource_id\":";
    json::write_string(out, font);
    out += ",\"font_size\":";
    write_member_value(out, material.font_size);
    out += ",\"font_title\":";
    json::write_string(out, string_or_empty(material.font_title));
    out += ",\"line_max_width\":";
    write_member_value(out, material.line_max_width);
    out += ",\"rotation\":";
    write_member_value(out, member(clip, "rotation"));
    out += ",\"scale\":";
    write_member_value(out, member(clip, "scale"));
    out += ",\"subtitle_role\":";
    json::write_string(out, role);
    out += ",\"transform\":";
    write_member_value(out, member(clip, "transform"));
    out += '}';
    return out;
}

// A key that tells a value from every value whose JSON text differs: its
// kind, its size and its bytes as they are (numbers unformatted), depth
// first. Equal keys are equal values, hence equal texts; a value whose text
// equals another's under a different key only costs one more digest.
void append_raw(std::string& key, const void* bytes, std::size_t size) {
    key.append(static_cast<const char*>(bytes), size);
}

template <class Number>
void append_number(std::string& key, Number number) {
    append_raw(key, &number, sizeof number);
}

void append_size(std::string& key, std::size_t size) { append_number(key, size); }

void append_text(std::string& key, std::string_view text) {
    append_size(key, text.size());
    key += text;
}

void append_identity(std::string& key, const Value* value) {
    if (value == nullptr) {
        key.push_back('-');
        return;
    }
    switch (value->kind()) {
        case json::bj::kind::null:
            key.push_back('n');
            return;
        case json::bj::kind::bool_:
            key.push_back(value->get_bool() ? 't' : 'f');
            return;
        case json::bj::kind::int64:
            key.push_back('i');
            append_number(key, value->get_int64());
            return;
        case json::bj::kind::uint64:
            key.push_back('u');
            append_number(key, value->get_uint64());
            return;
        case json::bj::kind::double_:
            key.push_back('d');
            append_number(key, value->get_double());
            return;
        case json::bj::kind::string:
            key.push_back('s');
            append_text(key, string_or_empty(value));
            return;
        case json::bj::kind::array:
            key.push_back('a');
            append_size(key, value->get_array().size());
            for (const Value& element : value->get_array()) append_identity(key, &element);
            return;
        case json::bj::kind::object:
            key.push_back('o');
            append_size(key, value->get_object().size());
            for (const auto& entry : value->get_object()) {
                append_text(key, std::string_view(entry.key().data(), entry.key().size()));
                append_identity(key, &entry.value());
            }
            return;
    }
}

// What signature_text() reads, as a key: the texts it writes as they are,
// the values by their identity.
std::string signature_key(const TextFields& material, const Value* clip, std::string_view role,
                          std::string_view animations) {
    std::string key;
    key.reserve(256);
    append_text(key, animations);
    append_text(key, string_or_empty(material.background_color));
    append_identity(key, material.background_style);
    append_text(key, string_or_empty(material.border_color));
    append_identity(key, material.border_width);
    append_identity(key, material.font_resource_id);
    append_identity(key, material.font_id);
    append_identity(key, material.font_size);
    append_text(key, string_or_empty(material.font_title));
    append_identity(key, material.line_max_width);
    append_identity(key, member(clip, "rotation"));
    append_identity(key, member(clip, "scale"));
    append_text(key, role);
    append_identity(key, member(clip, "transform"));
    return key;
}

// Style refs by what the signature is made of: one text and one digest per
// style, not per sample.
using StyleRefs = std::unordered_map<std::string, std::string>;

Value sample_signature(const Sample& sample, const DraftMaterialIndex& index, std::string_view role) {
    return build_signature(sample.material, sample.fields.clip, role,
                           collect_segment_animations(sample.fields.extra_material_refs, index));
}

// A sample's text.
// A sample's text as read_material_text reads it, the JSON objects of the
// material's own strings read as facts, without building their trees.
std::string sample_text(const Sample& sample, const TextFields& material, const DraftMaterialIndex& index,
                        JsonTextCache* cache, SampleContent& content) {
    // Most texts name no other material: their own content decides.
    if (!elements(material.text_info_resources).empty()) return read_material_text(sample.material, index, cache);
    return first_material_text({material.content, material.base_content, material.text}, cache,
                               [&content](const Value& value) {
                                   std::optional<JsonTextFacts> other;
                                   const JsonTextFacts& facts = &value == content.value()
                                                                    ? content.facts()
                                                                    : other.emplace(read_json_text_facts(value));
                                   if (!facts.read) return std::string();
                                   return std::string(trim_unicode(facts.text));
                               });
}

SampleStyle read_sample_style(const Sample& sample, const DraftMaterialIndex& index, JsonTextCache* cache,
                              StyleRefs& style_refs) {
    const TextFields material = read_text_fields(sample.material);
    SampleStyle style;
    SampleContent content(material.content);
    style.width = text_width_units(sample_text(sample, material, index, cache, content));
    style.color = keyword_color(material, content);
    style.language = string_or_empty(material.language);
    const Value* sub_type = material.sub_type;
    const bool sub_type_five = sub_type != nullptr && (sub_type->is_int64() || sub_type->is_uint64()) &&
                               draft::is_integer_equal(sub_type, 5);
    style.role = (!style.language.empty() || sub_type_five) ? "secondary" : "primary";
    const std::string animations = segment_animations_text(sample.fields.refs);
    style.has_animation = animations != "[]";
    auto [known, added] = style_refs.try_emplace(signature_key(material, sample.fields.clip, style.role, animations));
    if (added) {
        const std::string signature = signature_text(material, sample.fields.clip, style.role, animations);
        known->second = "subtitle_style:" + sha256_hex(signature).substr(0, 16);
    }
    style.style_ref = &known->second;
    return style;
}

// A preset as it is put together, with the members each further sample
// changes at hand: a preset has some twenty-five, and each lookup by key
// hashed it.
struct PresetTally {
    Object preset;
    Value* sample_count = nullptr;
    Value* min_chars = nullptr;
    Value* max_chars_high = nullptr;
    Value* max_chars = nullptr;
    Value* supports_highlight = nullptr;
    Array* variants = nullptr;
    Array* colors = nullptr;

    explicit PresetTally(Object built) : preset(std::move(built)) {
        sample_count = preset.if_contains("sample_count");
        min_chars = preset.if_contains("recommended_min_chars");
        max_chars_high = preset.if_contains("recommended_max_chars");
        max_chars = preset.if_contains("max_chars");
        supports_highlight = preset.if_contains("supports_keyword_highlight");
        variants = &preset["language_variants"].as_array();
        colors = &preset["keyword_highlight_colors"].as_array();
    }
    PresetTally(const PresetTally&) = delete;
    PresetTally& operator=(const PresetTally&) = delete;
};

// Adds one sample to its preset.
void add_subtitle_sample(const Sample& sample, const SampleStyle& style, const DraftMaterialIndex& index,
                         JsonTextCache* cache, std::unordered_map<std::string, PresetTally>& presets,
                         std::vector<std::string>& order) {
    const auto& [width, color, language, role, has_animation, style_ref_of] = style;
    const std::string& style_ref = *style_ref_of;

    // The snapshot copies the whole material: most samples share a preset
    // and variant already met, so it is built only for a new one.
    const auto snapshot = [&] { return parse_text_material_content(sample.segment, sample.material, cache); };
    auto found = presets.find(style_ref);
    if (found == presets.end()) {
        const TextFields material = read_text_fields(sample.material);
        SampleContent content(material.content);
        const std::string text = sample_text(sample, material, index, cache, content);
        const Value style_snapshot = snapshot();
        Object preset;
        preset["asset_ref"] = style_ref;
        preset["kind"] = "subtitle_style";
        preset["style_ref"] = style_ref;
        preset["display_name"] = text.empty() ? std::string("未命名字幕") : text;
        preset["sample_text"] = text;
        preset["recommended_min_chars"] = width;
        preset["recommended_max_chars"] = width;
        preset["max_chars"] = width;
        preset["has_animation"] = has_animation;
        preset["animation_label"] = has_animation ? "带动画" : "无动画";
        preset["material_id"] = sample.material_id;
        Object identity;
        identity["bucket"] = "texts";
        identity["material_id"] = sample.material_id;
        identity["segment_id"] = string_or_empty(sample.fields.id);
        preset["identity"] = std::move(identity);
        preset["editable_text_material_ids"] = Array{Value(sample.material_id)};
        const Value* refs = sample.fields.extra_material_refs;
        preset["dependency_ids"] = refs != nullptr ? copy_value(*refs) : Value(Array{});
        preset["style_snapshot"] = style_snapshot;
        preset["style_signature"] = sample_signature(sample, index, role);
        Array colors;
        if (color) colors.emplace_back(*color);
        preset["supports_keyword_highlight"] = !colors.empty();
        preset["keyword_highlight_colors"] = std::move(colors);
        preset["sample_count"] = std::uint64_t{1};
        preset["language_variants"] =
            Array{language_variant(role, language, sample.material_id, sample.segment, style_snapshot)};
        preset["clone_strategy"] = "clone_text_style";
        order.push_back(style_ref);
        presets.try_emplace(style_ref, std::move(preset));
        return;
    }
    PresetTally& preset = found->second;
    *preset.sample_count = draft::json_u64(preset.sample_count) + 1;
    if (width > 0.0) {
        const double low = std::min(preset.min_chars->as_double(), width);
        const double high = std::max(preset.max_chars_high->as_double(), width);
        *preset.min_chars = low;
        *preset.max_chars_high = high;
        *preset.max_chars = high;
    }
    Array& variants = *preset.variants;
    const bool known = std::any_of(variants.begin(), variants.end(), [&](const Value& variant) {
        return string_or_empty(member(variant, "subtitle_role")) == role &&
               string_or_empty(member(variant, "language")) == language;
    });
    if (!known) variants.emplace_back(language_variant(role, language, sample.material_id, sample.segment, snapshot()));
    Array& colors = *preset.colors;
    if (color && std::none_of(colors.begin(), colors.end(), [&](const Value& c) { return string_or_empty(&c) == *color; })) {
        colors.emplace_back(*color);
    }
    *preset.supports_highlight = !colors.empty();
}

// The slot groups, in the order they are written.
enum class SlotGroup { subtitle, title, video, voiceover, none };

SlotGroup slot_group(const draft::IndexedMaterial& material, bool subtitle_track) {
    const std::string_view bucket = material.bucket;
    if (bucket == "texts" && subtitle_track) return SlotGroup::subtitle;
    if (bucket == "texts" || bucket == "text_templates") return SlotGroup::title;
    if (bucket == "videos" || bucket == "images") return SlotGroup::video;
    if (bucket == "audios") {
        const std::string_view type = string_or_empty(member(*material.material, "type"));
        if (type != "music" && type != "sound") return SlotGroup::voiceover;
    }
    return SlotGroup::none;
}

// The members every slot starts with.
void write_slot_start(json::PackedRecord& record, const draft::SegmentFields& fields, std::size_t track,
                      std::size_t segment) {
    const std::string_view material_id = string_or_empty(fields.material_id);
    std::string slot_id = "slot:" + std::to_string(track) + ":" + std::to_string(segment) + ":";
    slot_id += material_id;
    record.key("slot_id").string(slot_id);
    record.key("track_index").number(track);
    record.key("segment_index").number(segment);
    record.key("segment_id").string(string_or_empty(fields.id));
    record.key("material_id").string(material_id);
    record.key("target_timerange").value_or_null(fields.target_timerange);
    record.key("replaceable").boolean(true);
}

}  // namespace

Value TextStylePresets::slots() const {
    json::Packed copy = slots_packed;
    return std::move(copy).build(json::bj::storage_ptr());
}

TextStylePresets build_text_style_presets(const Value& draft, const DraftMaterialIndex& index) {
    return build_text_style_presets(draft::TimelineSegments(draft, index), index);
}

TextStylePresets build_text_style_presets(const draft::TimelineSegments& timeline, const DraftMaterialIndex& index,
                                          std::launch samples_beside, json::Packed slots_packed) {
    // The samples are read first, each on its own: that is most of the work,
    // and on a large draft half of them are read on a thread of their own.
    // Their presets are then put together in the order the slots meet them.
    std::vector<Sample> samples;
    std::vector<char> subtitle_tracks(timeline.track_count());
    std::size_t subtitle_segments = 0;
    for (std::size_t t = 0; t < timeline.track_count(); ++t) {
        subtitle_tracks[t] = draft::find_material_segments(timeline.track(t), index) ? 1 : 0;
        if (subtitle_tracks[t] != 0) subtitle_segments += timeline.segments(t).size();
    }
    samples.reserve(subtitle_segments);
    for (std::size_t t = 0; t < timeline.track_count(); ++t) {
        if (subtitle_tracks[t] == 0) continue;
        for (const draft::SegmentFields& fields : timeline.segments(t)) {
            const draft::IndexedMaterial* found = fields.material;
            if (found == nullptr || found->bucket != "texts") continue;
            samples.push_back({fields, *fields.segment, string_or_empty(fields.material_id), *found->material});
        }
    }
    std::vector<SampleStyle> styles(samples.size());
    // A sample's readers share the JSON inside its material's strings; no
    // other sample reads it again, so it goes when the sample is done.
    // The style refs the samples point to, one map for each half.
    StyleRefs half_style_refs[2];
    const auto read = [&](std::size_t from, std::size_t to, StyleRefs& style_refs) {
        JsonTextCache sample_texts;
        for (std::size_t i = from; i < to; ++i) {
            styles[i] = read_sample_style(samples[i], index, &sample_texts, style_refs);
            sample_texts.forget();
        }
    };
    const std::size_t split = samples_beside == std::launch::async ? samples.size() / 2 : 0;
    auto first_half = std::async(samples_beside, read, 0, split, std::ref(half_style_refs[0]));
    read(split, samples.size(), half_style_refs[1]);
    first_half.get();

    // The slots are packed group by group as they are met: as a tree, tens
    // of thousands of small objects would sit beside the draft's.
    TextStylePresets result;
    result.slots_packed = std::move(slots_packed);
    json::Packed& out = result.slots_packed;
    JsonTextCache sample_texts;  // for the snapshots of new presets
    std::unordered_map<std::string, PresetTally> presets;
    std::vector<std::string> order;
    constexpr std::pair<SlotGroup, std::string_view> kGroups[] = {{SlotGroup::subtitle, "subtitle"},
                                                                   {SlotGroup::title, "title"},
                                                                   {SlotGroup::video, "video"},
                                                                   {SlotGroup::voiceover, "voiceover"}};
    result.subtitle.reserve(samples.size());
    out.begin_object();
    for (const auto& [group, name] : kGroups) {
        out.key(name);
        out.begin_array();
        std::size_t next_sample = 0;
        for (std::size_t t = 0; t < timeline.track_count(); ++t) {
            const auto segments = timeline.segments(t);
            for (std::size_t s = 0; s < segments.size(); ++s) {
                const draft::SegmentFields& fields = segments[s];
                if (fields.material == nullptr || slot_group(*fields.material, subtitle_tracks[t] != 0) != group) {
                    continue;
                }
                json::PackedRecord record(out);
                write_slot_start(record, fields, t, s);
                if (group == SlotGroup::subtitle) {
                    const std::size_t k = next_sample++;
                    const SampleStyle& style = styles[k];
                    add_subtitle_sample(samples[k], style, index, &sample_texts, presets, order);
                    sample_texts.forget();
                    record.key("style_ref").string(*style.style_ref);
                    record.key("language").string(style.language);
                    record.key("subtitle_role").string(style.role);
                    const Value* range = fields.target_timerange;
                    result.subtitle.push_back(
                        draft::SubtitleItem{draft::unsigned_integer(member(range, "start")).value_or(0),
                                            draft::unsigned_integer(member(range, "duration")), style.role,
                                            *result.style_refs.insert(*style.style_ref).first});
                }
                record.end();
            }
        }
        out.end_array();
    }
    out.end_object();
    // First-met order, then the stable sort: the map's order never shows.
    for (const std::string& style_ref : order) {
        Object preset = std::move(presets.at(style_ref).preset);
        preset["subtitle_usage_type"] = "normal";
        result.presets.emplace_back(std::move(preset));
    }
    draft::sort_presets_by_style_ref(result.presets);
    return result;
}

// ---------------------------------------------------------------- slots of
// one draft's replaceable texts, by first use.

namespace {

Array line_widths(std::string_view text) {
    Array widths;
    if (text.empty()) return widths;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        widths.emplace_back(text_width_units(line));
        if (last) break;
        start = end + 1;
    }
    return widths;
}

struct FirstUse {
    std::uint64_t start = 0;
    std::size_t track = 0;
    std::size_t segment = 0;
    auto operator<=>(const FirstUse&) const = default;
};

// The earliest use of every id a segment names (its material or one of its
// references), in one walk over the tracks.
std::unordered_map<std::string_view, FirstUse> first_material_uses(std::span<const Value> tracks) {
    std::unordered_map<std::string_view, FirstUse> best;
    const auto note = [&](const Value* id, const FirstUse& use) {
        if (id == nullptr || !id->is_string()) return;
        const auto [it, inserted] = best.try_emplace(string_or_empty(id), use);
        if (!inserted && use < it->second) it->second = use;
    };
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto segments = elements(member(tracks[t], "segments"));
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const FirstUse use{draft::json_u64(draft::at_pointer(&segments[s], "/target_timerange/start")), t, s};
            note(member(segments[s], "material_id"), use);
            for (const Value& ref : elements(member(segments[s], "extra_material_refs"))) note(&ref, use);
        }
    }
    return best;
}

}  // namespace

std::vector<Value> collect_text_template_slots(const Value& draft_value, JsonTextCache* cache) {
    const auto uses = first_material_uses(elements(member(draft_value, "tracks")));
    struct Working {
        std::optional<FirstUse> use;
        std::size_t position = 0;
        Value slot;
    };
    std::vector<Working> working;
    for (const auto& [bucket, kind] : {std::pair{"texts", "text"}, std::pair{"text_templates", "text_template"}}) {
        for (const Value& material : materials_bucket(draft_value, bucket)) {
            const std::string_view id = string_or_empty(member(material, "id"));
            if (id.empty()) continue;
            const std::string sample = trim_unicode_copy(draft::text_material_text(material, cache));
            const double width = text_width_units(sample);
            Object slot;
            slot["material_id"] = id;
            slot["kind"] = kind;
            slot["sample_text"] = sample;
            slot["sample_chars"] = width;
            slot["recommended_max_chars"] = width;
            slot["max_chars"] = width;
            slot["line_max_chars"] = line_widths(sample);
            slot["display_name"] = sample.empty() ? std::string("可替换文字") : sample;
            const auto use = uses.find(id);
            working.push_back({use != uses.end() ? std::optional<FirstUse>(use->second) : std::nullopt,
                               working.size(), std::move(slot)});
        }
    }
    std::stable_sort(working.begin(), working.end(), [](const Working& a, const Working& b) {
        if (a.use.has_value() != b.use.has_value()) return a.use.has_value();
        if (a.use && *a.use != *b.use) return *a.use < *b.use;
        return a.position < b.position;
    });
    std::vector<draft::TextTemplateSlot> ordered;
    ordered.reserve(working.size());
    for (Working& record : working) {
        ordered.push_back({record.use ? std::optional<std::uint64_t>(record.use->start) : std::nullopt,
                           std::move(record.slot)});
    }
    return draft::number_text_template_slots(std::move(ordered));
}

}  // namespace tarvo::draft_template
