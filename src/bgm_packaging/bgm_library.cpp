/*
 * Keeps the index of the user's audio files and of the music packages read from presets, and
 * answers the commands that list and change it. A command takes the library lock, loads the index,
 * changes it in memory, writes it back and builds its reply from that same object, so the order
 * lock, load, save must hold. Audio files are copied into "files" and known by their SHA-256,
 * while packages hold only references found by walking a draft's JSON. The readers and the JSON
 * writers use the same member names and have to change together. Listing also refreshes the
 * built-in package and repairs stored names, and falls back to a read-only view when that fails.
 */
#include "bgm_packaging/bgm_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "bgm_packaging/library_paths.h"
#include "bgm_packaging/resource_library.h"

namespace tarvo::bgm_packaging {

namespace fs = std::filesystem;

namespace {

// Used where a file name is blank or cannot be given as valid text, so a stored song still has a
// name to show.
constexpr const char* kFallbackFileName = "背景音乐.mp3";

// Importing, renaming and deleting build their paths from this one folder, which keeps them in
// agreement on where a song lies.
fs::path files_dir() { return bgm_library_dir() / "files"; }

// What the shared store helpers need to know about this library. Locking, writing, recording and
// replying go through the same value, so they cannot disagree on the index path.
LibraryStore bgm_store() {
    return {.index_path = bgm_library_index_path(),
            .library_dir = bgm_library_dir(),
            .lock_failure = "锁定 BGM 索引失败：",
            .write_failure = "写入 BGM 索引失败：",
            .agent_context_key = "user_bgm_index_file"};
}

// The result has to stay in a local variable until the command returns: a load, change and save
// under separate locks could overwrite another command's change.
Result<StoreLock> lock_bgm_library() { return lock_library(bgm_store()); }

// Stem and extension by the last dot; a dot at the start begins no extension.
std::pair<std::string, std::string> split_extension(std::string_view base) {
    // "a.b.mp3" gives "a.b" and "mp3", ".mp3" gives ".mp3" and no extension, and "song." gives
    // "song" and an empty extension.
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(base), {}};
    return {std::string(base.substr(0, dot)), std::string(base.substr(dot + 1))};
}

// Reads all the members first and asks ok() once at the end, so a record is either taken whole or
// refused.
std::optional<BgmLibraryItem> read_item(const json::Value& value) {
    StoreFields f(value);
    BgmLibraryItem item;
    item.bgm_id = f.text("bgm_id");
    item.name = f.text("name");
    item.file_name = f.text("file_name");
    item.file_path = f.text("file_path");
    item.size_bytes = f.count("size_bytes");
    item.sha256 = f.text("sha256");
    item.enabled = f.flag("enabled", true);
    item.imported_at = f.count("imported_at");
    if (!f.ok()) return std::nullopt;
    return item;
}

std::optional<JianyingBgmResource> read_resource(const json::Value& value) {
    StoreFields f(value);
    JianyingBgmResource r;
    r.bgm_ref = f.text("bgm_ref");
    r.name = f.text("name");
    r.material_id = f.text("material_id");
    r.resource_id = f.text("resource_id");
    r.music_id = f.text("music_id");
    r.duration_ms = f.count("duration_ms");
    r.nested_depth = f.count("nested_depth");
    if (!f.ok()) return std::nullopt;
    return r;
}

std::optional<JianyingBgmPackage> read_package(const json::Value& value) {
    StoreFields f(value);
    JianyingBgmPackage p;
    p.package_id = f.text("package_id");
    p.name = f.text("name");
    // A record without a source counts as the user's, which also means that
    // delete_bgm_resource_package may remove it.
    p.source_type = f.text("source_type", "user");
    p.enabled = f.flag("enabled", true);
    p.preset_path = f.text("preset_path");
    p.imported_at = f.count("imported_at");
    for (const auto& element : f.list("resources")) {
        auto resource = read_resource(element);
        // One refused resource refuses its package, and that in turn the whole index. Dropping
        // only the bad entry would make the next save erase it without a word.
        if (!resource) return std::nullopt;
        p.resources.push_back(std::move(*resource));
    }
    if (!f.ok()) return std::nullopt;
    return p;
}

std::optional<BgmLibraryIndex> read_index(const json::Value& value) {
    StoreFields f(value);
    BgmLibraryIndex index;
    // These defaults serve an index that lacks the members. The version read here is not compared
    // with anything, and a save stamps its own.
    index.schema_version = f.count("schema_version", 3);
    index.updated_at = f.count("updated_at", 0);
    for (const auto& element : f.list("items")) {
        auto item = read_item(element);
        if (!item) return std::nullopt;
        index.items.push_back(std::move(*item));
    }
    for (const auto& element : f.list("resource_packages")) {
        auto package = read_package(element);
        if (!package) return std::nullopt;
        index.resource_packages.push_back(std::move(*package));
    }
    if (!f.ok()) return std::nullopt;
    return index;
}

// The same object goes into the stored index and into replies, so a member added here appears in
// both. read_item must learn it too, or the next load and save would lose it.
json::Object item_json(const BgmLibraryItem& item) {
    json::Object o;
    o["bgm_id"] = item.bgm_id;
    o["name"] = item.name;
    o["file_name"] = item.file_name;
    o["file_path"] = item.file_path;
    o["size_bytes"] = item.size_bytes;
    o["sha256"] = item.sha256;
    o["enabled"] = item.enabled;
    o["imported_at"] = item.imported_at;
    return o;
}

json::Object resource_json(const JianyingBgmResource& r) {
    json::Object o;
    o["bgm_ref"] = r.bgm_ref;
    o["name"] = r.name;
    o["material_id"] = r.material_id;
    o["resource_id"] = r.resource_id;
    o["music_id"] = r.music_id;
    o["duration_ms"] = r.duration_ms;
    o["nested_depth"] = r.nested_depth;
    return o;
}

// Writes the resources in the order they hold in memory, which is the order collect_draft_music
// found them in; read_package appends them in that order again.
json::Object package_json(const JianyingBgmPackage& p) {
    json::Object o;
    o["package_id"] = p.package_id;
    o["name"] = p.name;
    o["source_type"] = p.source_type;
    o["enabled"] = p.enabled;
    o["preset_path"] = p.preset_path;
    o["imported_at"] = p.imported_at;
    json::Array resources;
    for (const auto& r : p.resources) resources.push_back(resource_json(r));
    o["resources"] = std::move(resources);
    return o;
}

// Shared by the index and the reply, so the page sees the records just as they are stored.
json::Array items_json(const BgmLibraryIndex& index) {
    json::Array out;
    for (const auto& item : index.items) out.push_back(item_json(item));
    return out;
}

json::Array packages_json(const BgmLibraryIndex& index) {
    json::Array out;
    for (const auto& p : index.resource_packages) out.push_back(package_json(p));
    return out;
}

// The file stem of a path text written on any system ("C:/x/Rain.mp3",
// "C:\x\Rain.mp3", "/x/Rain.mp3").
std::string path_text_stem(std::string_view path) {
    // Both separators are looked for by hand, because std::filesystem on a POSIX system takes a
    // backslash for an ordinary character and would give "C:\x\Rain" as the stem.
    const auto slash = path.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return split_extension(base).first;
}

// The kinds of audio material the editor saves for music: "music" for its
// library's songs, "extract_music" for a local file or one taken from a
// video, "bgm" in older drafts. Sound effects, recordings and read-out text
// are not music.
bool is_music_type(std::string_view type) {
    // Surrounding blanks and ASCII case do not matter, so " Music " counts as music.
    const std::string_view trimmed = trim_unicode(type);
    return ascii_iequals(trimmed, "music") || ascii_iequals(trimmed, "extract_music") || ascii_iequals(trimmed, "bgm");
}

// A clip the editor voiced from a text (its text-to-speech narration) keeps
// the text it reads and the voice it was read in, whatever type it was saved
// with: a narration is never music.
bool is_narration(const json::Object& audio) {
    if (ascii_iequals(trim_unicode(json::string_member_or_empty(audio, "type")), "text_to_audio")) return true;
    // One filled member is enough. A member that is missing or blank says nothing, since drafts
    // may carry these keys empty on ordinary audio.
    for (const std::string_view key : {"text_id", "tone_type", "tone_speaker", "tone_effect_id"}) {
        if (!is_blank(json::string_member_or_empty(audio, key))) return true;
    }
    return false;
}

// Both tests are needed: an entry of type "music" with a filled "tone_type" passes the first and
// is still kept out by the second.
bool is_music_audio(const json::Object& audio) {
    return is_music_type(json::string_member_or_empty(audio, "type")) && !is_narration(audio);
}

// Visits the audio materials of a draft and of its nested drafts, each with
// its place (from 1) in its own draft's list and its nesting depth; entries
// that are not objects are counted in the place but not visited.
template <class Visit>
void for_each_draft_audio(const json::Value& draft, std::uint64_t depth, Visit&& visit) {
    // A draft without the expected shape ends the walk quietly at that level. The callers then see
    // no audio there, not an error.
    const json::Object* root = draft.if_object();
    if (root == nullptr) return;
    auto materials_it = root->find("materials");
    if (materials_it == root->end() || !materials_it->value().is_object()) return;
    const json::Object& materials = materials_it->value().get_object();
    if (auto audios = materials.find("audios"); audios != materials.end() && audios->value().is_array()) {
        std::size_t n = 0;
        for (const auto& element : audios->value().get_array()) {
            // Counted before the type check, so in a list of null and one object the object is
            // visited with place 2.
            ++n;
            if (const json::Object* audio = element.if_object()) visit(*audio, n, depth);
        }
    }
    if (auto drafts = materials.find("drafts"); drafts != materials.end() && drafts->value().is_array()) {
        for (const auto& element : drafts->value().get_array()) {
            const json::Object* entry = element.if_object();
            if (entry == nullptr) continue;
            // A draft's own audio comes before that of its nested drafts. The visitor is passed on
            // as an lvalue, so one callable with one state serves every level, and the place count
            // starts again for each list.
            if (auto nested = entry->find("draft"); nested != entry->end()) for_each_draft_audio(nested->value(), depth + 1, visit);
        }
    }
}

// What the audio materials of a draft and its nested drafts are, to say why
// a preset gave no music.
struct AudioCensus {
    // Counts every audio object of the draft and of its nested drafts, music or not.
    std::size_t audios = 0;
    std::size_t music = 0;
    // Each type once, in the order first met, so ten sound effects of one type are named a single
    // time in the message.
    std::vector<std::string> other_types;
};

void count_audio(const json::Value& draft, AudioCensus& census) {
    for_each_draft_audio(draft, 0, [&](const json::Object& audio, std::size_t, std::uint64_t) {
        ++census.audios;
        // A narration is listed under its own word instead of its saved type, which may be "music"
        // and would make the message contradict itself.
        const std::string type = is_narration(audio) ? "朗读" : trim_unicode_copy(json::string_member_or_empty(audio, "type"));
        if (is_music_audio(audio)) {
            ++census.music;
        } else if (std::find(census.other_types.begin(), census.other_types.end(), type) == census.other_types.end()) {
            census.other_types.push_back(type);
        }
    });
}

// Meant for a draft from which collect_draft_music took nothing. That is why music counted here
// can only be music without either id, the last of the three answers.
std::string no_music_reason(const json::Value& draft) {
    AudioCensus census;
    count_audio(draft, census);
    if (census.audios == 0) return "预设中没有音频素材，没有可加入的音乐。";
    if (census.music == 0) {
        std::string types;
        for (const auto& type : census.other_types) {
            if (!types.empty()) types += "、";
            // An empty type gets a word of its own, or the list would show a gap between two
            // separators.
            types += type.empty() ? "无类型" : type;
        }
        return "预设中的音频素材都不是音乐（类型：" + types + "），音效、录音和朗读不能作为背景音乐。";
    }
    // A song the user put into the preset from a file is no song of the
    // editor's library: it has no id there, and the local dialog takes it.
    return "预设中的音乐不是剪映曲库里的歌曲（没有 resource_id 或 music_id），不能作为剪映 BGM 资源加入；"
           "本机的音乐文件可以用“添加本地 MP3”加入。";
}

// Sets the index aside when it cannot be read, then gives the empty index.
Result<BgmLibraryIndex> load_index_unlocked() {
    // Takes no lock itself, so a command that means to save must already hold the library lock
    // when it calls this.
    return load_store<BgmLibraryIndex>(bgm_library_index_path(), "BGM 索引", read_index);
}

// The id comes from the folder's path, not its content: importing the same folder again gives the
// same id, and upsert_bgm_package replaces the old package. A moved folder counts as a new one.
// The built-in id is fixed, so it does not depend on where the library lies.
std::string bgm_package_id(const fs::path& preset_dir, std::string_view source_type) {
    if (source_type == "builtin") return kBuiltinBgmPackageId;
    return "bgm:user:" + sha256_hex(display_path(preset_dir)).substr(0, 24);
}

// The SHA-256 of a file read in 64 KiB pieces.
Result<std::string> file_digest(int fd) {
    Sha256 digest;
    TRY(digest.update_from_fd(fd));
    return digest.hex_digest();
}

// Copies what the descriptor holds, from its start, into a new file; a copy
// that fails part-way is removed.
Status copy_open_file(int fd, std::uint64_t size, const fs::path& target) {
    // Creation fails if something already stands at the target, so a copy never overwrites a
    // stored song. It also means that the cleanup below removes only a file made here.
    auto out = TRY(create_file_exclusive(target, 0644));
    // The import hashes through the same descriptor first, which leaves the offset past the start.
    // Without the seek the copy would begin where the hashing stopped.
    Status copied = ::lseek(fd, 0, SEEK_SET) < 0 ? Status(fail(last_os_error_text())) : copy_fd_contents(fd, out.get(), size);
    // Some file systems report a failed write only on close, so the copy counts as done only once
    // close has succeeded.
    if (copied && out.close() != 0) copied = fail(last_os_error_text());
    if (!copied) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return copied;
}

// Judges by the extension alone, in any ASCII case: "Rain.MP3" is accepted, while a file named
// just ".mp3" has no extension and is refused. The content is not looked at.
bool is_accepted_audio(const fs::path& path) {
    const auto [stem, extension] = split_extension(path.filename().string());
    for (const char* accepted : {"mp3", "wav", "m4a", "aac"}) {
        if (ascii_iequals(extension, accepted)) return true;
    }
    return false;
}

}  // namespace

