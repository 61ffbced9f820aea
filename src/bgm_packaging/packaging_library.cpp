/*
 * Keeps an index of the sounds, stickers, effects, text templates and transitions found in
 * combination presets, together with copies of those presets under "packages". An import copies a
 * preset, checks the copy, moves it into place and reads its draft into a package record. A
 * listing installs the built-in package, drops records whose folder is gone and reads incomplete
 * ones again. Operations that change the index hold the library lock from loading to saving, so
 * that one cannot overwrite another's change, and they answer with the whole library. Package ids
 * and resource references stay the same when a folder is read again, which is how the user's
 * switches are carried over.
 */
#include "bgm_packaging/packaging_library.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "agent_context_file/context_file.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "bgm_packaging/library_paths.h"
#include "bgm_packaging/resource_library.h"

namespace tarvo::bgm_packaging {

namespace fs = std::filesystem;

namespace {

fs::path packages_dir() { return packaging_library_dir() / "packages"; }

// Tells the shared library functions which index, folder, messages and agent document key to use.
// It is built anew on each call because the paths follow the data root.
LibraryStore packaging_store() {
    return {.index_path = packaging_resource_index_path(),
            .library_dir = packaging_library_dir(),
            .lock_failure = "锁定包装资源索引失败：",
            .write_failure = "写入包装资源索引失败：",
            .agent_context_key = "packaging_resource_index_file"};
}

Result<StoreLock> lock_packaging_library() { return lock_library(packaging_store()); }

const TreeCopyTexts kPresetCopyTexts{.create_dir = "创建资源包目录失败：",
                                     .list_dir = "读取预设目录失败：",
                                     .read_entry = "读取预设文件失败：",
                                     .copy_file = "复制包装资源失败：",
                                     .names_paths = true};

// Pairs a list in the draft's "materials" with the kind recorded for its entries. The kind is
// stored in the index and is part of each resource reference, so renaming one would cut saved
// switches off from their resources.
struct Bucket {
    const char* key;
    const char* kind;
};
// The order here is the order of resources within one draft. "flower_text" is also tested by name
// in needs_refresh.
constexpr Bucket kBuckets[] = {{"audios", "sound"},
                               {"stickers", "sticker"},
                               {"video_effects", "video_effect"},
                               {"text_templates", "flower_text"},
                               {"transitions", "transition"}};

// The fields are read one after another and judged once at the end by ok(). An item without volume
// or enabled gets 1.0 and true.
std::optional<PackagingResourceItem> read_item(const json::Value& value) {
    StoreFields f(value);
    PackagingResourceItem r;
    r.resource_ref = f.text("resource_ref");
    r.kind = f.text("kind");
    r.name = f.text("name");
    r.material_id = f.text("material_id");
    r.resource_id = f.text("resource_id");
    r.effect_id = f.text("effect_id");
    r.text_material_id = f.text("text_material_id");
    r.duration_ms = f.count("duration_ms");
    r.nested_depth = f.count("nested_depth");
    r.draft_path = f.text("draft_path");
    r.volume = f.number("volume", 1.0);
    r.enabled = f.flag("enabled", true);
    if (!f.ok()) return std::nullopt;
    return r;
}

// Reads one package, with "user" and enabled as the values for missing members. One bad resource
// makes the whole package unreadable, and read_index then gives up the whole index.
std::optional<PackagingResourcePackage> read_package(const json::Value& value) {
    StoreFields f(value);
    PackagingResourcePackage p;
    p.package_id = f.text("package_id");
    p.name = f.text("name");
    p.source_type = f.text("source_type", "user");
    p.preset_path = f.text("preset_path");
    p.cover_path = f.text("cover_path");
    p.enabled = f.flag("enabled", true);
    p.imported_at = f.count("imported_at");
    const json::Value counts(f.object("counts"));
    StoreFields count_fields(counts);
    // Goes over the members found instead of the known kinds, so counts for other kinds are kept
    // too, provided each value is a valid count.
    for (const auto& member : counts.get_object()) {
        p.counts[std::string(member.key())] = count_fields.count(member.key());
    }
    // The counts have their own reader, whose failures `f` does not see, so they need a check of
    // their own.
    if (!count_fields.ok()) return std::nullopt;
    for (const auto& element : f.list("resources")) {
        auto item = read_item(element);
        if (!item) return std::nullopt;
        p.resources.push_back(std::move(*item));
    }
    // Checked only after the list of resources was asked for, so that a "resources" or "counts"
    // member of the wrong type is caught as well.
    if (!f.ok()) return std::nullopt;
    return p;
}

// Returns nothing as soon as one package is unreadable, instead of an index with gaps that the
// next save would make permanent. The version is read but not judged here; a save sets it to 3.
std::optional<PackagingResourceIndex> read_index(const json::Value& value) {
    StoreFields f(value);
    PackagingResourceIndex index;
    index.schema_version = f.count("schema_version", 3);
    index.updated_at = f.count("updated_at", 0);
    for (const auto& element : f.list("packages")) {
        auto package = read_package(element);
        if (!package) return std::nullopt;
        index.packages.push_back(std::move(*package));
    }
    if (!f.ok()) return std::nullopt;
    return index;
}

// The member names have to match those in read_item, and likewise package_json those in
// read_package. The order of the assignments is the order in the file and in replies.
json::Object item_json(const PackagingResourceItem& r) {
    json::Object o;
    o["resource_ref"] = r.resource_ref;
    o["kind"] = r.kind;
    o["name"] = r.name;
    o["material_id"] = r.material_id;
    o["resource_id"] = r.resource_id;
    o["effect_id"] = r.effect_id;
    o["text_material_id"] = r.text_material_id;
    o["duration_ms"] = r.duration_ms;
    o["nested_depth"] = r.nested_depth;
    o["draft_path"] = r.draft_path;
    o["volume"] = r.volume;
    o["enabled"] = r.enabled;
    return o;
}

json::Object package_json(const PackagingResourcePackage& p) {
    json::Object o;
    o["package_id"] = p.package_id;
    o["name"] = p.name;
    o["source_type"] = p.source_type;
    o["preset_path"] = p.preset_path;
    o["cover_path"] = p.cover_path;
    o["enabled"] = p.enabled;
    o["imported_at"] = p.imported_at;
    json::Object counts;
    for (const auto& [kind, count] : p.counts) counts[kind] = count;
    o["counts"] = std::move(counts);
    json::Array resources;
    for (const auto& r : p.resources) resources.push_back(item_json(r));
    o["resources"] = std::move(resources);
    return o;
}

json::Array packages_json(const PackagingResourceIndex& index) {
    json::Array out;
    for (const auto& p : index.packages) out.push_back(package_json(p));
    return out;
}

// Takes no lock itself. A caller that goes on to save must already hold it, or a change stored in
// between would be lost.
Result<PackagingResourceIndex> load_index_unlocked() {
    return load_store<PackagingResourceIndex>(packaging_resource_index_path(), "包装资源索引", read_index);
}

// A segment can name a material as its main one or among its extra references, and either counts
// as use. Values that are not strings are passed over.
bool segment_uses(const json::Object& segment, std::string_view id) {
    if (auto m = segment.find("material_id"); m != segment.end() && m->value().is_string()) {
        if (m->value().get_string() == id) return true;
    }
    if (auto refs = segment.find("extra_material_refs"); refs != segment.end() && refs->value().is_array()) {
        for (const auto& ref : refs->value().get_array()) {
            if (ref.is_string() && ref.get_string() == id) return true;
        }
    }
    return false;
}

// Returns the first match in track order, or null when no segment uses the material. The pointer
// leads into `draft`, so it holds only as long as the draft lives unchanged.
const json::Object* find_segment_for_material(const json::Object& draft, std::string_view id) {
    auto tracks = draft.find("tracks");
    if (tracks == draft.end() || !tracks->value().is_array()) return nullptr;
    for (const auto& track : tracks->value().get_array()) {
        const json::Object* t = track.if_object();
        if (t == nullptr) continue;
        auto segments = t->find("segments");
        if (segments == t->end() || !segments->value().is_array()) continue;
        for (const auto& segment : segments->value().get_array()) {
            const json::Object* s = segment.if_object();
            if (s != nullptr && segment_uses(*s, id)) return s;
        }
    }
    return nullptr;
}

// Accepts "text_info_resources" as an object or as an array, of which only the first element is
// looked at. An empty array, or an element that is no object, gives an empty string.
std::string text_material_id_of(const json::Object& material) {
    auto t = material.find("text_info_resources");
    if (t == material.end()) return {};
    const json::Object* holder = t->value().if_object();
    if (holder == nullptr && t->value().is_array() && !t->value().get_array().empty()) {
        holder = t->value().get_array().front().if_object();
    }
    return holder == nullptr ? std::string() : json::string_member_or_empty(*holder, "text_material_id");
}

// Goes by the extension alone, in any letter case, so "cover.JPG" counts. An entry whose type
// cannot be read is treated as no image instead of throwing.
bool is_cover_image(const fs::directory_entry& entry) {
    std::error_code error;
    if (!entry.is_regular_file(error)) return false;
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    // A name such as ".png" has its only dot in front and so has no extension.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const char* image : {"jpeg", "webp", "jpg", "png"}) {
        if (ascii_iequals(extension, image)) return true;
    }
    return false;
}

// Finds packages whose records lack something that reading the draft again can supply. Extraction
// always fills draft_path, starting from "root". A text id may stay empty when the draft has none,
// and such a package is then read again at each listing.
bool needs_refresh(const PackagingResourcePackage& package) {
    return std::any_of(package.resources.begin(), package.resources.end(), [](const PackagingResourceItem& r) {
        return r.draft_path.empty() || (r.kind == "flower_text" && r.text_material_id.empty());
    });
}

// The save comes first because it sorts the packages in `index`; the reply built afterwards shows
// them in the same order as the file.
Result<json::Object> save_and_reply(PackagingResourceIndex& index) {
    TRY(save_packaging_resource_index(index));
    json::Object reply = packaging_library_reply(index);
    add_library_problems(reply, packaging_resource_index_path(), {}, true);
    return reply;
}

fs::path builtin_copy_dir() { return packages_dir() / kBuiltinPackagingFolder; }

}  // namespace

