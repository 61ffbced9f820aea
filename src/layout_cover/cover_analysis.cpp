/*
 * Reads the text slots, background and preview of a cover template's draft, and rewrites the file
 * references of a draft for an installed copy. Reading starts at analyze_cover_template, which
 * collects text groups from the root draft and its nested drafts, then orders and numbers them.
 * Rewriting starts at resolve_cover_resources, which walks the JSON tree and asks
 * resolve_reference about each path text: it gives a new path, leaves the text alone or ends the
 * walk with an error. Copies are written to staging while the new paths name target, so they hold
 * once staging's content stands there.
 */
#include "layout_cover/cover_analysis.h"

#include <algorithm>
#include <cctype>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/resource_packing.h"
#include "draft/readers.h"

namespace tarvo::layout_cover {

using json::member;

namespace fs = std::filesystem;

namespace {

const json::Array* array_member(const json::Value& value, std::string_view key) {
    const auto* found = member(value, key);
    return found ? found->if_array() : nullptr;
}

const json::Value* path_member(const json::Value& value, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &value;
    for (const auto key : keys) {
        at = member(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

// A missing or non-numeric position counts as 0.0, so a segment without a transform still gets a
// place in the slot order.
double number_or_zero(const json::Value* value) {
    if (value == nullptr) return 0.0;
    if (value->is_double()) return value->as_double();
    if (value->is_int64()) return static_cast<double>(value->as_int64());
    if (value->is_uint64()) return static_cast<double>(value->as_uint64());
    return 0.0;
}

// A start that is missing, a double or too large for int64 becomes 0 and its segment is kept,
// whereas a segment without a usable duration is dropped.
std::int64_t start_us(const json::Value* value) {
    if (value == nullptr) return 0;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->as_uint64());
    }
    return 0;
}

// A duration of at least 1 µs, capped at the largest signed value.
std::optional<std::int64_t> duration_us(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) {
        if (value->as_int64() >= 1) return value->as_int64();
        return std::nullopt;
    }
    if (value->is_uint64() && value->as_uint64() >= 1) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value->as_uint64(), std::numeric_limits<std::int64_t>::max()));
    }
    return std::nullopt;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Start and duration may each be close to the int64 limit. The sign of b tells which end was
    // passed; a duration is at least 1, so an end time can only stop at the maximum.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                          : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The IEEE total order as a signed integer key (-0.0 below 0.0, NaNs at the ends).
std::int64_t total_order_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    // As raw integers, negative doubles sort backwards: -2.0 would come above -1.0. Flipping every
    // bit but the sign reverses them, and turns -0.0 into -1, just below the 0 of 0.0.
    if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
    return bits;
}

// A text material waiting under its id for the segments that place it; several segments may use
// the same one.
struct SlotSource {
    std::string sample_text;
    double width = 0.0;
};

