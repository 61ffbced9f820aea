/*
 * Builds the preset lists shown to the user and installs a single shipped preset. Both scans take
 * the same path: collect the subfolders of a directory, read and analyse them on a few threads,
 * then add category data from a separate index file and sort the result. The local scan joins
 * through ids, from a manifest's id to its parent link to the parent's item. The shipped scan
 * joins by folder name against the slug of an index row. Damaged index data costs only categories
 * and display data, since the folders are listed either way.
 */
#include "presets/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <atomic>
#include <thread>

#include "app/fs.h"
#include "app/path_text.h"
#include "app/json_duplicate_keys.h"
#include "app/shipped_resources.h"
#include "app/text.h"
#include "presets/analysis.h"
#include "presets/preset_paths.h"
#include "presets/virtual_store.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

// Turns an absent text into an explicit JSON null, so the key stays in the output object.
json::Value opt_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// Gives null both for a missing member and for one that is not a string, so callers need a single
// check. The pointer refers into the JSON value and is valid only as long as that value lives.
const json::bj::string* text_of(const json::Value* value) { return value ? value->if_string() : nullptr; }

// Lookup tables filled by read_index. Both are keyed by id, so a repeated id keeps the last
// element read.
struct IndexTables {
    struct Item {
        std::string name;
        // Stays 1 when the element has no usable type. Only type 0 is listed as a category, so
        // such an item is left out of that list but can still supply a name by id.
        std::uint64_t type = 1;
    };
    std::map<std::string, Item, std::less<>> items;
    std::map<std::string, std::string, std::less<>> links;  // child → parent
};

// A group type counts only as an integer literal; 0.0 and 1e0 do not.
std::optional<std::int64_t> group_type(const json::Value& group) {
    const auto* type = json::member(group, "type");
    if (type == nullptr || !type->is_int64()) return std::nullopt;
    return type->get_int64();
}

// Fills the tables from the index file. An unreadable file leaves them empty without a warning,
// while bad JSON or a wrong overall shape adds one. Below that level, malformed groups and
// elements are skipped one by one and the rest still counts. The group's type picks the table: 0
// holds items, 1 holds child-to-parent links.
void read_index(const fs::path& path, IndexTables& tables, std::vector<std::string>& warnings) {
    auto text = read_file(path);
    if (!text) return;
    auto root = json::parse(*text);
    if (!root) {
        warnings.emplace_back("剪映官方分类索引解析失败，暂时只展示本地文件夹。");
        return;
    }
    const auto* store = json::member(*root, "preset_virtual_store");
    if (store == nullptr || !store->is_array()) {
        warnings.emplace_back("剪映官方分类索引结构异常，暂时只展示本地文件夹。");
        return;
    }
    for (const auto& group : store->get_array()) {
        const auto type = group_type(group);
        const auto* value = json::member(group, "value");
        if (!type || value == nullptr || !value->is_array()) continue;
        for (const auto& element : value->get_array()) {
            if (*type == 0) {
                const auto* id = text_of(json::member(element, "id"));
                if (id == nullptr) continue;
                IndexTables::Item item;
                const auto* name = text_of(json::member(element, "name"));
                item.name = name ? std::string(*name) : std::string(*id);
                const auto* item_type = json::member(element, "type");
                // Integers can be held as signed or unsigned, so both forms are accepted. A
                // negative number, a fraction or a text matches neither branch and leaves the
                // default of 1.
                if (item_type && item_type->is_int64() && item_type->get_int64() >= 0) {
                    item.type = static_cast<std::uint64_t>(item_type->get_int64());
                } else if (item_type && item_type->is_uint64()) {
                    item.type = item_type->get_uint64();
                }
                tables.items[std::string(*id)] = std::move(item);
            } else if (*type == 1) {
                const auto* child = text_of(json::member(element, "child_id"));
                if (child == nullptr) continue;
                const auto* parent = text_of(json::member(element, "parent_id"));
                // A link without a parent is stored as an empty string, which scan_local_presets
                // treats as having no parent. It also replaces an earlier link of the same child.
                tables.links[std::string(*child)] = parent ? std::string(*parent) : std::string();
            }
        }
    }
}