fs::path packaging_resource_index_path() { return packaging_library_dir() / "packaging-resource-index.json"; }

Status ensure_packaging_library_dirs() {
    std::error_code error;
    // Creates the library folder above "packages" as well, and reports no error when both are
    // already there.
    fs::create_directories(packages_dir(), error);
    if (error) return fail("创建包装资源目录失败：" + os_error_text(error));
    return {};
}

void recover_packaging_library_leftovers() { remove_leftover_siblings(packaging_resource_index_path()); }

Result<PackagingResourceIndex> load_packaging_resource_index() { return load_index_unlocked(); }

json::Object packaging_resource_index_json(const PackagingResourceIndex& index) {
    json::Object o;
    o["schema_version"] = index.schema_version;
    o["updated_at"] = index.updated_at;
    o["packages"] = packages_json(index);
    return o;
}

namespace {

// The index alone; a listing writes it so, leaving agent-context.json as it is.
Status write_packaging_resource_index(PackagingResourceIndex& index) {
    TRY(ensure_packaging_library_dirs());
    // An index loaded with another version is stored as 3 from here on.
    index.schema_version = 3;
    index.updated_at = unix_seconds_now();
    // "builtin" sorts before "user", so the built-in package comes first, and within each group
    // the newest import leads: user packages from times 10 and 20 are stored as 20, 10. Equal
    // times keep their order.
    std::stable_sort(index.packages.begin(), index.packages.end(), [](const auto& a, const auto& b) {
        if (a.source_type != b.source_type) return a.source_type < b.source_type;
        return a.imported_at > b.imported_at;
    });
    return write_library_index(packaging_store(), packaging_resource_index_json(index));
}

}  // namespace