fs::path bgm_library_index_path() { return bgm_library_dir() / "bgm-library.json"; }

Status ensure_bgm_library_dirs() {
    std::error_code error;
    // Folders that already exist are no error, so every command can call this before it writes.
    fs::create_directories(files_dir(), error);
    if (error) return fail("创建 BGM 资源目录失败：" + os_error_text(error));
    fs::create_directories(bgm_library_dir() / "packages", error);
    if (error) return fail("创建 BGM 预设目录失败：" + os_error_text(error));
    return {};
}

void recover_bgm_library_leftovers() { remove_leftover_siblings(bgm_library_index_path()); }

Result<BgmLibraryIndex> load_bgm_library_index() { return load_index_unlocked(); }

// The stored form: the two lists that replies also hold, plus the version and time. read_index has
// to accept what is built here.
json::Object bgm_library_index_json(const BgmLibraryIndex& index) {
    json::Object o;
    o["schema_version"] = index.schema_version;
    o["updated_at"] = index.updated_at;
    o["items"] = items_json(index);
    o["resource_packages"] = packages_json(index);
    return o;
}

namespace {

// The index alone; a listing writes it so, leaving agent-context.json as it is.
Status write_bgm_library_index(BgmLibraryIndex& index) {
    TRY(ensure_bgm_library_dirs());
    // Stamped at every write, whatever version the loaded index carried. The caller's object is
    // changed too, so a reply built afterwards matches the file.
    index.schema_version = 3;
    index.updated_at = unix_seconds_now();
    // Songs of one import share one time, and the stable sort keeps them in the order they were
    // given. A plain sort could shuffle them between saves.
    std::stable_sort(index.items.begin(), index.items.end(),
                     [](const auto& a, const auto& b) { return a.imported_at > b.imported_at; });
    return write_library_index(bgm_store(), bgm_library_index_json(index));
}

}  // namespace