// Whole seconds since 1970, with the fraction dropped. A failed stat or a time before 1970 gives
// no value, which also keeps the cast to unsigned from wrapping.
std::optional<std::uint64_t> modified_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// The fields every listed folder has, from the folder and its manifest.
PresetListEntry list_folder(const fs::path& folder, const std::string& name, json::Value& manifest) {
    PresetListEntry entry;
    // The folder name stands in until the manifest supplies a name. folder_name keeps the real
    // one, because the shipped index is matched on it.
    entry.name = name;
    entry.folder_name = name;
    entry.folder_path = path_text(folder);
    // The manifest is named after its folder: folder "abc" is expected to hold "abc.json".
    const fs::path manifest_path = folder / (name + ".json");
    // An empty object replaces the null default, so the analysis below still gets an object when
    // the manifest cannot be read.
    manifest = json::Object{};
    if (auto parsed = read_json_file(manifest_path)) {
        manifest = std::move(*parsed);
        if (const auto* id = text_of(json::member(manifest, "id"))) entry.id = std::string(*id);
        if (const auto* n = text_of(json::member(manifest, "name"))) entry.name = std::string(*n);
    }
    if (auto cover = find_preset_cover(folder, name)) entry.cover_path = path_text(*cover);
    if (auto preview = find_preset_preview(folder, name)) entry.preview_path = path_text(*preview);
    // Tested apart from parsing, so a manifest that exists but is not valid JSON still has its
    // path reported while the id stays absent.
    if (exists_at(manifest_path)) entry.manifest_path = path_text(manifest_path);
    // This is the time of the folder itself, which changes when entries are added, removed or
    // renamed in it, not when a file inside is rewritten in place.
    entry.updated_at = modified_seconds(folder);
    entry.analysis = analyze_preset_draft(folder, name, manifest);
    return entry;
}

// The folders directly in `dir`, in listing order (byte order of the names).
std::vector<std::pair<fs::path, std::string>> preset_folders(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& entry : list_dir_sorted(dir)) {
        std::error_code ec;
        // Links to directories count as folders. An entry whose type cannot be determined is
        // skipped, and the listing goes on.
        if (!entry.is_directory(ec) || ec) continue;
        out.emplace_back(entry.path(), path_text(entry.path().filename()));
    }
    return out;
}

// Every folder's manifest is read and its draft analysed; the folders are
// independent, so a few threads share them. Entries keep the listing order.
std::vector<PresetListEntry> list_folders(const std::vector<std::pair<fs::path, std::string>>& folders) {
    // Sized up front so that each thread writes only to its own slots. The vector must not grow
    // while the work runs, as that would move the entries under the other threads.
    std::vector<PresetListEntry> entries(folders.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic increment hands every index to exactly one thread, so a slow folder does not
        // hold up the others.
        for (std::size_t i = next++; i < folders.size(); i = next++) {
            json::Value manifest;
            entries[i] = list_folder(folders[i].first, folders[i].second, manifest);
        }
    };
    // hardware_concurrency may return 0, hence the lower bound of 1. With 8 cores and 3 folders
    // this gives 3: two helpers plus the calling thread. With no folders it gives 0, no helper
    // starts, and the loop ends at once.
    const std::size_t threads =
        std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()), folders.size()});
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    return entries;
}

struct BuiltinMetadata {
    std::string slug;
    std::optional<std::string> name;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> orientation;
    std::optional<std::int64_t> sort_order;
};

// Each member must be of its type or null (or absent when optional); any
// mismatch makes the whole index unusable.
std::optional<std::optional<std::string>> optional_text_member(const json::Object& o, std::string_view key) {
    // The outer optional tells whether the type was acceptable, the inner one whether there is a
    // text. A missing or null member gives an empty inner value, while a number such as 5 gives no
    // outer value and makes read_builtin_index give up.
    const auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<std::string>{};
    if (!it->value().is_string()) return std::nullopt;
    return std::optional<std::string>(std::string(it->value().get_string()));
}

