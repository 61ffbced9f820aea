/*
 * Turns preset folders and JSON store files on disk into values the music and packaging libraries
 * can use, and writes their index back. On the preset side a shipped folder is copied once into
 * the library, then its draft and display name are read from the copy. On the store side a file is
 * classified as missing, unreadable or parsed, a damaged one is moved aside, and StoreFields reads
 * members out of a parsed one. The order for a change is lock_library, load, modify,
 * write_library_index, since the write takes no lock itself. Expected failures travel as Result or
 * Status with a caller-supplied text in front, while packages that cannot be read are collected in
 * LibraryProblems and end up in the reply.
 */
#include "bgm_packaging/resource_library.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>

#include <system_error>

#include "agent_context_file/context_file.h"
#include "app/clock.h"
#include "app/fs.h"
#include "app/json_duplicate_keys.h"
#include "app/paths.h"
#include "app/shipped_resources.h"
#include "app/text.h"
#include "app/store_notices.h"

namespace tarvo::bgm_packaging {

namespace fs = std::filesystem;

// The order of the names is a preference, and only the file's presence is tested, not its content.
// A draft_content.json that does not parse therefore makes read_preset_draft fail; it does not
// fall through to template-2.tmp.
std::optional<fs::path> find_preset_draft_file(const fs::path& preset_dir) {
    for (const char* name : {"draft_content.json", "template-2.tmp", "template.tmp"}) {
        fs::path candidate = preset_dir / "preset_draft" / name;
        if (is_regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<json::Value> read_preset_draft(const fs::path& preset_dir, std::string_view read_failure,
                                      std::string_view parse_failure) {
    const auto draft_file = find_preset_draft_file(preset_dir);
    if (!draft_file) return fail("所选目录不是有效的剪映组合预设。");
    auto text = read_file(*draft_file);
    if (!text) return fail(std::string(read_failure) + text.error());
    auto draft = json::parse(*text);
    if (!draft) return fail(std::string(parse_failure) + draft.error());
    return std::move(*draft);
}

std::optional<std::string> file_name_text(const fs::path& path) {
    std::string name = path.filename().string();
    // A path that ends in a separator has an empty filename, so it gives nothing. A string that is
    // returned is non-empty valid UTF-8.
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::uint64_t material_duration_ms(const json::Object& material) {
    const auto d = material.find("duration");
    if (d == material.end()) return 0;
    // Integer division drops the remainder: 1999999 becomes 1999.
    if (d->value().is_uint64()) return d->value().get_uint64() / 1000;
    // The sign is tested before the cast, because -1 cast to an unsigned type would become an
    // enormous duration instead of 0.
    if (d->value().is_int64() && d->value().get_int64() >= 0) {
        return static_cast<std::uint64_t>(d->value().get_int64()) / 1000;
    }
    return 0;
}

std::string preset_display_name(const fs::path& folder, const std::string& folder_name) {
    // For a folder "a/b" this reads "a/b/b.json". An unreadable manifest, a root that is not an
    // object, a name that is not a string and a name that is blank after trimming all end at the
    // same fallback, so a broken manifest never fails the caller.
    if (auto manifest = read_json_file(folder / (folder.filename().string() + ".json"))) {
        if (const auto* object = manifest->if_object()) {
            if (const auto it = object->find("name"); it != object->end() && it->value().is_string()) {
                std::string name = trim_unicode_copy(std::string(it->value().get_string()));
                if (!name.empty() && is_valid_utf8(name)) return name;
            }
        }
    }
    return folder_name;
}

namespace {

// The refusals of links and special files put the source path into `cause` themselves, so the
// offending entry is named even when `names_paths` is false.
std::string copy_failure(const TreeCopyTexts& texts, const fs::path& from, const fs::path& to, std::string cause) {
    std::string text(texts.copy_file);
    if (texts.names_paths) text += display_path(from) + " -> " + display_path(to) + "，";
    return text + cause;
}

}  // namespace

// Works depth first, calling itself for each subfolder with the same texts. The target folder is
// made before the source is listed, so empty folders are reproduced, and a source that cannot be
// listed still leaves an empty target behind.
Status copy_preset_tree(const fs::path& source, const fs::path& target, const TreeCopyTexts& texts) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return fail(std::string(texts.create_dir) + os_error_text(error));
    fs::directory_iterator it(source, error);
    if (error) return fail(std::string(texts.list_dir) + os_error_text(error));
    // Sorted, so a copy that stops part-way stops at the same place every time.
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(std::string(texts.read_entry) + os_error_text(error));
        entries.push_back(*it);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop just as a
    // finished listing does. Without this check a partly read folder would be copied as if it were
    // complete.
    if (error) return fail(std::string(texts.read_entry) + os_error_text(error));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& entry : entries) {
        const fs::path from = entry.path();
        const fs::path to = target / from.filename();
        // symlink_status describes the link itself. A plain status call would follow it, and the
        // refusal below would never see a link.
        const auto status = entry.symlink_status(error);
        if (error) return fail(std::string(texts.read_entry) + os_error_text(error));
        if (fs::is_symlink(status)) return fail(copy_failure(texts, from, to, "拒绝复制链接：" + display_path(from)));
        if (fs::is_directory(status)) {
            TRY(copy_preset_tree(from, to, texts));
            continue;
        }
        if (!fs::is_regular_file(status)) {
            return fail(copy_failure(texts, from, to, "拒绝复制非普通文件：" + display_path(from)));
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
        if (error) return fail(copy_failure(texts, from, to, os_error_text(error)));
    }
    return {};
}

std::optional<fs::path> find_builtin_preset_source(const fs::path& resource_dir, std::string_view group,
                                                   std::string_view folder) {
    return find_shipped_resource(resource_dir, {fs::path(group) / folder}, is_dir_at);
}

// Three outcomes have to be told apart: an empty optional is a success meaning nothing is shipped,
// a path is a usable folder, and a failure means the copy broke off.
Result<std::optional<fs::path>> builtin_preset_copy(const fs::path& resource_dir, const BuiltinPreset& preset) {
    const auto source = find_builtin_preset_source(resource_dir, preset.group, preset.folder);
    if (!source) return std::nullopt;
    std::error_code error;
    // An existing folder is accepted without looking inside, so a copy cut short earlier is not
    // completed here; the damage shows when the package is read. A fresh copy is made once the
    // folder is gone, which is what remove_unreadable_builtin_copy brings about.
    if (!fs::is_directory(preset.copy_dir, error)) TRY(copy_preset_tree(*source, preset.copy_dir, preset.copy_texts));
    return preset.copy_dir;
}

void skip_unreadable_builtin(const BuiltinPreset& preset, const std::string& reason, LibraryProblems& problems) {
    const std::string copy = display_path(preset.copy_dir);
    problems.skip({.package_id = std::string(preset.package_id),
                   .name = std::string(preset.name),
                   .preset_path = copy,
                   .reason = reason},
                  unreadable_package_warning(std::string(preset.what) + "“" + std::string(preset.name) + "”", copy,
                                             reason, preset.remedy));
}

Status remove_tree(const fs::path& dir, std::string_view failure) {
    std::error_code error;
    // A folder that does not exist is no error for remove_all, so removing twice succeeds. Links
    // inside the tree are removed themselves, not what they point to.
    fs::remove_all(dir, error);
    if (error) return fail(std::string(failure) + os_error_text(error));
    return {};
}

std::uint64_t unix_seconds_now() { return unix_time_now().seconds; }

StoreDocument read_store_document(const fs::path& path) {
    std::error_code error;
    // The link itself is examined, so a link whose target is gone counts as present and goes on to
    // the read instead of passing for a missing store.
    const auto status = fs::symlink_status(path, error);
    if (error || status.type() == fs::file_type::not_found) return {};
    auto text = read_file(path);
    if (!text) return {StoreDocument::State::unreadable, {}};
    auto value = json::parse(*text);
    // A member named twice makes the file unreadable: the tree would keep
    // one of the two silently, and the next save would drop the other.
    if (!value || json::has_duplicate_keys(*text)) return {StoreDocument::State::unreadable, {}};
    return {StoreDocument::State::parsed, std::move(*value)};
}

Status set_aside_unreadable_store(const fs::path& path, std::string_view label) {
    auto moved = set_aside_broken(path);
    // This failure has to reach the caller: load_store passes it on instead of returning an empty
    // store, which a later save would write over the damaged file.
    if (!moved) return fail(std::string(label) + "无法读取，且无法移到一旁：" + moved.error());
    tell_store_notice(path, std::string(label) + "无法读取，已另存为 " + display_path(*moved) +
                                "，原有内容未被覆盖；其中的条目暂不显示，可从该文件找回。");
    return {};
}

std::string unreadable_package_warning(std::string_view what, std::string_view path, std::string_view reason,
                                       std::string_view remedy) {
    constexpr std::string_view kFullStop = "。";
    // The closing "）。" brings its own full stop, so one at the end of the reason is cut: "X。"
    // gives "（X）。" and not "（X。）。". The mark takes several bytes in UTF-8, hence the removal by
    // size and not by one character.
    if (reason.ends_with(kFullStop)) reason.remove_suffix(kFullStop.size());
    std::string text(what);
    text += "无法读取，已跳过：";
    text += path;
    text += "（";
    text += reason;
    text += "）。";
    text += remedy;
    return text;
}

void LibraryProblems::skip(UnreadablePackage package, std::string warning) {
    // Printed before the move on the next line, which leaves `warning` without a dependable value.
    std::cerr << warning << "\n";
    warnings.push_back(std::move(warning));
    unreadable.push_back(std::move(package));
}

void add_library_problems(json::Object& reply, const fs::path& index_path, const LibraryProblems& problems,
                          bool take_notices) {
    json::Array warnings;
    // With `take_notices` false the queued notices are left alone for a later reply. They are
    // looked up by path, so `index_path` has to be the path the store was loaded from.
    if (take_notices) {
        for (auto& notice : take_store_notices(index_path)) warnings.emplace_back(std::move(notice));
    }
    for (const auto& warning : problems.warnings) warnings.emplace_back(warning);
    json::Array unreadable;
    for (const auto& p : problems.unreadable) {
        json::Object o;
        o["package_id"] = p.package_id;
        o["name"] = p.name;
        o["preset_path"] = p.preset_path;
        o["reason"] = p.reason;
        unreadable.push_back(std::move(o));
    }
    // Both arrays are set even when empty, so a reader of the reply can rely on the keys, and
    // earlier values under them are replaced.
    reply["warnings"] = std::move(warnings);
    reply["unreadable_packages"] = std::move(unreadable);
}

Status write_store_document(const fs::path& path, std::string_view text) {
    remove_leftover_siblings(path);
    return write_file_atomic(path, text);
}

// The caller keeps the returned lock alive until its save is done; dropping it after the load
// would let another change slip in between.
Result<StoreLock> lock_library(const LibraryStore& store) {
    auto lock = StoreLock::acquire(store.index_path);
    if (!lock) return fail(std::string(store.lock_failure) + lock.error());
    return std::move(*lock);
}

Status write_library_index(const LibraryStore& store, const json::Object& document) {
    std::string text = json::write_pretty_ordered(document);
    text += '\n';
    auto written = write_store_document(store.index_path, text);
    if (!written) return fail(std::string(store.write_failure) + written.error());
    return {};
}

Status record_library_index(const LibraryStore& store) {
    // The cause is passed on as it is, without a prefix from the store's texts as in the lock and
    // write steps.
    return agent_context::record_agent_context_path(store.agent_context_key, store.index_path);
}

json::Object library_reply(const LibraryStore& store) {
    json::Object o;
    o["ok"] = true;
    o["index_file"] = display_path(store.index_path);
    o["library_dir"] = display_path(store.library_dir);
    return o;
}

}  // namespace tarvo::bgm_packaging

namespace tarvo::bgm_packaging {

namespace {
// list() and object() return references, so their empty results need objects that outlive the
// call. These two are shared and constant for that reason.
const json::Array kNoElements;
const json::Object kNoMembers;
}  // namespace

// Keeps a pointer into `value`, which must outlive the reader. For a value that is not an object
// the pointer is null and ok() is false from the start, and every getter then gives its default.
StoreFields::StoreFields(const json::Value& value) : object_(value.if_object()), ok_(object_ != nullptr) {}

const json::Value* StoreFields::member(std::string_view key) {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    // Null here means absent. A member holding JSON null is present, so the getters treat it as a
    // wrong kind and not as missing.
    return it == object_->end() ? nullptr : &it->value();
}

std::string StoreFields::text(std::string_view key, std::string fallback) {
    const json::Value* v = member(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) {
        // The flag is never set back to true, so a decoder can read all its members and test ok()
        // once at the end.
        ok_ = false;
        return fallback;
    }
    return std::string(v->get_string());
}

std::uint64_t StoreFields::count(std::string_view key, std::uint64_t fallback) {
    const json::Value* v = member(key);
    if (v == nullptr) return fallback;
    if (v->is_uint64()) return v->get_uint64();
    // Either integer form is accepted as long as it is not negative: a signed 5 gives 5, while -1
    // or 2.5 gives the fallback and clears ok_.
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    ok_ = false;
    return fallback;
}

bool StoreFields::flag(std::string_view key, bool fallback) {
    const json::Value* v = member(key);
    if (v == nullptr) return fallback;
    if (!v->is_bool()) {
        ok_ = false;
        return fallback;
    }
    return v->get_bool();
}

double StoreFields::number(std::string_view key, double fallback) {
    const json::Value* v = member(key);
    if (v == nullptr) return fallback;
    if (v->is_double()) return v->get_double();
    // A whole number such as 3 is as good as 3.0 here. Magnitudes above 2^53 may be rounded by the
    // conversion.
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    ok_ = false;
    return fallback;
}

const json::Array& StoreFields::list(std::string_view key) {
    const json::Value* v = member(key);
    if (v == nullptr) return kNoElements;
    if (!v->is_array()) {
        ok_ = false;
        return kNoElements;
    }
    // Refers into the document being read, not to a copy, so it must not be used after that
    // document is gone.
    return v->get_array();
}

const json::Object& StoreFields::object(std::string_view key) {
    const json::Value* v = member(key);
    if (v == nullptr) return kNoMembers;
    if (!v->is_object()) {
        ok_ = false;
        return kNoMembers;
    }
    return v->get_object();
}

}  // namespace tarvo::bgm_packaging