Status save_bgm_library_index(BgmLibraryIndex& index) {
    // The index is written first, and a failure returns here, so agent-context.json is not updated
    // for an index that was not stored.
    TRY(write_bgm_library_index(index));
    return record_library_index(bgm_store());
}

void upsert_bgm_package(BgmLibraryIndex& index, JianyingBgmPackage package) {
    auto& packages = index.resource_packages;
    // Holds `package` by reference, so every use of it must come before the package is moved into
    // the list; a moved-from id would match nothing reliably.
    auto same = [&](const JianyingBgmPackage& p) { return p.package_id == package.package_id; };
    // The switch has to be copied before the old package is erased. Without this, each listing,
    // which reads the built-in package anew, would turn a disabled one on again. If several share
    // the id, the first one's switch counts.
    if (auto it = std::find_if(packages.begin(), packages.end(), same); it != packages.end()) {
        package.enabled = it->enabled;
    }
    std::erase_if(packages, same);
    packages.push_back(std::move(package));
}

fs::path unique_bgm_file_path(std::string_view name) {
    // Only the last component is kept, so "../x/Rain.mp3" becomes "Rain.mp3" and the folders in a
    // given name have no effect.
    std::string base = fs::path(std::string(name)).filename().string();
    if (base.empty() || !is_valid_utf8(base) || is_blank(base)) base = kFallbackFileName;
    auto [stem, extension] = split_extension(base);
    if (stem.empty()) stem = "背景音乐";
    if (extension.empty()) extension = "mp3";
    const fs::path folder = files_dir();
    auto taken = [](const fs::path& p) {
        return exists_no_follow(p);
    };
    fs::path candidate = folder / base;
    // A free name is used unchanged. If "Rain.mp3" is taken, "Rain (2).mp3" is tried, then "Rain
    // (3).mp3". Nothing is reserved: the caller creates or renames the file while it still holds
    // the library lock.
    for (std::uint64_t n = 2; taken(candidate); ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")." + extension);
    }
    return candidate;
}