// The index is written before the agent's document is pointed at it, so a failed write never
// leaves a new pointer behind. If the second step fails, the error is returned although the index
// is already stored.
Status save_packaging_resource_index(PackagingResourceIndex& index) {
    TRY(write_packaging_resource_index(index));
    return record_library_index(packaging_store());
}

json::Object packaging_library_reply(const PackagingResourceIndex& index) {
    json::Object o = library_reply(packaging_store());
    o["packages"] = packages_json(index);
    return o;
}

// The built-in package has one fixed id wherever its folder lies. A user package is named after
// its displayed path: 39 characters are the 15 of "packaging:user:" and the first 24 hex digits of
// the hash.
std::string packaging_package_id(const fs::path& folder, std::string_view source_type) {
    if (source_type == "builtin") return kBuiltinPackagingPackageId;
    return ("packaging:user:" + sha256_hex(display_path(folder))).substr(0, 39);
}

// Appends the resources of one draft to `out`, kind by kind, and then calls itself for each nested
// draft. `depth` and `label` record where a resource was found. A draft without a "materials"
// object adds nothing, nor do drafts nested in it.
void collect_packaging_resources(const json::Value& draft, std::string_view package_id, std::uint64_t depth,
                                 const std::string& label, std::vector<PackagingResourceItem>& out) {
    const json::Object* root = draft.if_object();
    if (root == nullptr) return;
    auto materials_it = root->find("materials");
    if (materials_it == root->end() || !materials_it->value().is_object()) return;
    const json::Object& materials = materials_it->value().get_object();
    for (const auto& bucket : kBuckets) {
        auto list = materials.find(bucket.key);
        if (list == materials.end() || !list->value().is_array()) continue;
        const json::Array& elements = list->value().get_array();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const json::Object* material = elements[i].if_object();
            if (material == nullptr) continue;
            const std::string id = json::string_member_or_empty(*material, "id");
            // Without an id there is nothing to build a reference from or to look up in the
            // tracks, so the entry is left out.
            if (id.empty()) continue;
            PackagingResourceItem r;
            r.name = trim_unicode_copy(json::string_member_or_empty(*material, "name"));
            // The number is the one-based place in the list with skipped entries counted: an
            // unnamed third sticker becomes "sticker 3".
            if (r.name.empty()) r.name = std::string(bucket.kind) + " " + std::to_string(i + 1);
            // Made only of the package id, the kind and the material id, so reading the same draft
            // again gives the same reference. refresh_packaging_package relies on that to find the
            // old switch.
            r.resource_ref = std::string(package_id) + ":" + bucket.kind + ":" + id;
            r.kind = bucket.kind;
            r.material_id = id;
            r.resource_id = json::string_member_or_empty(*material, "resource_id");
            r.effect_id = json::string_member_or_empty(*material, "effect_id");
            r.text_material_id = text_material_id_of(*material);
            r.duration_ms = material_duration_ms(*material);
            r.nested_depth = depth;
            r.draft_path = label;
            // The volume belongs to the segment that uses the material, not to the material
            // itself. It is looked up in the draft that holds the material. Without a segment, or
            // with a volume that is no number, the default of the item stays.
            if (const json::Object* segment = find_segment_for_material(*root, id)) {
                if (auto v = segment->find("volume"); v != segment->end() && v->value().is_number()) {
                    r.volume = v->value().to_number<double>();
                }
            }
            r.enabled = true;
            out.push_back(std::move(r));
        }
    }
    auto drafts = materials.find("drafts");
    if (drafts == materials.end() || !drafts->value().is_array()) return;
    const json::Array& nested = drafts->value().get_array();
    for (std::size_t j = 0; j < nested.size(); ++j) {
        const json::Object* entry = nested[j].if_object();
        if (entry == nullptr) continue;
        if (auto d = entry->find("draft"); d != entry->end()) {
            // From "root", the second nested draft gets the label "root.drafts[1]", and the first
            // one inside that "root.drafts[1].drafts[0]". Entries that are passed over still count
            // in the number.
            collect_packaging_resources(d->value(), package_id, depth + 1,
                                        label + ".drafts[" + std::to_string(j) + "]", out);
        }
    }
}