// One use of a text on a track. x and y only decide the order of the slots and are not passed on
// to the group.
struct PlacedSlot {
    std::string material_id;
    std::string sample_text;
    double width = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// Judges this draft alone: one canvas with a non-blank colour is enough, or one video with a
// non-blank path whose extra_type_option is not the integer 2. Nested drafts are judged when the
// collector reaches them.
bool raises_background(const json::Value& draft) {
    const auto* materials = member(draft, "materials");
    if (materials == nullptr) return false;
    if (const auto* canvases = array_member(*materials, "canvases")) {
        for (const auto& canvas : *canvases) {
            const auto color = json::string_member(canvas, "color");
            if (color && !is_blank(*color)) return true;
        }
    }
    if (const auto* videos = array_member(*materials, "videos")) {
        for (const auto& video : *videos) {
            const auto path = json::string_member(video, "path");
            if (!path || is_blank(*path)) continue;
            const auto* option = member(video, "extra_type_option");
            const bool skipped = option != nullptr &&
                                 ((option->is_uint64() && option->as_uint64() == 2) ||
                                  (option->is_int64() && option->as_int64() == 2));
            if (!skipped) return true;
        }
    }
    return false;
}

// Changes only A to Z, independent of locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The extension without its dot, as fs::path sees it.
std::string extension_of(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return ext;
}

bool is_media_extension(std::string_view ext) {
    static const std::set<std::string, std::less<>> kMedia = {
        "ts",   "png",  "jpg",  "bmp",  "gif",  "tif",  "svg",  "mp4",  "mov",  "mkv",  "avi", "m4v",
        "mpg",  "mts",  "flv",  "jpeg", "webp", "avif", "heic", "tiff", "webm", "mpeg", "m2ts"};
    return kMedia.contains(ascii_lower(ext));
}

std::string replace_backslashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Three forms are told apart: a text with a ## mark and an absolute path are handled first, and
// everything else is taken as relative to source. With a mark, ##x##/a\b.png becomes a/b.png below
// source.
fs::path reference_candidate(std::string_view text, const fs::path& source) {
    if (text.starts_with("##")) {
        const auto second = text.find("##", 2);
        if (second != std::string_view::npos) {
            // Leading slashes must go, because joining an absolute path with / would discard
            // source.
            std::string_view rest = text.substr(second + 2);
            while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
            return source / replace_backslashes(rest);
        }
    }
    if (fs::path(std::string(text)).is_absolute()) return fs::path(std::string(text));
    return source / replace_backslashes(text);
}

// "C:/Users/…", "D:\…" or "\\host\…": a path of the Windows machine that saved the draft.
bool is_windows_absolute(std::string_view text) {
    // The cast matters: isalpha is undefined for negative values, which bytes above 0x7F give
    // where char is signed. The third character must be a slash, so C:name does not count.
    const bool drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                       (text[2] == '/' || text[2] == '\\');
    return drive || text.starts_with("\\\\");
}

// The file a draft saved on another machine names, looked up as the preset
// readers do: by its file name in the template's own folders (the folder,
// then its sub-folders in listing order, a few levels deep).
std::optional<fs::path> find_by_file_name(const fs::path& folder, const fs::path& name, int depth = 4) {
    std::vector<fs::path> folders;
    for (const auto& entry : list_dir_sorted(folder)) {
        std::error_code ec;
        // Links are passed over, so the search does not follow one out of the template or round in
        // a circle.
        if (entry.is_symlink(ec)) continue;
        if (entry.is_regular_file(ec) && entry.path().filename() == name) return entry.path();
        if (entry.is_directory(ec)) folders.push_back(entry.path());
    }
    // depth counts this folder too: the default of 4 covers it and three levels below. Sub-folders
    // wait until the whole listing is checked, so a match nearer the top wins.
    if (depth <= 1) return std::nullopt;
    for (const auto& sub : folders) {
        if (auto found = find_by_file_name(sub, name, depth - 1)) return found;
    }
    return std::nullopt;
}

// Holds references only, so it must not outlive the call that builds it. Files are read from
// source, copies go to staging and new texts name target. As a set, warnings keeps a repeated
// message once.
struct WalkContext {
    const fs::path& source;
    const fs::path& staging;
    const fs::path& target;
    std::set<std::string>& warnings;
};

// What a reference becomes; nothing when it stays as it is.
Result<std::optional<std::string>> resolve_reference(std::string_view key, std::string_view text, bool media_type,
                                                     bool has_resource_id, const WalkContext& walk) {
    fs::path candidate = reference_candidate(text, walk.source);
    std::optional<fs::path> windows_name;
    if (is_windows_absolute(text)) {
        // Kept even when the lookup finds nothing, because it then selects the error that tells
        // the user which file to add.
        windows_name = fs::path(replace_backslashes(text)).filename();
        if (auto found = find_by_file_name(walk.source, *windows_name)) candidate = *found;
    }
    // A font is not treated as media: one outside source keeps its text, and a missing one is no
    // error. Other references count as media by the type of their object or by their extension, so
    // a path ending in .PNG qualifies without a type.
    const bool font = key == "font_path";
    const bool media = !font && (media_type || is_media_extension(extension_of(candidate)));
    if (!media && !path_within(candidate, walk.source)) return std::nullopt;

    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
        // Both paths are resolved first, so that links and .. parts are followed before the file
        // is judged to be inside or outside the template.
        const fs::path file = fs::canonical(candidate, ec);
        if (ec) return fail("解析封面资源路径失败：" + os_error_text(ec));
        const fs::path source = fs::canonical(walk.source, ec);
        if (ec) return fail("解析封面源目录失败：" + os_error_text(ec));
        // Only the text changes here: source/a/b.png becomes target/a/b.png, and no file is
        // copied.
        if (path_strictly_within(file, source)) return display_path(walk.target / file.lexically_relative(source));
        if (!media) return std::nullopt;
        // A cover from outside may name any file of the computer: only media
        // that shows itself as media, outside private and system folders, is
        // copied in; the rest is named to the user and left out.
        const auto size = fs::file_size(file, ec);
        // On failure file_size returns the largest possible value, so 0 is passed instead. A
        // refusal does not stop the walk; the reference keeps its old text.
        if (auto refusal = draft::resource_packing_refusal(file, false, ec ? 0 : size, "", walk.source / "preset_draft")) {
            walk.warnings.insert(*refusal);
            return std::nullopt;
        }
        const fs::path resources = walk.staging / "Resources";
        fs::create_directories(resources, ec);
        if (ec) return fail("创建封面依赖目录失败：" + os_error_text(ec));
        std::string ext = extension_of(file);
        // The extension ends up in a JSON text, so one that is not valid UTF-8 is replaced.
        if (ext.empty() || !is_valid_utf8(ext)) ext = "bin";
        // The digest is of the resolved path, not of the content. Two files called a.png in
        // different folders get different names, while repeated references to one file share a
        // name.
        const std::string name = sha256_hex(file.string()) + "." + ext;
        if (auto copied = copy_outside_file(file, resources / name); !copied) {
            return fail("保存封面依赖失败：" + copied.error());
        }
        return display_path(walk.target / "Resources" / name);
    }
    if (fs::is_directory(candidate, ec)) {
        std::error_code dir_ec;
        std::error_code source_ec;
        const fs::path dir = fs::canonical(candidate, dir_ec);
        const fs::path source = fs::canonical(walk.source, source_ec);
        // A directory that cannot be resolved or lies elsewhere is no error yet; it falls through
        // to the rules for missing resources below.
        if (!dir_ec && !source_ec && path_strictly_within(dir, source)) {
            const fs::path again = fs::canonical(candidate, ec);
            if (ec) return fail("解析封面目录资源失败：" + os_error_text(ec));
            const fs::path source_again = fs::canonical(walk.source, ec);
            if (ec) return fail("解析封面源目录失败：" + os_error_text(ec));
            if (!path_strictly_within(again, source_again)) return fail("封面目录资源路径越界。");
            return display_path(walk.target / again.lexically_relative(source_again));
        }
    }
    // Must come before the two failures below: an id on the object turns missing media into a
    // warning, and the text stays as it is.
    if (media && has_resource_id) {
        walk.warnings.insert(kCoverBuiltinResourceWarning);
        return std::nullopt;
    }
    if (media && key != "font_path" && windows_name) {
        return fail("封面模板缺少资源文件：" + std::string(text) + "（草稿在其他电脑上保存，请把 " +
                    path_text(*windows_name) + " 放进模板文件夹 " + display_path(walk.source) + " 后重新导入）");
    }
    if (media && key != "font_path") return fail("封面模板缺少资源文件：" + display_path(candidate));
    return std::nullopt;
}

