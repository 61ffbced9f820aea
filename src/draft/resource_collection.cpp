// Collection of the files a draft's materials name into the Resources package.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <forward_list>
#include <set>
#include <system_error>

#include "app/json_packed.h"
#include "app/json_walk.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_folder_paths.h"
#include "draft/draft_model.h"
#include "draft/resource_packing.h"
#include "draft/resources_package.h"

namespace tarvo::draft {

namespace fs = std::filesystem;

namespace {

// A JSON number written as a positive integer: Boost keeps such literals as
// integers, while a fraction or an exponent makes them doubles.
bool is_positive_integer(const Value& value) {
    if (const std::uint64_t* u = value.if_uint64()) return *u > 0;
    if (const std::int64_t* i = value.if_int64()) return *i > 0;
    return false;
}

bool is_usable_id(const Value* value) {
    if (value == nullptr) return false;
    if (is_positive_integer(*value)) return true;
    if (!value->is_string()) return false;
    const std::string_view text = trim_unicode(string_or_empty(value));
    if (text.empty() || text == "0") return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_usable_font_id(const Value* value) {
    if (value == nullptr) return false;
    if (is_positive_integer(*value)) return true;
    if (!value->is_string()) return false;
    const std::string_view text = trim_unicode(string_or_empty(value));
    return !text.empty() && text != "none" && text != "0";
}

// Paths are compared with ASCII letters in lower case and either separator
// as "/": each byte folded in place, without a folded copy of the path.
char folded(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c == '\\' ? '/' : c;
}

bool folded_equals(std::string_view text, std::string_view folded_needle) {
    for (std::size_t i = 0; i < folded_needle.size(); ++i) {
        if (folded(text[i]) != folded_needle[i]) return false;
    }
    return true;
}

bool folded_starts_with(std::string_view text, std::string_view folded_prefix) {
    return text.size() >= folded_prefix.size() && folded_equals(text, folded_prefix);
}

// `folded_needle` is folded already (lower case, "/" only) and starts with
// "/" or another character that is no letter: the places it may start at
// are found by their byte.
bool folded_contains(std::string_view text, std::string_view folded_needle) {
    const char first = folded_needle.front();
    const auto next = [&](std::size_t from) {
        if (first != '/') return text.find(first, from);
        for (std::size_t i = from; i < text.size(); ++i) {
            if (text[i] == '/' || text[i] == '\\') return i;
        }
        return std::string_view::npos;
    };
    for (std::size_t at = next(0); at != std::string_view::npos && text.size() - at >= folded_needle.size();
         at = next(at + 1)) {
        if (folded_equals(text.substr(at), folded_needle)) return true;
    }
    return false;
}

// ASCII letters in either case; for names, where a backslash is a backslash.
bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (ascii_iequals(text.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

std::string resource_id_text(std::size_t position) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "resource_%04zu", position + 1);
    return buffer;
}

// The kind folder of a local resource: by bucket, else by the extension.
std::string_view kind_folder(std::string_view bucket, std::string_view extension) {
    if (bucket == "audios" || bucket == "audio_effects") return "audio";
    if (bucket == "videos") return "video";
    if (bucket == "images" || bucket == "stickers") return "image";
    if (bucket == "effects" || bucket == "transitions" || bucket == "video_effects" || bucket == "text_templates") {
        return "effect";
    }
    static const std::set<std::string_view> kAudio{"mp3", "wav", "m4a", "aac", "flac"};
    static const std::set<std::string_view> kVideo{"mp4", "mov", "mkv", "webm"};
    static const std::set<std::string_view> kImage{"png", "jpg", "gif", "jpeg", "webp"};
    if (kAudio.contains(extension)) return "audio";
    if (kVideo.contains(extension)) return "video";
    if (kImage.contains(extension)) return "image";
    return "other";
}

// The lower-cased extension of the file name, empty when there is none or it
// is no valid text. The name starts after the last separator of either kind,
// so that a Windows path never lends a folder's dot or a backslash to it.
std::string file_extension(std::string_view stored_path) {
    const std::size_t separator = stored_path.find_last_of("/\\");
    const std::string name(separator == std::string_view::npos ? stored_path : stored_path.substr(separator + 1));
    const std::string extension = fs::path(name).extension().native();
    if (extension.size() < 2 || !is_valid_utf8(extension)) return {};
    return ascii_lower(std::string_view(extension).substr(1));
}

struct Walk {
    const Value& material;
    std::string_view bucket;
    std::string_view material_id;
    const fs::path& package_dir;
    const fs::path& draft_dir;
    PackagedResourceIndex& index;
    Array& resources;
    ResourceDiagnosticSink& diagnostics;
    MissingFolders* missing;
    bool ask_for_home_files;
};

void add(const Walk& walk, std::string_view source_field, std::string_view original, std::string_view status,
         ResourceDiagnostic::Kind kind = ResourceDiagnostic::Kind::plain, std::string_view detail = {}) {
    walk.diagnostics.add(ResourceDiagnostic{.material_id = walk.material_id,
                                            .material_bucket = walk.bucket,
                                            .source_field = source_field,
                                            .original_path = original,
                                            .status = status,
                                            .kind = kind,
                                            .detail = detail});
}

void add_built_in(const Walk& walk, std::string_view source_field, std::string_view original, std::string_view evidence) {
    add(walk, source_field, original, "built_in_id", ResourceDiagnostic::Kind::built_in, evidence);
}

void add_warning(const Walk& walk, std::string_view source_field, std::string_view original, std::string_view status,
                 std::string_view message) {
    add(walk, source_field, original, status, ResourceDiagnostic::Kind::warning, message);
}

void add_skipped(const Walk& walk, std::string_view source_field, std::string_view original,
                 const ResourceWarnings& warnings) {
    // Hashing, sizing and copying apply one rule, so each skipped entry is
    // reported by all three: say it once.
    std::set<std::string_view> said;
    for (const std::string& text : warnings) {
        if (said.insert(text).second) add_warning(walk, source_field, original, "skipped", text);
    }
}

// Each member of the diagnostic's object in its order: `text(key, value)`
// for a string, `flag(key)` for true.
template <class Text, class Flag>
void each_member(const ResourceDiagnostic& d, Text&& text, Flag&& flag) {
    text("material_id", d.material_id);
    text("material_bucket", d.material_bucket);
    text("source_field", d.source_field);
    text("original_path", d.original_path);
    text("status", d.status);
    switch (d.kind) {
        case ResourceDiagnostic::Kind::plain:
            break;
        case ResourceDiagnostic::Kind::built_in:
            text("evidence", d.detail);
            break;
        case ResourceDiagnostic::Kind::missing:
            flag("missing");
            text("level", "warning");
            break;
        case ResourceDiagnostic::Kind::warning:
            text("level", "warning");
            text("message", d.detail);
            break;
        case ResourceDiagnostic::Kind::packaged:
            text("package_path", d.detail);
            break;
    }
}

// The diagnostics as objects, in the memory of their list.
class ArrayDiagnostics final : public ResourceDiagnosticSink {
public:
    explicit ArrayDiagnostics(Array& list) : list_(list) {}
    void add(const ResourceDiagnostic& diagnostic) override {
        list_.emplace_back(diagnostic_object(diagnostic, list_.storage()));
    }

private:
    Array& list_;
};

// The folder part of a stored path, "" when it has none to tell. Resolved
// beside the draft, a path is its folder resolved, "/" and the rest (never
// "/" alone: "/a" is absolute, its folder "" would not be). A placeholder
// path is resolved by rules of its own.
std::string_view folder_of(std::string_view stored) {
    const std::size_t slash = stored.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || is_draft_placeholder_path(stored)) return {};
    return stored.substr(0, slash);
}

Status pack_local(const Walk& walk, std::string_view source_field, std::string_view original) {
    if (walk.missing != nullptr && walk.missing->holds(original)) {
        add(walk, source_field, original, "missing", ResourceDiagnostic::Kind::missing);
        return {};
    }
    // A relative path and a placeholder path are the draft's own: in the
    // draft's folder, wherever the client happens to run.
    const std::optional<fs::path> resolved = resolve_material_path(original, walk.draft_dir);
    const fs::path path = resolved.value_or(fs::path());
    struct stat st {};
    if (!resolved || ::stat(path.c_str(), &st) != 0) {
        if (resolved && walk.missing != nullptr) walk.missing->learn(original, walk.draft_dir);
        add(walk, source_field, original, "missing", ResourceDiagnostic::Kind::missing);
        return {};
    }
    const bool is_directory = S_ISDIR(st.st_mode);
    if (!is_directory && !S_ISREG(st.st_mode)) {
        add_warning(walk, source_field, original, "skipped", "资源不是普通文件或文件夹，已跳过：" + display_path(path));
        return {};
    }
    // The draft may come from anyone: what it names is judged before a byte
    // of it is read into the package.
    if (auto refusal = resource_packing_refusal(path, is_directory, is_directory ? 0 : st.st_size, walk.bucket,
                                                walk.draft_dir, walk.ask_for_home_files)) {
        add_warning(walk, source_field, original, kNotPackedStatus, *refusal);
        return {};
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    const std::string key = ec ? std::string(original) : canonical.native();

    // In the list's own memory: moved in, not copied.
    Object reference(walk.resources.storage());
    reference["material_id"] = walk.material_id;
    reference["material_bucket"] = walk.bucket;
    reference["source_field"] = source_field;

    std::string package_path;
    if (const auto found = walk.index.find(key); found != walk.index.end()) {
        package_path = found->second.package_path;
        if (found->second.position < walk.resources.size()) {
            if (Object* entry = walk.resources[found->second.position].if_object()) {
                if (Array* references = (*entry)["references"].if_array()) references->emplace_back(std::move(reference));
            }
        }
    } else {
        ResourceWarnings warnings;
        // Sized first: a folder beyond the bound is never read whole.
        const std::uint64_t size = TRY(resource_size(path, &warnings));
        if (auto refusal = resource_size_refusal(path, size)) {
            add_warning(walk, source_field, original, kNotPackedStatus, *refusal);
            return {};
        }
        const std::string digest = TRY(hash_resource_path(path, &warnings));
        const std::string extension = is_directory ? std::string() : file_extension(original);
        std::string name = digest.substr(0, 16);
        if (!extension.empty()) name += "." + extension;
        const fs::path relative = fs::path("Resources") / "_ai_package" / kind_folder(walk.bucket, extension) / name;
        const fs::path destination = walk.package_dir / relative;
        struct stat existing {};
        // An existing destination (a copy of equal content) is never written
        // again; a look (no package folder) copies nothing.
        if (!walk.package_dir.empty() && ::lstat(destination.c_str(), &existing) != 0) {
            // Folders are made: what was missing may be there now.
            if (walk.missing != nullptr) walk.missing->forget();
            if (is_directory) {
                TRY(copy_resource_dir(path, destination, &warnings));
            } else {
                fs::create_directories(destination.parent_path(), ec);
                if (ec) return fail(create_resources_dir_error(os_error_text(ec)));
                fs::copy_file(path, destination, ec);
                if (ec) return fail(copy_resource_error(path, os_error_text(ec)));
            }
        }
        package_path = relative.generic_string();
        std::replace(package_path.begin(), package_path.end(), '\\', '/');
        const std::size_t position = walk.resources.size();
        Object entry(walk.resources.storage());
        entry["id"] = resource_id_text(position);
        entry["package_path"] = package_path;
        entry["sha256"] = digest;
        entry["size"] = size;
        entry["is_directory"] = is_directory;
        Array references(walk.resources.storage());
        references.emplace_back(std::move(reference));
        entry["references"] = std::move(references);
        walk.resources.emplace_back(std::move(entry));
        walk.index.emplace(key, PackagedResource{package_path, digest, size, is_directory, position});
        add_skipped(walk, source_field, original, warnings);
    }
    add(walk, source_field, original, "local_packaged", ResourceDiagnostic::Kind::packaged, package_path);
    return {};
}

// One path member: classified in the order of the rules, packed when local.
Status handle_resource(const Walk& walk, const Value& holder, std::string_view source_field,
                       std::string_view original) {
    // Compared trimmed, folded byte by byte (see folded()).
    const std::string_view normalized = trim_unicode(original);

    if (folded_starts_with(normalized, "http://") || folded_starts_with(normalized, "https://") ||
        folded_starts_with(normalized, "data:")) {
        add(walk, source_field, original, "remote");
        return {};
    }
    if (folded_contains(normalized, "##_presetpath_placeholder_")) {
        add(walk, source_field, original, "template_placeholder");
        return {};
    }
    constexpr std::string_view kFontMessage =
        "字体文件不随模板打包；缺少 font_resource_id 时，目标电脑需要安装同名字体。";
    const bool font_field = contains_ignoring_case(source_field, "font");
    if (font_field && is_usable_font_id(member(walk.material, "font_resource_id"))) {
        add_built_in(walk, source_field, original, "font_resource_id");
        return {};
    }
    // The editor's own system font ships with every copy of the editor,
    // wherever the saving computer kept it (its app folder or User Data).
    if (font_field && folded_contains(normalized, "/resources/font/systemfont/")) {
        add_built_in(walk, source_field, original, "jianying_app_resource");
        return {};
    }
    if (folded_contains(normalized, "/jianyingpro/apps/")) {
        if (folded_contains(normalized, "/resources/")) {
            add_built_in(walk, source_field, original, "jianying_app_resource");
            return {};
        }
        if (font_field) {
            add_warning(walk, source_field, original, "external_font", kFontMessage);
            return {};
        }
    } else if (font_field) {
        add_warning(walk, source_field, original, "external_font", kFontMessage);
        return {};
    }
    if (walk.bucket == "font" || walk.bucket == "fonts") {
        add_warning(walk, source_field, original, "external_font", kFontMessage);
        return {};
    }

    const std::string_view type = string_or_empty(member(walk.material, "type"));
    if (walk.bucket == "audios") {
        if (type == "extract_music" ||
            ascii_iequals(string_or_empty(member(walk.material, "category_name")), "local")) {
            return pack_local(walk, source_field, original);
        }
    }
    // Looked for only where a bucket asks.
    const auto id_key = [&] {
        const std::optional<std::string_view> key = resource_id_key(holder);
        return key ? key : resource_id_key(walk.material);
    };

    bool by_platform = false;  // rule 10 decides
    if (walk.bucket == "audios") {
        if (type == "music" || type == "sound") {
            if (const auto key = id_key()) {
                add_built_in(walk, source_field, original, *key);
                return {};
            }
        }
        by_platform = true;
    } else if (walk.bucket == "effects" || walk.bucket == "stickers" || walk.bucket == "transitions" ||
               walk.bucket == "video_effects" || walk.bucket == "audio_effects" || walk.bucket == "text_templates" ||
               walk.bucket == "material_animations") {
        if (const auto key = id_key()) {
            add_built_in(walk, source_field, original, *key);
            return {};
        }
        by_platform = true;
    }
    if (by_platform && has_source_platform(walk.material) && material_type_fits_bucket(walk.bucket, type)) {
        add_built_in(walk, source_field, original, "source_platform_and_type");
        return {};
    }
    if (folded_contains(normalized, "/jianyingpro/user data/cache/")) {
        add_warning(walk, source_field, original, "ambiguous", "剪映缓存路径缺少可确认的资源 ID，已跳过打包。");
        return {};
    }
    return pack_local(walk, source_field, original);
}

// The first byte of the text past the white space trim_unicode() takes
// away, or -1 when nothing is left. Most strings start with a printable ASCII
// character, which settles it without decoding.
int first_byte_past_space(std::string_view text) {
    if (text.empty()) return -1;
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80 && first != 0x20 && (first < 0x09 || first > 0x0D)) return first;
    const std::string_view trimmed = trim_unicode(text);
    return trimmed.empty() ? -1 : static_cast<unsigned char>(trimmed.front());
}

bool looks_like_json(int first) { return first == '{' || first == '['; }

}  // namespace

bool is_path_like_key(std::string_view key) {
    // Every member of every material is asked: no lower-cased copy, and
    // most keys are turned away by their last letter.
    if (key.size() < 4) return false;
    const char last = static_cast<char>(key.back() | 0x20);
    if (last != 'h' && last != 'i') return false;
    const auto ends_with = [&](std::string_view suffix) {
        return key.size() >= suffix.size() && ascii_iequals(key.substr(key.size() - suffix.size()), suffix);
    };
    return ascii_iequals(key, "path") || ends_with("_path") || ends_with("_uri");
}

std::optional<std::string_view> resource_id_key(const Value& object) {
    for (const std::string_view key : {"resource_id", "effect_id", "music_id"}) {
        if (is_usable_id(member(object, key))) return key;
    }
    return std::nullopt;
}

bool has_source_platform(const Value& material) {
    const Value* platform = member(material, "source_platform");
    if (platform == nullptr) return false;
    if (is_positive_integer(*platform)) return true;
    if (!platform->is_string()) return false;
    std::string_view text = string_or_empty(platform);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && value != 0;
}

bool material_type_fits_bucket(std::string_view bucket, std::string_view type) {
    if (bucket == "audios") return type == "music" || type == "sound";
    if (bucket == "effects") return type.ends_with("effect");
    if (bucket == "stickers") return type == "sticker";
    if (bucket == "transitions") return type == "transition";
    if (bucket == "video_effects") return type == "video_effect";
    if (bucket == "audio_effects") return !type.empty();
    if (bucket == "text_templates") return type == "text_template";
    if (bucket == "material_animations") return type.ends_with("animation");
    return false;
}

Object diagnostic_object(const ResourceDiagnostic& diagnostic, json::bj::storage_ptr memory) {
    Object entry(std::move(memory));
    each_member(
        diagnostic, [&](std::string_view key, std::string_view text) { entry[key] = text; },
        [&](std::string_view key) { entry[key] = true; });
    return entry;
}

void pack_diagnostic(json::Packed& out, const ResourceDiagnostic& diagnostic) {
    out.begin_object();
    each_member(
        diagnostic,
        [&](std::string_view key, std::string_view text) {
            out.key(key);
            out.string(text);
        },
        [&](std::string_view key) {
            out.key(key);
            out.boolean(true);
        });
    out.end_object();
}

bool MissingFolders::holds(std::string_view stored) const {
    if (folders_.empty()) return false;
    const std::string_view folder = folder_of(stored);
    if (folder.empty()) return false;
    const auto found = folders_.find(folder);
    return found != folders_.end() && found->second;
}

void MissingFolders::learn(std::string_view stored, const fs::path& draft_dir) {
    const std::string_view folder = folder_of(stored);
    if (folder.empty()) return;
    auto [at, added] = folders_.try_emplace(std::string(folder), false);
    if (!added) return;
    // Only what is not there at all, or is no folder, hides every name in
    // it; a folder that cannot be read may still let a file in it be found.
    const std::optional<fs::path> resolved = resolve_material_path(folder, draft_dir);
    if (!resolved) return;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
        at->second = errno == ENOENT || errno == ENOTDIR;
    } else {
        at->second = !S_ISDIR(st.st_mode);
    }
}

