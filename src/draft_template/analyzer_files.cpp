// File and JSON helpers of the analysis: the draft search, nested-draft
// summaries, the path-free copy of raw buckets and slash paths.

#include <algorithm>
#include <system_error>

#include "app/text.h"
#include "draft/resources_package.h"
#include "draft/walkers.h"
#include "draft_template/analyzer_builders.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;
using draft::elements;
using draft::member;
using draft::string_or_empty;

Status find_draft_content_file(const fs::path& folder, unsigned depth, std::vector<fs::path>& found) {
    if (depth >= 4) return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取模板目录失败：" + os_error_text(ec));
    // Entries by name, so every run walks the same order.
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("读取模板目录项失败：" + os_error_text(ec));
        entries.push_back(*it);
    }
    if (ec) return fail("读取模板目录项失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const fs::directory_entry& entry : entries) {
        // Follows links, the depth limit ends loops through folders. An entry
        // that cannot be looked at (a dangling link, a link to itself) is no
        // folder and no draft: it must not end the search for the others.
        const fs::file_status status = entry.status(ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const bool is_folder = status.type() == fs::file_type::directory;
        if (is_folder) {
            TRY(find_draft_content_file(entry.path(), depth + 1, found));
        } else if (entry.path().filename() == "draft_content.json" &&
                   entry.path().parent_path().filename() == "preset_draft") {
            found.push_back(entry.path());
        }
    }
    return {};
}

DraftSummary summarize_draft(std::size_t index, const Value& draft_value) {
    const Value* materials = member(draft_value, "materials");
    auto count = [&](std::string_view bucket) -> std::uint64_t { return elements(member(materials, bucket)).size(); };
    DraftSummary summary;
    summary.text_count = count("texts") + count("text_templates");
    summary.audio_count = count("audios");
    summary.media_count = count("videos") + count("images");
    summary.track_count = elements(member(draft_value, "tracks")).size();
    summary.duration_us = draft::unsigned_integer(member(draft_value, "duration")).value_or(0);
    summary.index = index;
    summary.draft = &draft_value;
    return summary;
}

// A value put on the stack as its parts.
void push_value(json::bj::value_stack& stack, const Value& value) {
    switch (value.kind()) {
        case json::bj::kind::string:
            return stack.push_string(value.get_string());
        case json::bj::kind::array:
            for (const Value& element : value.get_array()) push_value(stack, element);
            return stack.push_array(value.get_array().size());
        case json::bj::kind::object:
            for (const auto& item : value.get_object()) {
                stack.push_key(item.key());
                push_value(stack, item.value());
            }
            return stack.push_object(value.get_object().size());
        case json::bj::kind::int64:
            return stack.push_int64(value.get_int64());
        case json::bj::kind::uint64:
            return stack.push_uint64(value.get_uint64());
        case json::bj::kind::double_:
            return stack.push_double(value.get_double());
        case json::bj::kind::bool_:
            return stack.push_bool(value.get_bool());
        case json::bj::kind::null:
            return stack.push_null();
    }
}

namespace {

// The value without its path-like members, each object with packaged files
// followed by them, put on the stack: each container is made in one go.
void push_packed(json::bj::value_stack& stack, const Value& value, const draft::PackagedPathsByMaterial& packaged) {
    if (const Array* array = value.if_array()) {
        for (const Value& element : *array) push_packed(stack, element, packaged);
        return stack.push_array(array->size());
    }
    const Object* object = value.if_object();
    if (object == nullptr) return push_value(stack, value);
    std::size_t members = 0;
    for (const auto& item : *object) {
        if (draft::is_path_like_key(item.key())) continue;
        stack.push_key(item.key());
        push_packed(stack, item.value(), packaged);
        ++members;
    }
    std::vector<Value> paths = packaged.paths_of(string_or_empty(object->if_contains("id")));
    if (!paths.empty()) {
        // A member of this name already there keeps its place and takes this value.
        stack.push_key("_packaged_resources");
        for (const Value& path : paths) push_value(stack, path);
        stack.push_array(paths.size());
        ++members;
    }
    stack.push_object(members);
}

Value pack_with(const Value& value, const draft::PackagedPathsByMaterial& packaged, json::bj::value_stack& stack,
                const json::bj::storage_ptr& sp) {
    stack.reset(sp);
    push_packed(stack, value, packaged);
    return stack.release();
}

// Whether packing leaves a value as it is: no path-like member and no object
// with packaged files anywhere in it.
bool packs_as_is(const Value& value, const draft::PackagedPathsByMaterial& packaged) {
    if (const Array* array = value.if_array()) {
        return std::all_of(array->begin(), array->end(),
                           [&](const Value& element) { return packs_as_is(element, packaged); });
    }
    const Object* object = value.if_object();
    if (object == nullptr) return true;
    for (const auto& item : *object) {
        if (draft::is_path_like_key(item.key()) || !packs_as_is(item.value(), packaged)) return false;
    }
    return packaged.paths_of(string_or_empty(object->if_contains("id"))).empty();
}

}  // namespace