bool is_reference_key(std::string_view key) {
    return key == "path" || key == "font_path" || key == "media_path" || key == "mask_video_path";
}

Status walk_value(json::Value& value, const WalkContext& walk);

Status walk_object(json::Object& object, const WalkContext& walk) {
    // The ids and the type apply to the direct members of this object; a nested object is judged
    // by its own.
    const bool has_resource_id = json::non_empty_member(object, "resource_id") ||
                                 json::non_empty_member(object, "effect_id") ||
                                 json::non_empty_member(object, "third_resource_id");
    bool media_type = false;
    if (const auto* type = object.if_contains("type"); type != nullptr && type->is_string()) {
        const std::string_view t = type->as_string();
        media_type = t == "video" || t == "photo" || t == "image";
    }
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (const auto& entry : object) keys.emplace_back(entry.key());
    // Sorted so that the order of the walk, and with it the first failure reported, does not
    // depend on the order of keys in the draft.
    std::sort(keys.begin(), keys.end());

    for (const auto& key : keys) {
        json::Value& member_value = object.at(key);
        // content may hold a whole JSON object as text. Its references are rewritten and it is
        // stored as text again, even if none changed, so spacing and key order may differ. Text
        // that does not parse to an object is left alone.
        if (key == "content" && member_value.is_string()) {
            if (auto parsed = json::parse(member_value.as_string()); parsed && parsed->is_object()) {
                TRY(walk_object(parsed->as_object(), walk));
                member_value = json::write_compact(*parsed);
            }
        } else if (is_reference_key(key) && member_value.is_string() && !member_value.as_string().empty()) {
            const std::string text(member_value.as_string());
            if (auto replaced = TRY(resolve_reference(key, text, media_type, has_resource_id, walk))) {
                member_value = *replaced;
            }
        }
        // Does nothing for a text just replaced, but descends into objects and arrays, also those
        // under a reference key.
        TRY(walk_value(member_value, walk));
    }
    return {};
}