// Builds a package record from a preset folder without touching the index. The id is set before
// the draft is walked, because each resource reference begins with it. The record always comes out
// enabled and with the current time; keeping older values is left to refresh_packaging_package.
Result<PackagingResourcePackage> extract_packaging_package(const fs::path& folder, std::string_view source_type,
                                                           std::string_view name) {
    const json::Value draft = TRY(read_preset_draft(folder, "读取包装资源草稿失败：", "解析包装资源草稿失败："));
    PackagingResourcePackage package;
    package.package_id = packaging_package_id(folder, source_type);
    collect_packaging_resources(draft, package.package_id, 0, "root", package.resources);
    // A preset with nothing usable is an error, so an import refuses it and a listing reports it
    // instead of storing an empty package.
    if (package.resources.empty()) return fail("预设中没有识别到音效、贴纸、花字、特效或转场。");
    // A kind starts at zero when first met, so two sounds and one sticker give sound 2 and sticker
    // 1, and kinds not found have no entry.
    for (const auto& r : package.resources) ++package.counts[r.kind];
    // The first image in sorted order, directly in the folder, becomes the cover. With none the
    // path stays empty.
    for (const auto& entry : list_dir_sorted(folder)) {
        if (is_cover_image(entry)) {
            package.cover_path = display_path(entry.path());
            break;
        }
    }
    package.name = std::string(name);
    package.source_type = std::string(source_type);
    package.preset_path = display_path(folder);
    package.enabled = true;
    package.imported_at = unix_seconds_now();
    return package;
}