// Call it after saving: it shows the order of `index` as it stands, and the save is what sorts the
// songs.
json::Object bgm_library_reply(const BgmLibraryIndex& index) {
    json::Object o = library_reply(bgm_store());
    o["items"] = items_json(index);
    o["resource_packages"] = packages_json(index);
    return o;
}

void collect_draft_music(const json::Value& draft, std::string_view package_id, std::uint64_t depth,
                         std::vector<JianyingBgmResource>& out) {
    for_each_draft_audio(draft, depth, [&](const json::Object& audio, std::size_t n, std::uint64_t at_depth) {
        if (!is_music_audio(audio)) return;
        JianyingBgmResource r;
        r.resource_id = trim_unicode_copy(json::string_member_or_empty(audio, "resource_id"));
        r.music_id = trim_unicode_copy(json::string_member_or_empty(audio, "music_id"));
        // Either id is enough. With neither, the reference below would have nothing to name the
        // song by, so the entry is left out.
        if (r.resource_id.empty() && r.music_id.empty()) return;
        r.material_id = json::string_member_or_empty(audio, "id");
        const std::string name = trim_unicode_copy(json::string_member_or_empty(audio, "name"));
        const std::string stem = path_text_stem(json::string_member_or_empty(audio, "path"));
        // The saved name comes first, then the stem of the audio's path. The last resort is the
        // place in the draft's list, which also counts entries that are not music: a first song in
        // third place is called "剪映音乐 3".
        if (!name.empty()) {
            r.name = name;
        } else if (!is_blank(stem)) {
            r.name = stem;
        } else {
            r.name = "剪映音乐 " + std::to_string(n);
        }
        // The music id is preferred and the resource id used only without it. Package
        // "bgm:user:ab" with music id "77" gives "bgm:user:ab:music:77", so references from
        // different packages stay apart.
        r.bgm_ref = std::string(package_id) + ":music:" + (r.music_id.empty() ? r.resource_id : r.music_id);
        r.duration_ms = material_duration_ms(audio);
        r.nested_depth = at_depth;
        out.push_back(std::move(r));
    });
}