// Returns the rows keyed by slug, or nothing at the first defect, so a partly read table is never
// handed out.
std::optional<std::map<std::string, BuiltinMetadata, std::less<>>> read_builtin_index(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto root = json::parse(*text);
    // Duplicate keys are looked for in the raw text, because a parsed object holds each key only
    // once.
    if (!root || !root->is_object() || json::has_duplicate_keys(*text)) return std::nullopt;
    const auto* presets = json::member(*root, "presets");
    if (presets == nullptr || !presets->is_array()) return std::nullopt;
    std::map<std::string, BuiltinMetadata, std::less<>> table;
    for (const auto& element : presets->get_array()) {
        const auto* o = element.if_object();
        if (o == nullptr) return std::nullopt;
        BuiltinMetadata m;
        const auto slug = o->find("slug");
        if (slug == o->end() || !slug->value().is_string()) return std::nullopt;
        m.slug = std::string(slug->value().get_string());
        auto name = optional_text_member(*o, "name");
        auto category = optional_text_member(*o, "category");
        auto orientation = optional_text_member(*o, "orientation");
        if (!name || !category || !orientation) return std::nullopt;
        m.name = std::move(*name);
        m.category = std::move(*category);
        m.orientation = std::move(*orientation);
        if (const auto tags = o->find("tags"); tags != o->end() && !tags->value().is_null()) {
            if (!tags->value().is_array()) return std::nullopt;
            std::vector<std::string> list;
            for (const auto& t : tags->value().get_array()) {
                if (!t.is_string()) return std::nullopt;
                list.emplace_back(t.get_string());
            }
            m.tags = std::move(list);
        }
        if (const auto order = o->find("sort_order"); order != o->end() && !order->value().is_null()) {
            if (!order->value().is_int64()) return std::nullopt;
            m.sort_order = order->value().get_int64();
        }
        // std::move is only a cast here: the slug is copied into the map as key before the
        // assignment empties m. A repeated slug keeps the last row.
        table[m.slug] = std::move(m);
    }
    return table;
}