namespace {

// Serves both the listing, which takes the package from it, and the deletion, which only asks
// whether the copy can still be read.
Result<PackagingResourcePackage> read_builtin_copy(const fs::path& copy) {
    return extract_packaging_package(copy, "builtin", kBuiltinPackagingName);
}

}  // namespace

// Puts a freshly read package in place of the record with the same id, keeping the package's
// switch and import time and the switch of each resource whose reference is still there. Resources
// new to the draft keep the value they came with, and those no longer in it disappear.
void refresh_packaging_package(PackagingResourceIndex& index, PackagingResourcePackage package) {
    auto same = [&](const PackagingResourcePackage& p) { return p.package_id == package.package_id; };
    if (auto old = std::find_if(index.packages.begin(), index.packages.end(), same); old != index.packages.end()) {
        package.enabled = old->enabled;
        package.imported_at = old->imported_at;
        for (auto& r : package.resources) {
            auto kept = std::find_if(old->resources.begin(), old->resources.end(),
                                     [&](const PackagingResourceItem& o) { return o.resource_ref == r.resource_ref; });
            if (kept != old->resources.end()) r.enabled = kept->enabled;
        }
    }
    // Has to wait until everything was taken from `old`, which points into this vector. It also
    // has to come before the move below, since `same` compares with the id inside `package`.
    std::erase_if(index.packages, same);
    index.packages.push_back(std::move(package));
}

// Brings the index up to date before it answers, and so writes to disk. The built-in package is
// handled first, then records without a folder are dropped, then incomplete ones are read again.
// `take_notices` is passed on to the reply, and the start-up pass sets it to false.
Result<json::Object> list_packaging_resource_library(const fs::path& resource_dir, bool take_notices) {
    // The named variable holds the lock until the function returns, so it also covers the final
    // write.
    const auto lock = TRY(lock_packaging_library());
    TRY(ensure_packaging_library_dirs());
    auto index = TRY(load_index_unlocked());
    // A package that cannot be read is passed over and named, its record
    // kept as it was: one damaged folder must not hide the whole library, and
    // the user can still switch or delete it.
    LibraryProblems problems;
    const BuiltinPreset preset{.group = "packaging-presets",
                               .folder = kBuiltinPackagingFolder,
                               .copy_dir = builtin_copy_dir(),
                               .copy_texts = kPresetCopyTexts,
                               .package_id = kBuiltinPackagingPackageId,
                               .name = kBuiltinPackagingName,
                               .what = "内置包装资源",
                               .remedy = "删除后，下次打开时会从安装包重新复制。"};
    // When no package comes back, the record already in the index is left as it is, and the
    // reasons are collected in `problems`.
    if (auto package = read_builtin_package<PackagingResourcePackage>(resource_dir, preset, problems, read_builtin_copy)) {
        refresh_packaging_package(index, std::move(*package));
    }
    // Runs before the refresh below, so a folder that is gone is dropped quietly and not reported
    // as unreadable. A folder whose state cannot be read counts as gone.
    std::erase_if(index.packages, [](const PackagingResourcePackage& p) {
        std::error_code error;
        return !fs::is_directory(p.preset_path, error);
    });
    // Keeps a package already reported, such as the built-in one above, from being read and named
    // a second time.
    const auto reported = [&](const std::string& id) {
        return std::any_of(problems.unreadable.begin(), problems.unreadable.end(),
                           [&](const UnreadablePackage& u) { return u.package_id == id; });
    };
    // Holds copies, because each refresh erases from and appends to index.packages, which would
    // upset a loop over that vector.
    std::vector<PackagingResourcePackage> stale;
    for (const auto& p : index.packages) {
        if (needs_refresh(p) && !reported(p.package_id)) stale.push_back(p);
    }
    for (const auto& p : stale) {
        // Reads the package's own recorded folder under its old name and source type, so the id
        // stays the same and the refresh finds the old record.
        auto package = extract_packaging_package(p.preset_path, p.source_type, p.name);
        if (!package) {
            problems.skip({.package_id = p.package_id, .name = p.name, .preset_path = p.preset_path,
                           .reason = package.error()},
                          unreadable_package_warning("包装资源“" + p.name + "”", p.preset_path, package.error(),
                                                     "可删除这个资源包后重新导入。"));
            continue;
        }
        refresh_packaging_package(index, std::move(*package));
    }
    // Written on each listing, even if nothing changed. A failure here ends the listing with an
    // error.
    TRY(write_packaging_resource_index(index));
    json::Object reply = packaging_library_reply(index);
    add_library_problems(reply, packaging_resource_index_path(), problems, take_notices);
    return reply;
}