namespace {

// The buckets the raw buckets leave out: the analysis reads them on its own.
bool left_out_of_raw_buckets(std::string_view key) {
    return key == "texts" || key == "videos" || key == "images" || key == "audios" || key == "text_templates" ||
           key == "transitions";
}

// The value without its path-like members, each object with packaged files
// followed by them, changed in place.
void pack_in_place(Value& value, const draft::PackagedPathsByMaterial& packaged) {
    if (Array* array = value.if_array()) {
        for (Value& element : *array) pack_in_place(element, packaged);
        return;
    }
    Object* object = value.if_object();
    if (object == nullptr) return;
    for (auto it = object->begin(); it != object->end();) {
        if (draft::is_path_like_key(it->key())) {
            it = object->stable_erase(it);
            continue;
        }
        pack_in_place(it->value(), packaged);
        ++it;
    }
    std::vector<Value> paths = packaged.paths_of(string_or_empty(object->if_contains("id")));
    if (paths.empty()) return;
    Array list(object->storage());
    list.reserve(paths.size());
    for (Value& path : paths) list.emplace_back(std::move(path));
    // A member of this name already there keeps its place and takes this value.
    (*object)["_packaged_resources"] = std::move(list);
}

// Whether `value` holds at most `limit` values (counted down, until none are left).
bool at_most_values(const Value& value, std::size_t& limit) {
    if (limit == 0) return false;
    --limit;
    if (const Array* array = value.if_array()) {
        for (const Value& element : *array) {
            if (!at_most_values(element, limit)) return false;
        }
    } else if (const Object* object = value.if_object()) {
        for (const auto& item : *object) {
            if (!at_most_values(item.value(), limit)) return false;
        }
    }
    return true;
}

}  // namespace

bool in_raw_material_buckets(std::string_view key) { return !left_out_of_raw_buckets(key); }

bool raw_buckets_hold_most_of(const Value& materials, std::uintmax_t draft_size) {
    const Object* object = materials.if_object();
    if (object == nullptr) return false;
    // At most one value for every 500 bytes of the draft: kept with the raw
    // buckets, their memory is about a tenth of the draft's size at most.
    std::size_t limit = static_cast<std::size_t>(draft_size / 500);
    for (const auto& item : *object) {
        if (left_out_of_raw_buckets(item.key()) && !at_most_values(item.value(), limit)) return false;
    }
    return true;
}

Value take_raw_material_buckets(Value& materials, std::span<const Value> resources, json::bj::storage_ptr sp) {
    Object out(std::move(sp));
    Object* object = materials.if_object();
    if (object == nullptr) return out;
    const draft::PackagedPathsByMaterial packaged(resources);
    for (auto& item : *object) {
        Array* array = item.value().if_array();
        if (left_out_of_raw_buckets(item.key()) || array == nullptr || array->empty()) continue;
        pack_in_place(item.value(), packaged);
        out[item.key()] = std::move(item.value());
    }
    return out;
}

Value build_raw_material_buckets(const Value& materials, std::span<const Value> resources, json::bj::storage_ptr sp) {
    Object out(sp);
    const Object* object = materials.if_object();
    if (object == nullptr) return out;
    // Every object of every bucket asks for its packaged files: the entries
    // are walked once for all of them, not once per object.
    const draft::PackagedPathsByMaterial packaged(resources);
    unsigned char room[4096];
    json::bj::value_stack stack(json::bj::storage_ptr(), room, sizeof room);
    for (const auto& item : *object) {
        const std::string_view key = item.key();
        if (left_out_of_raw_buckets(key)) continue;
        const Array* array = item.value().if_array();
        if (array == nullptr || array->empty()) continue;
        // Most materials hold no path: those are copied whole, without the
        // search for an earlier key that putting in each member costs.
        Array bucket(sp);
        bucket.reserve(array->size());
        for (const Value& material : *array) {
            bucket.emplace_back(packs_as_is(material, packaged) ? Value(material, sp)
                                                                : pack_with(material, packaged, stack, sp));
        }
        out[key] = std::move(bucket);
    }
    return out;
}

std::optional<std::string> relative_slash_path(const fs::path& base, const fs::path& path) {
    // Component by component; a trailing separator adds an empty component, which is skipped.
    auto components = [](const fs::path& value) {
        std::vector<fs::path> parts;
        for (const fs::path& component : value) {
            if (!component.empty()) parts.push_back(component);
        }
        return parts;
    };
    const std::vector<fs::path> base_parts = components(base);
    const std::vector<fs::path> path_parts = components(path);
    if (path_parts.size() < base_parts.size()) return std::nullopt;
    if (!std::equal(base_parts.begin(), base_parts.end(), path_parts.begin())) return std::nullopt;
    fs::path rest;
    for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
    std::string text = to_valid_utf8(rest.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace tarvo::draft_template