Status collect_template_resources(const Value& material, std::string_view bucket, std::string_view material_id,
                                  const fs::path& package_dir, const fs::path& draft_dir, PackagedResourceIndex& index,
                                  Array& resources, Array& diagnostics, JsonTextCache* json_texts) {
    ArrayDiagnostics sink(diagnostics);
    return collect_template_resources(material, bucket, material_id, package_dir, draft_dir, index, resources, sink,
                                      json_texts);
}

Status collect_template_resources(const Value& material, std::string_view bucket, std::string_view material_id,
                                  const fs::path& package_dir, const fs::path& draft_dir, PackagedResourceIndex& index,
                                  Array& resources, ResourceDiagnosticSink& diagnostics, JsonTextCache* json_texts,
                                  MissingFolders* missing, bool ask_for_home_files) {
    const Walk walk{material,  bucket,      material_id, package_dir, draft_dir, index,
                    resources, diagnostics, missing,     ask_for_home_files};
    // JSON paths as a tree of steps, spelled out only for a resource: a deep
    // material would otherwise copy ever longer paths at every level.
    // A step names a member by its key (which stays in its tree for the whole
    // walk), or an element by its position; "/$json" is the JSON inside a string.
    struct PathStep {
        std::size_t parent;
        std::string_view key;
        std::size_t position;
        bool is_key;
    };
    // The lists keep their room from one material to the next: the analysis
    // calls this once for each of tens of thousands of materials, and
    // growing them afresh each time cost more than the walk.
    thread_local std::vector<PathStep> steps;
    steps.assign(1, PathStep{0, {}, 0, true});
    const auto add_key = [&](std::size_t parent, std::string_view key) {
        steps.push_back(PathStep{parent, key, 0, true});
        return steps.size() - 1;
    };
    const auto add_position = [&](std::size_t parent, std::size_t position) {
        steps.push_back(PathStep{parent, {}, position, false});
        return steps.size() - 1;
    };
    const auto spell = [&](std::size_t node) {
        std::vector<std::size_t> chain;
        for (; node != 0; node = steps[node].parent) chain.push_back(node);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            path += '/';
            const PathStep& step = steps[*it];
            if (step.is_key) {
                path += step.key;
            } else {
                path += std::to_string(step.position);
            }
        }
        return path;
    };
    enum class Step { walk, json_text, resource };
    struct Frame {
        Step step;
        const Value* value;
        std::size_t path;
        const Value* holder;  // the object holding a path member
    };
    // JSON parsed out of strings lives in the cache, or without one here until
    // the walk ends; a list keeps the addresses the frames hold, and costs
    // nothing for the many materials that hold no such string.
    std::forward_list<std::optional<Value>> parsed;
    // Depth first with a stack of our own: a material, and JSON inside its
    // strings, may be nested deeper than the call stack allows.
    thread_local std::vector<Frame> stack;
    stack.assign(1, Frame{Step::walk, &material, 0, nullptr});
    // The members of an object that lead somewhere, and what each leads to.
    struct Lead {
        const json::bj::key_value_pair* entry;
        Step step;
    };
    thread_local std::vector<Lead> members;
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        if (frame.step == Step::resource) {
            TRY(handle_resource(walk, *frame.holder, spell(frame.path), string_or_empty(frame.value)));
            continue;
        }
        const Value* value = frame.value;
        if (frame.step == Step::json_text) {
            std::optional<Value> unused;
            std::optional<Value>& scratch = json_texts != nullptr ? unused : parsed.emplace_front();
            const Value* text = value;
            value = json_in_text(*value, JsonTextCache::Margin::unicode_space, json_texts, scratch);
            if (value == nullptr) {
                // Text that only looks like JSON is plain text; a document
                // too deep to read would leave its material unread without a word.
                if (json::nests_deeper_than(string_or_empty(text))) {
                    return fail("草稿素材 " + std::string(material_id) + " 的 " + spell(steps[frame.path].parent) +
                                " 嵌套超过 " + std::to_string(json::kDefaultMaxDepth) + " 层，无法分析。");
                }
                continue;
            }
        }
        // Only containers hold more to walk: numbers, flags, the strings of
        // an array and empty containers end here, without a step of their own.
        const auto holds_more = [](const Value& child) {
            if (const Array* array = child.if_array()) return !array->empty();
            if (const Object* object = child.if_object()) return !object->empty();
            return false;
        };
        if (const Array* array = value->if_array()) {
            for (std::size_t i = array->size(); i-- > 0;) {
                if (!holds_more((*array)[i])) continue;
                stack.push_back(Frame{Step::walk, &(*array)[i], add_position(frame.path, i), nullptr});
            }
        } else if (const Object* object = value->if_object()) {
            // Walked in the order of their keys. Only the members that lead
            // somewhere are taken and put in order (a material has tens of
            // members, most of them numbers, flags and plain strings): their
            // order among themselves is the one all the members sorted give.
            members.clear();
            for (const auto& entry : *object) {
                const std::string_view key(entry.key().data(), entry.key().size());
                const Value& child = entry.value();
                if (!child.is_string()) {
                    // A path member holds a string; anything else is walked.
                    if (holds_more(child) && !is_path_like_key(key)) members.push_back({&entry, Step::walk});
                    continue;
                }
                // A blank string leads nowhere, whatever its key.
                const int first = first_byte_past_space(string_or_empty(&child));
                if (first < 0) continue;
                if (is_path_like_key(key)) {
                    members.push_back({&entry, Step::resource});
                } else if (looks_like_json(first)) {
                    members.push_back({&entry, Step::json_text});
                }
            }
            // Saved drafts hold their keys in order already: checking is cheaper than sorting.
            const auto by_key = [](const Lead& a, const Lead& b) { return a.entry->key() < b.entry->key(); };
            if (!std::is_sorted(members.begin(), members.end(), by_key)) std::sort(members.begin(), members.end(), by_key);
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                const std::string_view key(it->entry->key().data(), it->entry->key().size());
                const Value& child = it->entry->value();
                if (it->step == Step::walk) {
                    stack.push_back(Frame{Step::walk, &child, add_key(frame.path, key), nullptr});
                } else if (it->step == Step::resource) {
                    stack.push_back(Frame{Step::resource, &child, add_key(frame.path, key), value});
                } else {
                    const std::size_t member_step = add_key(frame.path, key);
                    stack.push_back(Frame{Step::json_text, &child, add_key(member_step, "$json"), nullptr});
                }
            }
        }
    }
    return {};
}

}  // namespace tarvo::draft