Result<JianyingBgmPackage> build_bgm_package(const fs::path& preset_dir, std::string_view source_type,
                                             std::string_view name) {
    const json::Value draft = TRY(read_preset_draft(preset_dir, "读取 BGM 预设失败：", "解析 BGM 预设失败："));
    JianyingBgmPackage package;
    package.package_id = bgm_package_id(preset_dir, source_type);
    // Needs the package id set above, because each song's reference starts with it. Depth 0 is the
    // preset's own draft, and each nested draft adds one.
    collect_draft_music(draft, package.package_id, 0, package.resources);
    // A package without songs is never returned, and the reason is worked out from the same draft
    // without reading the file again.
    if (package.resources.empty()) return fail(no_music_reason(draft));
    package.name = std::string(name);
    package.source_type = std::string(source_type);
    package.enabled = true;
    package.preset_path = display_path(preset_dir);
    package.imported_at = unix_seconds_now();
    return package;
}

namespace {

// One finished rename. Both paths are kept because the item itself holds only the new one
// afterwards.
struct Renamed {
    fs::path from;
    fs::path to;
};

// Stored copies still named by their digest get the readable name of the file
// they came from; a failed rename keeps the old name. Gives what was renamed,
// to be put back when the index naming the new files cannot be written.
std::vector<Renamed> repair_stored_names(BgmLibraryIndex& index) {
    std::vector<Renamed> renamed;
    for (auto& item : index.items) {
        // The test for an empty digest matters: every string starts with the empty string, so
        // without it each song lacking a digest would be renamed at every listing.
        if (!is_regular_file_at(item.file_path) || item.sha256.empty() || !item.file_name.starts_with(item.sha256)) {
            continue;
        }
        auto [path_stem, extension] = split_extension(fs::path(item.file_path).filename().string());
        if (extension.empty() || !is_valid_utf8(extension)) extension = "mp3";
        // The stem comes from the shown name, but the extension from the stored file: a song shown
        // as "Rain.wav" and stored as the digest plus ".mp3" becomes "Rain.mp3".
        auto [stem, name_extension] = split_extension(item.name);
        if (stem.empty() || !is_valid_utf8(stem)) stem = "背景音乐";
        const fs::path target = unique_bgm_file_path(stem + "." + extension);
        std::error_code error;
        fs::rename(item.file_path, target, error);
        if (error) continue;
        // Must come before file_path is overwritten below, or the old path needed to undo the
        // rename would be gone.
        renamed.push_back({fs::path(item.file_path), target});
        // The record follows the file at once. file_name matters most here, as delete_user_bgm
        // finds the file by it.
        item.file_name = file_name_text(target).value_or(kFallbackFileName);
        item.name = item.file_name;
        item.file_path = display_path(target);
    }
    return renamed;
}

fs::path builtin_copy_dir() { return bgm_library_dir() / "packages" / kBuiltinBgmFolder; }

// Serves two callers: the listing reads the package through it, and the delete command uses its
// success as the test of whether the copy is still readable.
Result<JianyingBgmPackage> read_builtin_copy(const fs::path& copy) {
    return build_bgm_package(copy, "builtin", kBuiltinBgmName);
}

void install_builtin_bgm_package(BgmLibraryIndex& index, const fs::path& resource_dir, LibraryProblems& problems) {
    const BuiltinPreset preset{.group = "bgm-presets",
                               .folder = kBuiltinBgmFolder,
                               .copy_dir = builtin_copy_dir(),
                               .copy_texts = {.create_dir = "创建 BGM 预设目录失败：",
                                              .list_dir = "读取内置 BGM 预设失败：",
                                              .read_entry = "读取内置 BGM 预设文件失败：",
                                              .copy_file = "安装内置 BGM 预设失败："},
                               .package_id = kBuiltinBgmPackageId,
                               .name = kBuiltinBgmName,
                               .what = "内置音乐",
                               .remedy = "删除后，下次打开音乐库时会从安装包重新复制。"};
    // When no package comes back, the index keeps whatever built-in entry it had, and what went
    // wrong is left in `problems` for the reply.
    if (auto package = read_builtin_package<JianyingBgmPackage>(resource_dir, preset, problems, read_builtin_copy)) {
        upsert_bgm_package(index, std::move(*package));
    }
}

// The common end of the commands that change something: a failed save gives its error and no
// reply, so a listing is returned only for what has been stored.
Result<json::Object> save_and_reply(BgmLibraryIndex& index, const LibraryProblems& problems = {}) {
    TRY(save_bgm_library_index(index));
    json::Object reply = bgm_library_reply(index);
    add_library_problems(reply, bgm_library_index_path(), problems, true);
    return reply;
}

// Changes the index in memory only. Whether the songs also vanish from the file depends on the
// caller writing it afterwards.
void drop_items_without_file(BgmLibraryIndex& index) {
    std::erase_if(index.items, [](const BgmLibraryItem& item) { return !is_regular_file_at(item.file_path); });
}

Result<json::Object> update_and_list(const fs::path& resource_dir, bool take_notices) {
    // Held until the function returns, so undoing the renames after a failed write is covered as
    // well.
    const auto lock = TRY(lock_bgm_library());
    TRY(ensure_bgm_library_dirs());
    auto index = TRY(load_index_unlocked());
    LibraryProblems problems;
    install_builtin_bgm_package(index, resource_dir, problems);
    // Comes after loading and before the write, so the new names reach the index in the same save.
    // The list of renames is kept until that write has succeeded.
    const std::vector<Renamed> renamed = repair_stored_names(index);
    drop_items_without_file(index);
    if (auto written = write_bgm_library_index(index); !written) {
        // The stored index still names the old files: without them the
        // next listing would drop those songs for good.
        std::error_code ignored;
        for (const auto& file : renamed) fs::rename(file.to, file.from, ignored);
        return fail(written.error());
    }
    json::Object reply = bgm_library_reply(index);
    add_library_problems(reply, bgm_library_index_path(), problems, take_notices);
    return reply;
}

}  // namespace