// Sets the first resource with this reference. An unknown reference changes no switch and is not
// an error: the index is still saved and the library returned.
Result<json::Object> set_packaging_resource_enabled(std::string_view resource_ref, bool enabled) {
    const auto lock = TRY(lock_packaging_library());
    auto index = TRY(load_index_unlocked());
    // The lambda lets one return leave both loops at the first match.
    [&] {
        for (auto& p : index.packages) {
            for (auto& r : p.resources) {
                if (r.resource_ref == resource_ref) {
                    r.enabled = enabled;
                    return;
                }
            }
        }
    }();
    return save_and_reply(index);
}

Result<json::Object> set_packaging_resource_package_enabled(std::string_view package_id, bool enabled) {
    const auto lock = TRY(lock_packaging_library());
    auto index = TRY(load_index_unlocked());
    auto it = std::find_if(index.packages.begin(), index.packages.end(),
                           [&](const PackagingResourcePackage& p) { return p.package_id == package_id; });
    // An id that is not found changes nothing, and the call still answers with the library.
    if (it != index.packages.end()) it->enabled = enabled;
    return save_and_reply(index);
}

// Copies the chosen preset into the library, so the package does not depend on the user's folder
// afterwards. The lock is held throughout, which keeps a listing from meeting a half-replaced
// folder.
Result<json::Object> import_packaging_resource_preset(std::string_view preset_dir_text) {
    const auto lock = TRY(lock_packaging_library());
    TRY(ensure_packaging_library_dirs());
    const fs::path source(trim_unicode_copy(preset_dir_text));
    // Refused before anything is copied.
    if (!find_preset_draft_file(source)) return fail("请选择包含 preset_draft 的剪映组合预设。");
    // The name comes from the source, since the copy's folder is named after an id. The folder
    // name is the fallback, and a fixed text is used when there is none.
    const std::string name = preset_display_name(source, file_name_text(source).value_or("我的包装资源"));
    std::string folder_name = packaging_package_id(source, "user");
    // A colon is not allowed in Windows file names, so the folder becomes "packaging_user_" and
    // the 24 hex digits.
    std::replace(folder_name.begin(), folder_name.end(), ':', '_');
    const fs::path target = packages_dir() / folder_name;
    // A source that holds the library would be copied into itself without end.
    if (path_within(target, source)) {
        return fail("复制包装资源失败：" + display_path(source) + " -> " + display_path(target) +
                    "，所选目录包含资源库本身");
    }
    // The copy is checked before it takes the place of an older one: a
    // refused preset leaves nothing behind and the older copy as it was.
    const fs::path staging = unique_sibling_path(target, "import");
    // Its own errors are ignored so that the caller reports the failure that led here. Each early
    // return between the start of the copy and the swap has to call it.
    const auto drop_staging = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    if (auto copied = copy_preset_tree(source, staging, kPresetCopyTexts); !copied) {
        drop_staging();
        return fail(copied.error());
    }
    // Only success matters here. The record itself is thrown away, because its id and paths are
    // made from the staging folder's name.
    if (auto checked = extract_packaging_package(staging, "user", name); !checked) {
        drop_staging();
        return fail(checked.error());
    }
    if (auto replaced = replace_dir(staging, target); !replaced) {
        drop_staging();
        return fail("更新旧包装资源失败：" + replaced.error());
    }
    // Read again from its final place, so that id, cover and preset path refer to the copy. The id
    // is therefore the hash of the target's path and not of the source's, but one source always
    // leads to the same target and so to the same id.
    auto package = TRY(extract_packaging_package(target, "user", name));
    auto index = TRY(load_index_unlocked());
    // Unlike a refresh, an import takes nothing over from the old record: all switches are on
    // again and the import time is new.
    std::erase_if(index.packages, [&](const PackagingResourcePackage& p) { return p.package_id == package.package_id; });
    index.packages.push_back(std::move(package));
    return save_and_reply(index);
}