bool byte_less(const std::string& a, const std::string& b) {
    // Where char is signed, a UTF-8 byte such as 0xE5 would compare as -27 and sort before "z"
    // (122). As unsigned it is 229 and sorts after it.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

json::Value PresetCategory::to_json() const {
    json::Object o;
    o["id"] = id;
    o["name"] = name;
    o["parent_id"] = opt_text(parent_id);
    return o;
}

json::Value PresetListEntry::to_json() const {
    json::Object o;
    o["id"] = opt_text(id);
    o["name"] = name;
    o["folder_name"] = folder_name;
    o["folder_path"] = folder_path;
    o["category_id"] = opt_text(category_id);
    o["category_name"] = opt_text(category_name);
    o["cover_path"] = opt_text(cover_path);
    o["preview_path"] = opt_text(preview_path);
    o["manifest_path"] = opt_text(manifest_path);
    o["updated_at"] = updated_at ? json::Value(*updated_at) : json::Value(nullptr);
    json::Array tag_array;
    for (const auto& t : tags) tag_array.emplace_back(t);
    o["tags"] = std::move(tag_array);
    o["orientation"] = opt_text(orientation);
    o["analysis"] = analysis;
    o["sort_order"] = sort_order ? json::Value(*sort_order) : json::Value(nullptr);
    return o;
}

PresetScan scan_local_presets(std::optional<std::string_view> custom_dir) {
    PresetScan scan;
    const auto dir = jianying_combination_preset_dir(custom_dir);
    std::error_code ec;
    scan.exists = !dir.path.empty() && is_dir_at(dir.path);
    // A folder chosen by the user is reported even when it does not exist; a missing default
    // leaves preset_dir empty.
    if (dir.from_user || scan.exists) scan.preset_dir = path_text(dir.path);
    if (!scan.exists) return scan;

    const fs::path index_path = dir.path / kVirtualStoreFileName;
    scan.store_path = path_text(index_path);
    IndexTables tables;
    read_index(index_path, tables, scan.warnings);
    for (const auto& [id, item] : tables.items) {
        if (item.type != 0) continue;
        PresetCategory category{id, item.name, std::nullopt};
        if (const auto link = tables.links.find(id); link != tables.links.end() && !link->second.empty()) {
            category.parent_id = link->second;
        }
        scan.categories.push_back(std::move(category));
    }

    for (PresetListEntry& entry : list_folders(preset_folders(dir.path))) {
        if (entry.id) {
            // The preset's own id is looked up as the child of a link. If the parent has no item
            // in the index, the entry gets a category_id but no category_name.
            if (const auto link = tables.links.find(*entry.id); link != tables.links.end() && !link->second.empty()) {
                entry.category_id = link->second;
                if (const auto item = tables.items.find(link->second); item != tables.items.end()) {
                    entry.category_name = item->second.name;
                }
            }
        }
        scan.presets.push_back(std::move(entry));
    }
    std::stable_sort(scan.presets.begin(), scan.presets.end(),
                     [](const PresetListEntry& a, const PresetListEntry& b) { return byte_less(a.name, b.name); });
    return scan;
}

fs::path builtin_presets_dir(const fs::path& resource_dir) {
    // The fallback path need not exist; scan_builtin_presets then reports exists as false and adds
    // a warning.
    return find_shipped_resource(resource_dir, {"builtin-presets"}, exists_at)
        .value_or(expected_shipped_resource("builtin-presets"));
}

PresetScan scan_builtin_presets(const fs::path& builtin_dir) {
    PresetScan scan;
    scan.preset_dir = path_text(builtin_dir);
    scan.exists = exists_at(builtin_dir);
    // An unusable index becomes an empty table, so the presets are still listed with the data from
    // their manifests.
    const auto table = read_builtin_index(builtin_dir / "builtin-index.json")
                           .value_or(std::map<std::string, BuiltinMetadata, std::less<>>{});
    if (!scan.exists) {
        scan.warnings.emplace_back("未找到内置预设目录。");
        return scan;
    }
    for (PresetListEntry& entry : list_folders(preset_folders(builtin_dir))) {
        const auto meta = table.find(entry.folder_name);
        if (meta != table.end()) {
            const auto& m = meta->second;
            // A blank name in the index does not replace the one from the manifest or folder.
            if (m.name && !is_blank(*m.name)) entry.name = *m.name;
            if (m.category && !is_blank(*m.category)) {
                // The index knows categories only by their text, so the same text serves as id and
                // name.
                entry.category_id = *m.category;
                entry.category_name = *m.category;
            }
            if (m.tags) entry.tags = *m.tags;
            entry.orientation = m.orientation;
            entry.sort_order = m.sort_order;
        }
        scan.presets.push_back(std::move(entry));
    }
    std::stable_sort(scan.presets.begin(), scan.presets.end(), [](const PresetListEntry& a, const PresetListEntry& b) {
        // Presets without an order go last: orders 2, none, 1 are listed as 1, 2, none. Equal
        // orders fall back to the name.
        const auto ka = a.sort_order.value_or(std::numeric_limits<std::int64_t>::max());
        const auto kb = b.sort_order.value_or(std::numeric_limits<std::int64_t>::max());
        if (ka != kb) return ka < kb;
        return byte_less(a.name, b.name);
    });
    // Categories are taken from the index rows, not from the listed folders, so one can appear
    // without any preset in it.
    std::vector<PresetCategory> categories;
    for (const auto& [slug, m] : table) {
        if (m.category && !is_blank(*m.category)) categories.push_back(PresetCategory{*m.category, *m.category, std::nullopt});
    }
    std::stable_sort(categories.begin(), categories.end(),
                     [](const PresetCategory& a, const PresetCategory& b) { return byte_less(a.name, b.name); });
    for (auto& c : categories) {
        // Sorting has put equal names side by side, and id equals name, so comparing with the last
        // kept one is enough. B, A, B is sorted to A, B, B and reduced to A, B.
        if (!scan.categories.empty() && scan.categories.back().id == c.id) continue;
        scan.categories.push_back(std::move(c));
    }
    return scan;
}

Result<InstallOutcome> install_builtin_preset(const fs::path& builtin_dir, std::string_view folder_name,
                                              std::optional<std::string_view> custom_dir) {
    // The name is validated before it becomes part of a path, and only the validated form is used
    // from here on.
    auto name = validate_folder_name(folder_name, "内置预设");
    if (!name) return fail("内置预设名称无效。");
    const fs::path source = builtin_dir / *name;
    std::error_code ec;
    if (!is_dir_at(source)) return fail("未找到内置预设目录。");
    return install_preset_into_jianying(source, custom_dir, *name,
                                        InstallCategory{kBuiltinCategoryId, kBuiltinCategoryName});
}

json::Value load_local_favorite_preset_index() {
    auto value = read_json_file(online_preset_cache_dir() / "index.json");
    // The root is passed on without a check of its shape, so a caller can receive an array or a
    // plain value as well as an object.
    return value ? std::move(*value) : json::Value(json::Object{});
}

}  // namespace tarvo::presets