Result<json::Object> list_user_bgm_library(const fs::path& resource_dir, bool take_notices) {
    auto updated = update_and_list(resource_dir, take_notices);
    if (updated) return updated;
    // A full or read-only data root: the list shows what the stored index
    // holds, changes nothing, and says that it could not be brought up to
    // date. An index that cannot be read is left to the error.
    const StoreDocument document = read_store_document(bgm_library_index_path());
    // Stays empty for a document that is neither missing nor a valid index. A missing one counts
    // as an empty library, as in a normal load.
    std::optional<BgmLibraryIndex> index;
    if (document.state == StoreDocument::State::missing) index.emplace();
    if (document.state == StoreDocument::State::parsed) index = read_index(document.value);
    // Gives back the first error, the one from the update, not one about this second reading.
    if (!index) return updated;
    // Hides songs without a file from this reply only. The index on disk still names them, because
    // nothing is written on this path.
    drop_items_without_file(*index);
    json::Object reply = bgm_library_reply(*index);
    add_library_problems(reply, bgm_library_index_path(), {}, take_notices);
    // Comes after add_library_problems, which puts the "warnings" array into the reply; as_array
    // needs it to be there.
    reply["warnings"].as_array().emplace_back("音乐库索引未能更新，列表按磁盘上已有的内容显示：" + updated.error());
    return reply;
}