// Removes a user package and its folder, or a built-in copy that can no longer be read. The folder
// goes before the record, so when its removal fails the package stays listed and can be deleted
// again.
Result<json::Object> delete_packaging_resource_package(std::string_view package_id) {
    const auto lock = TRY(lock_packaging_library());
    auto index = TRY(load_index_unlocked());
    // The built-in package stays, unless its copy can no longer be read.
    if (package_id == kBuiltinPackagingPackageId) {
        // The callback tells whether the copy is still readable. The record is erased only when
        // the copy was really removed.
        const bool removed = TRY(remove_unreadable_builtin_copy(
            builtin_copy_dir(), "删除包装资源失败：", [](const fs::path& copy) { return bool(read_builtin_copy(copy)); }));
        if (removed) {
            std::erase_if(index.packages,
                          [&](const PackagingResourcePackage& p) { return p.package_id == kBuiltinPackagingPackageId; });
        }
    }
    // The source type is compared too, so a record marked "builtin" is never deleted by this path.
    auto it = std::find_if(index.packages.begin(), index.packages.end(), [&](const PackagingResourcePackage& p) {
        return p.package_id == package_id && p.source_type == "user";
    });
    if (it == index.packages.end()) {
        // A request for the built-in package ends with a normal reply, whether or not its copy was
        // removed.
        if (package_id == kBuiltinPackagingPackageId) return save_and_reply(index);
        return fail("包装资源不存在，请刷新后重试。");
    }
    const fs::path folder = it->preset_path;
    std::error_code error;
    // The path comes from the stored index. Only a folder strictly inside "packages" is deleted;
    // for another place, or for "packages" itself, just the record goes.
    if (fs::is_directory(folder, error) && path_strictly_within(folder, packages_dir())) {
        fs::remove_all(folder, error);
        if (error) return fail("删除包装资源失败：" + os_error_text(error));
    }
    index.packages.erase(it);
    return save_and_reply(index);
}

// Looks for presets the user could import, in the folder named by the agent's document and in the
// editor's folder under LOCALAPPDATA. It only reads, so it needs no lock. A document that is
// missing or has no such path just means one root less.
json::Object list_combination_preset_candidates() {
    std::vector<fs::path> roots;
    if (auto context = read_json_file(agent_context::agent_context_file_path())) {
        boost::system::error_code ignored;
        if (const json::Value* dir = context->find_pointer("/paths/preset_dir", ignored); dir && dir->is_string()) {
            roots.emplace_back(std::string(dir->get_string()));
        }
    }
    // A variable set on Windows; where it is absent or not valid UTF-8 this root is left out.
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && is_valid_utf8(local)) {
        roots.push_back(fs::path(local) / "JianyingPro" / "User Data" / "Presets" / "Combination" / "Presets");
    }
    struct Candidate {
        std::string name;
        std::string folder_name;
        std::string folder_path;
    };
    std::vector<Candidate> found;
    std::set<std::string> seen;
    for (const auto& root : roots) {
        for (const auto& entry : list_dir_sorted(root)) {
            std::error_code error;
            // Passes over plain files and folders without a draft, so what is offered also meets
            // the first check of the import.
            if (!fs::is_directory(entry.path(), error) || !find_preset_draft_file(entry.path())) continue;
            std::string folder_path = display_path(root / entry.path().filename());
            // Both roots may name the same place, so a folder already listed under this path is
            // not offered twice.
            if (!seen.insert(folder_path).second) continue;
            std::string folder_name = entry.path().filename().string();
            // The name goes into a JSON reply as text, so one that is not valid UTF-8 is replaced
            // by a fixed label.
            if (!is_valid_utf8(folder_name)) folder_name = "未命名预设";
            std::string name = preset_display_name(entry.path(), folder_name);
            found.push_back({std::move(name), std::move(folder_name), std::move(folder_path)});
        }
    }
    // Compares the bytes of the names, not a language's alphabet. Presets with equal names stay in
    // the order in which the roots were searched.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    json::Array presets;
    for (auto& c : found) {
        json::Object o;
        o["folder_name"] = c.folder_name;
        o["folder_path"] = c.folder_path;
        o["name"] = c.name;
        presets.push_back(std::move(o));
    }
    return json::Object{{"presets", std::move(presets)}};
}

}  // namespace tarvo::bgm_packaging