Status walk_value(json::Value& value, const WalkContext& walk) {
    if (auto* array = value.if_array()) {
        for (auto& element : *array) TRY(walk_value(element, walk));
    } else if (auto* object = value.if_object()) {
        TRY(walk_object(*object, walk));
    }
    return {};
}

// A picture named after the template wins, in the order of extensions given here. Otherwise the
// first entry in listing order with a picture extension is taken, in either letter case.
std::optional<fs::path> find_preview(const fs::path& folder, const std::string& name) {
    for (const char* ext : {"jpeg", "jpg", "png", "webp"}) {
        const fs::path candidate = folder / (name + "." + ext);
        if (is_regular_file_at(candidate)) return candidate;
    }
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string ext = ascii_lower(extension_of(entry.path().filename()));
        if (ext == "jpg" || ext == "png" || ext == "jpeg" || ext == "webp") return entry.path();
    }
    return std::nullopt;
}

}  // namespace

double cover_text_width(std::string_view text) {
    double width = 0.0;
    for (std::size_t pos = 0; pos < text.size();) {
        // decode_utf8 moves pos past the character it reads, which is why the loop has no step of
        // its own. "AB 你好" gives 0.5 + 0.5 + 0 + 1 + 1 = 3.0.
        const char32_t c = decode_utf8(text, pos);
        if (is_unicode_whitespace(c)) continue;
        width += c < 0x80 ? 0.5 : 1.0;
    }
    return width;
}

void collect_cover_text_groups(const json::Value& draft, const std::string& label,
                               std::vector<CoverTextGroup>& groups, bool& background) {
    // Raised but not lowered, so a background in one nested draft counts for the whole template.
    if (raises_background(draft)) background = true;

    std::unordered_map<std::string, SlotSource> sources;
    if (const auto* texts = path_member(draft, {"materials", "texts"}); texts && texts->is_array()) {
        for (const auto& material : texts->as_array()) {
            const auto id = json::string_member(material, "id");
            if (!id) continue;
            // Read as every draft reader reads a text, so a cover from an older
            // draft (plain or tag-marked texts) has the slots its preset shows.
            std::string sample = trim_unicode_copy(draft::text_material_text(material));
            if (is_blank(sample)) continue;
            const double width = cover_text_width(sample);
            // Measured on the trimmed text. When an id occurs twice, the later non-blank material
            // wins.
            sources.insert_or_assign(std::string(*id), SlotSource{std::move(sample), width});
        }
    }

    // Keyed by start and end, so texts shown over exactly the same time form one group, whatever
    // track they are on: 0 to 5000000 and 0 to 4000000 are two groups.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<PlacedSlot>> buckets;
    if (const auto* tracks = array_member(draft, "tracks")) {
        for (const auto& track : *tracks) {
            const auto* segments = array_member(track, "segments");
            if (segments == nullptr) continue;
            for (const auto& segment : *segments) {
                const auto material_id = json::string_member(segment, "material_id");
                if (!material_id) continue;
                const auto found = sources.find(std::string(*material_id));
                // Segments of other materials, and of blank texts, have no entry and are skipped.
                if (found == sources.end()) continue;
                const auto start = start_us(path_member(segment, {"target_timerange", "start"}));
                const auto duration = duration_us(path_member(segment, {"target_timerange", "duration"}));
                if (!duration) continue;
                PlacedSlot slot{found->first, found->second.sample_text, found->second.width,
                                number_or_zero(path_member(segment, {"clip", "transform", "x"})),
                                number_or_zero(path_member(segment, {"clip", "transform", "y"}))};
                buckets[{start, saturating_add(start, *duration)}].push_back(std::move(slot));
            }
        }
    }

    for (auto& [range, slots] : buckets) {
        // Larger y first, then smaller x: (0.4, -0.2), (0, 0.5), (-0.3, -0.2) become (0, 0.5),
        // (-0.3, -0.2), (0.4, -0.2). Slots at the same position keep their track order. Integer
        // keys keep the comparison consistent even for a NaN, which plain < would not.
        std::stable_sort(slots.begin(), slots.end(), [](const PlacedSlot& a, const PlacedSlot& b) {
            const auto ay = total_order_key(a.y);
            const auto by = total_order_key(b.y);
            if (ay != by) return ay > by;
            return total_order_key(a.x) < total_order_key(b.x);
        });
        CoverTextGroup group;
        group.draft_path = label;
        group.source_start_us = range.first;
        group.source_end_us = range.second;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            group.text_slots.push_back(CoverTextSlot{i, std::move(slots[i].material_id),
                                                     std::move(slots[i].sample_text), slots[i].width});
        }
        groups.push_back(std::move(group));
    }

    if (const auto* drafts = path_member(draft, {"materials", "drafts"}); drafts && drafts->is_array()) {
        const auto& list = drafts->as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (const auto* nested = member(list[i], "draft")) {
                // The label grows with each level, as in root.materials.drafts.0.draft, and its
                // index is the place in the array, counting skipped entries. Times of a nested
                // draft are taken as they stand, not shifted by the outer one.
                collect_cover_text_groups(*nested, label + ".materials.drafts." + std::to_string(i) + ".draft",
                                          groups, background);
            }
        }
    }
}