Result<json::Object> import_user_bgm_files(const std::vector<std::string>& paths) {
    const auto lock = TRY(lock_bgm_library());
    TRY(ensure_bgm_library_dirs());
    auto index = TRY(load_index_unlocked());
    // Taken once for the whole call, so all the songs of one import carry the same time and stay
    // together in the list.
    const std::uint64_t now = unix_seconds_now();
    // Every path passed over is named, so an import of nothing never reads
    // as one that worked.
    LibraryProblems problems;
    const auto skip = [&](const fs::path& source, std::string_view why) {
        problems.warnings.push_back("未导入：" + display_path(source) + "（" + std::string(why) + "）");
    };
    constexpr std::string_view kNotAFile = "不是普通文件";
    for (const auto& given : paths) {
        const fs::path source(trim_unicode_copy(given));
        if (!is_regular_file_at(source)) {
            // Tells a path that leads nowhere from one that leads to a folder or a device, so the
            // user knows which mistake was made.
            skip(source, exists_at(source) ? kNotAFile : "文件不存在");
            continue;
        }
        if (!is_accepted_audio(source)) {
            skip(source, "不支持的音频格式");
            continue;
        }
        // Opened without blocking: a FIFO swapped in after the check fails
        // here instead of holding the library.
        auto opened = open_regular_file(source, {.follow_last_link = true});
        if (!opened && opened.error().kind == OpenRefusalKind::not_regular) {
            skip(source, kNotAFile);
            continue;
        }
        if (!opened) return fail("读取 BGM 文件失败：" + display_path(source) + "，" + opened.error().text);
        // Hashing and copying both use this descriptor, so they work on the same opened file even
        // if another one takes over the path meanwhile.
        const UniqueFd fd = std::move(opened->fd);
        const struct stat st = opened->st;
        auto digest = file_digest(fd.get());
        if (!digest) return fail("计算 BGM 哈希失败：" + digest.error());
        // Compared by content, not by name: the same song under another name is not stored twice.
        // Songs added earlier in this loop are already in the index, so a file given twice is
        // caught too.
        const bool known = std::any_of(index.items.begin(), index.items.end(),
                                       [&](const BgmLibraryItem& item) { return item.sha256 == *digest; });
        if (known) continue;
        const std::string name = file_name_text(source).value_or(kFallbackFileName);
        const fs::path target = unique_bgm_file_path(name);
        std::error_code error;
        if (auto copied = copy_open_file(fd.get(), static_cast<std::uint64_t>(st.st_size), target); !copied) {
            return fail("复制 BGM 文件失败：" + display_path(source) + " -> " + display_path(target) + "，" +
                        copied.error());
        }
        BgmLibraryItem item;
        // The first 24 hex digits of the digest, so the same content gets the same id if it is
        // deleted and imported again.
        item.bgm_id = "bgm_" + digest->substr(0, 24);
        // The shown name and the stored name may differ: a second, different "Rain.mp3" is still
        // shown as that but stored as "Rain (2).mp3".
        item.name = name;
        item.file_name = file_name_text(target).value_or(kFallbackFileName);
        item.file_path = display_path(target);
        const auto size = fs::file_size(target, error);
        // The size is only information in the record, so failing to read it gives 0 and does not
        // undo a finished copy.
        item.size_bytes = error ? 0 : size;
        item.sha256 = *digest;
        item.enabled = true;
        item.imported_at = now;
        index.items.push_back(std::move(item));
    }
    return save_and_reply(index, problems);
}

Result<json::Object> delete_user_bgm(std::string_view bgm_id) {
    const auto lock = TRY(lock_bgm_library());
    TRY(ensure_bgm_library_dirs());
    auto index = TRY(load_index_unlocked());
    auto it = std::find_if(index.items.begin(), index.items.end(),
                           [&](const BgmLibraryItem& item) { return item.bgm_id == bgm_id; });
    // A song that is not there deleted nothing: said, not answered as done.
    if (it == index.items.end()) return fail("要删除的 BGM 不存在，请刷新后重试。");
    // Only a name inside "files": an edited file_path or file_name never
    // reaches a file elsewhere.
    const std::string stored = fs::path(it->file_name).filename().string();
    if (!stored.empty() && stored != "." && stored != "..") {
        const fs::path file = files_dir() / stored;
        std::error_code error;
        // symlink_status looks at the entry itself, so a link in "files" is not removed. If the
        // file is already gone, the record is still deleted below.
        if (fs::is_regular_file(fs::symlink_status(file, error))) {
            fs::remove(file, error);
            if (error) return fail("删除 BGM 文件失败：" + os_error_text(error));
        }
    }
    // Only after the file has been dealt with: when its removal fails, the song stays listed and
    // can be deleted again later.
    index.items.erase(it);
    return save_and_reply(index);
}

Result<json::Object> import_bgm_resource_preset(std::string_view preset_dir_text) {
    const auto lock = TRY(lock_bgm_library());
    TRY(ensure_bgm_library_dirs());
    const fs::path preset_dir(trim_unicode_copy(preset_dir_text));
    const std::string name = preset_display_name(preset_dir, file_name_text(preset_dir).value_or("BGM 资源预设"));
    // The preset is read before the index is loaded, so a folder without usable music ends the
    // command with the library unchanged.
    auto package = TRY(build_bgm_package(preset_dir, "user", name));
    auto index = TRY(load_index_unlocked());
    upsert_bgm_package(index, std::move(package));
    return save_and_reply(index);
}

Result<json::Object> delete_bgm_resource_package(std::string_view package_id) {
    const auto lock = TRY(lock_bgm_library());
    auto index = TRY(load_index_unlocked());
    // The built-in package stays, unless its copy can no longer be read.
    if (package_id == kBuiltinBgmPackageId) {
        // The callback tells whether the copy still reads as a package. A readable copy is kept,
        // and the command then goes on without an error.
        const bool removed = TRY(remove_unreadable_builtin_copy(
            builtin_copy_dir(), "删除 BGM 预设失败：", [](const fs::path& copy) { return bool(read_builtin_copy(copy)); }));
        if (removed) {
            // Removes by id alone, whatever source the record names; the general removal below
            // passes over records marked "builtin".
            std::erase_if(index.resource_packages,
                          [&](const JianyingBgmPackage& p) { return p.package_id == kBuiltinBgmPackageId; });
        }
    }
    const auto erased = std::erase_if(index.resource_packages, [&](const JianyingBgmPackage& p) {
        return p.package_id == package_id && p.source_type != "builtin";
    });
    // The built-in id is exempt: asking to delete it while its copy is readable answers with the
    // unchanged library, while any other id that removed nothing is an error.
    if (erased == 0 && package_id != kBuiltinBgmPackageId) return fail("BGM 音乐组不存在，请刷新后重试。");
    return save_and_reply(index);
}

Result<json::Object> set_bgm_resource_package_enabled(std::string_view package_id, bool enabled) {
    const auto lock = TRY(lock_bgm_library());
    auto index = TRY(load_index_unlocked());
    auto it = std::find_if(index.resource_packages.begin(), index.resource_packages.end(),
                           [&](const JianyingBgmPackage& p) { return p.package_id == package_id; });
    if (it == index.resource_packages.end()) return fail("BGM 音乐组不存在，请刷新后重试。");
    // The switch is stored with the package and outlives a later import of the same preset,
    // because upsert_bgm_package carries it over.
    it->enabled = enabled;
    return save_and_reply(index);
}

}  // namespace tarvo::bgm_packaging