Result<CoverTemplateRecord> analyze_cover_template(const fs::path& folder, const std::string& template_id) {
    const fs::path draft_file = folder / "preset_draft" / "draft_content.json";
    const json::Value draft = TRY(read_cover_json_file(draft_file));

    std::vector<CoverTextGroup> groups;
    bool background = false;
    collect_cover_text_groups(draft, "root", groups, background);
    // Merges root and nested groups by start. Ties keep the order of collection: the root before
    // its nested drafts and, within one draft, the earlier end first.
    std::stable_sort(groups.begin(), groups.end(), [](const CoverTextGroup& a, const CoverTextGroup& b) {
        return a.source_start_us < b.source_start_us;
    });
    // Numbered after the sort, so group_index equals the position in the finished list.
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i].group_index = i;
    if (groups.empty()) return fail("封面模板没有可编辑文字槽，请检查模板草稿。");

    const std::string last = folder.filename().string();
    // filename() is empty for a path that ends in a slash; that case and a name that is not valid
    // UTF-8 fall back to the id.
    const std::string name = !last.empty() && is_valid_utf8(last) ? last : template_id;

    std::vector<std::string> warnings;
    const fs::path import_file = folder / "cover-import.json";
    // The file is optional, but one that exists and cannot be read fails the whole analysis.
    if (is_regular_file_at(import_file)) {
        const json::Value record = TRY(read_cover_json_file(import_file));
        if (const auto* list = array_member(record, "warnings")) {
            for (const auto& item : *list) {
                if (item.is_string()) warnings.emplace_back(item.as_string());
            }
        }
    }

    CoverTemplateRecord out;
    out.template_id = template_id;
    out.name = name;
    out.template_dir = display_path(folder);
    out.draft_content_file = display_path(draft_file);
    if (auto preview = find_preview(folder, name)) out.preview_path = display_path(*preview);
    out.groups = std::move(groups);
    out.has_background = background;
    out.warnings = std::move(warnings);
    return out;
}

Status resolve_cover_resources(json::Value& value, const fs::path& source, const fs::path& staging,
                               const fs::path& target, std::set<std::string>& warnings) {
    // On failure nothing is rolled back: value may be partly rewritten and staging may already
    // hold copies. warnings is added to, not cleared.
    const WalkContext walk{source, staging, target, warnings};
    return walk_value(value, walk);
}

}  // namespace tarvo::layout_cover
