/*
 * Brings a preset's copy into a state of its own: it copies in the shared materials its JSON
 * names, and takes out the cached files of official audio. Both jobs walk parsed JSON, including
 * documents stored as text inside strings, in key byte order, so finds and warnings come in a
 * steady order. Texts that name files are turned into places below the copy root.
 * remove_official_audio_cache leaves the stripped documents in the caller's PresetDocuments, from
 * which copy_preset_materials can take them without a second read. Missing materials end as
 * warnings, while refused paths and write failures end the call.
 */
#include "template_import/preset_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <type_traits>
#include <unordered_set>

#include "app/fs.h"
#include "app/in_runs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "draft/draft_folder_paths.h"
#include "draft/side_files.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

// Written with forward slashes and matched with its case, so texts have to go through a slash
// conversion before they are searched for it.
constexpr std::string_view kSegment = "/Resources/";

// Key byte order, as std::string_view compares; most keys differ in their
// first byte, which is compared here without a call.
bool key_before(std::string_view a, std::string_view b) {
    // The cast matters where char is signed: a byte such as 0xE4 would be negative there and sort
    // before ASCII, against the order of the string_view comparison below.
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
}

// Calls `each` with the members in key byte order; of a changeable object,
// changeable. The app saves its drafts with their keys in order, which is
// then the object's own; a small object out of order is sorted on the
// stack: these walks visit every object of a draft.
template <class ObjectType, class Each>
void for_each_in_key_order(ObjectType& object, Each&& each) {
    using Member = std::conditional_t<std::is_const_v<ObjectType>, const json::Object::value_type,
                                      json::Object::value_type>;
    // Pointers are sorted, not members, so the object's own order and the addresses of its values
    // stay as they were.
    const auto before = [](const Member* a, const Member* b) { return key_before(a->key(), b->key()); };
    const Member* previous = nullptr;
    bool in_order = true;
    for (const auto& member : object) {
        // One pair out of order is enough to need the sort, so the check stops there. An empty
        // object or one with a single member counts as in order.
        if (previous != nullptr && key_before(member.key(), previous->key())) {
            in_order = false;
            break;
        }
        previous = &member;
    }
    if (in_order) {
        for (auto& member : object) each(member);
        return;
    }
    // An object of 32 members still fits the array; one of 33 takes the heap vector, reserved once
    // to its full size.
    constexpr std::size_t kOnStack = 32;
    std::array<Member*, kOnStack> on_stack{};
    std::vector<Member*> on_heap;
    std::span<Member*> members;
    if (object.size() <= kOnStack) {
        std::size_t count = 0;
        for (auto& member : object) on_stack[count++] = &member;
        members = std::span<Member*>(on_stack.data(), count);
    } else {
        on_heap.reserve(object.size());
        for (auto& member : object) on_heap.push_back(&member);
        members = on_heap;
    }
    std::sort(members.begin(), members.end(), before);
    for (Member* member : members) each(*member);
}

// A text that holds a whole JSON array or object.
std::optional<json::Value> nested_document(std::string_view text) {
    // The first character decides whether a parse is tried at all, which spares the many ordinary
    // texts. A text like "[intro] song" passes this test but fails to parse, and so stays an
    // ordinary text; "12" is not tried.
    const std::string_view trimmed = json::skip_json_space(text);
    if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
    auto value = json::parse(trimmed, json::kDefaultMaxDepth);
    if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
    return std::move(*value);
}

// One byte replaces one byte, so offsets found in the result also hold in the original text;
// resolve_resource_candidates cuts by such offsets.
std::string slashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Goes depth first in name order, appending to `files`. The checked form asks reject_link about
// each entry, and its failure ends the whole collection. The other form follows links to folders,
// and an entry whose kind can't be read counts as no folder.
template <bool Checked>
Status collect_json_files_impl(const fs::path& folder, std::vector<fs::path>& files) {
    const auto names = TRY(list_names_sorted(folder));
    for (const auto& name : names) {
        const fs::path path = folder / name;
        bool is_dir = false;
        if constexpr (Checked) {
            is_dir = TRY(reject_link(path)).is_dir;
        } else {
            std::error_code ec;
            is_dir = fs::is_directory(path, ec);
        }
        if (is_dir) {
            TRY(collect_json_files_impl<Checked>(path, files));
            continue;
        }
        const std::string ext = path.extension().native();
        // The case of the extension doesn't matter, so "A.JSON" is taken. A file named just
        // ".json" has no extension for std::filesystem and is left out.
        if (ext.size() == 5 && ascii_iequals(ext, ".json")) files.push_back(path);
    }
    return {};
}

// Copies one material of the resource root into the copy's Resources.
Status copy_one_material(const fs::path& copy_root, const std::optional<fs::path>& resource_root,
                         const std::string& suffix, ImportTotals& totals, std::vector<std::string>& warnings,
                         TreeFiles files) {
    // A suffix refused here fails the whole copy, unlike a missing material, which only adds a
    // warning.
    const std::string relative = TRY(check_safe_relative_path(suffix));
    const fs::path target = copy_root / "Resources" / fs::path(relative);
    // A file already in the copy wins over the shared one. This also makes a suffix named by
    // several documents cost one copy and count once in the totals.
    if (is_regular_file_at(target)) return {};
    if (!resource_root) {
        warnings.push_back("找不到公共资源目录，未打包素材：" + suffix);
        return {};
    }
    const fs::path source = *resource_root / fs::path(relative);
    // Every part of the source path is looked at, from the file up to the root, since a link in a
    // parent folder would lead elsewhere just as one at the file would. Parts that don't exist are
    // passed over here, and the stat below reports the missing file. The loop ends when a path is
    // its own parent, as "/" is.
    for (fs::path at = source; !at.empty();) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return fail("读取 " + path_text(at) + " 失败：" + last_os_error_text());
            }
        } else {
            TRY(reject_link(at));
        }
        fs::path parent = at.parent_path();
        if (parent == at) break;
        at = std::move(parent);
    }
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) {
        // Only a missing file is a warning; another stat failure ends the import, as it says
        // nothing about whether the material exists.
        if (errno == ENOENT || errno == ENOTDIR) {
            warnings.push_back("预设缺少素材，未打包：" + suffix);
            return {};
        }
        return fail("读取素材信息失败：" + suffix + "（" + last_os_error_text() + "）");
    }
    if (!S_ISREG(st.st_mode)) {
        warnings.push_back("素材不是可用文件，未打包：" + suffix);
        return {};
    }
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    auto opened = open_regular_file(source);
    if (!opened) {
        warnings.push_back("素材无法读取，未打包：" + suffix + "（" + opened.error().text + "）");
        return {};
    }
    const UniqueFd in = std::move(opened->fd);
    // The size is counted before any folder or file is made, so a material that breaks the totals
    // leaves nothing behind.
    TRY(check_import_totals(totals, expected));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    // A new name either way: link() fails on an existing one as O_EXCL does.
    if (files == TreeFiles::link && shares_file(source, expected) && TRY(link_file_exact(source, target, expected))) {
        return {};
    }
    // O_EXCL makes the open fail if something has taken the name since the check at the top, so no
    // existing file is overwritten.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(last_os_error_text());
    TRY(copy_fd_exact(in.get(), out.get(), expected));
    // Closing is checked because a file system may report a failed write only then.
    if (out.close() != 0) return fail(last_os_error_text());
    return {};
}

// Matches "path" and names ending in "_path", such as "file_path"; "filepath" and "paths" don't
// match.
bool is_path_member(std::string_view key) {
    return key == "path" || (key.size() >= 5 && key.substr(key.size() - 5) == "_path");
}

// Needs a set resource_id plus the marks of its kind: music must have a set music_id and one of
// three sources, a sound a set effect_id. A missing mark, or a type that isn't text, makes it not
// official, so its paths are kept.
bool is_official_audio(const json::Object& object) {
    if (!json_field_is_set(object, "resource_id")) return false;
    const auto* type = object.if_contains("type");
    if (type == nullptr || !type->is_string()) return false;
    const std::string_view kind = type->get_string();
    if (kind == "music") {
        if (!json_field_is_set(object, "music_id")) return false;
        const auto* source = object.if_contains("music_source");
        if (source == nullptr || !source->is_string()) return false;
        const std::string_view s = source->get_string();
        return s == "ugc_none" || s == "ugc_pgc" || s == "pgc";
    }
    if (kind == "sound") return json_field_is_set(object, "effect_id");
    return false;
}

// Folding case and slashes lets "A.mp3" and "a.mp3" share a key. Where these are two files, the
// effect leans towards keeping: a kept text naming one also protects the other.
std::string comparison_key(const fs::path& path) { return lower_key(slashed(display_path(path))); }

// The two folders a text of the preset may start with, folded once for all
// its texts.
struct CandidateRoots {
    CandidateRoots(const fs::path& source_dir, const fs::path& copy_root) : copy_root(copy_root) {
        for (const fs::path* root : {&source_dir, &copy_root}) {
            std::string r = slashed(display_path(*root));
            // The closing slash keeps a root from matching a sibling that merely begins with its
            // name: "/p/a/" is no start of "/p/ab/x.mp3".
            std::string lower = lower_key(r) + "/";
            roots.push_back({std::move(r), std::move(lower)});
        }
    }
    struct Root {
        std::string text;
        std::string lower;  // with its closing slash
    };
    // Held by reference, so the path given to the constructor must outlive this object.
    const fs::path& copy_root;
    std::vector<Root> roots;
};

// Which files inside the copy root a text may name (0, 1 or 2).
Result<std::vector<fs::path>> resolve_resource_candidates(std::string_view text, const CandidateRoots& roots,
                                                          bool strict) {
    // Tries three readings in order: a Resources reference, a path below either root, then a
    // relative path. With `strict` a relative text that check_safe_relative_path refuses is an
    // error; without it the text just names nothing. No file is looked up here, so callers test
    // the candidates themselves.
    if (text.empty()) return std::vector<fs::path>{};
    const fs::path& copy_root = roots.copy_root;
    const std::string t = slashed(text);
    if (t.find(kSegment) != std::string::npos) {
        std::vector<fs::path> candidates;
        for (const std::string& suffix : find_resources_references(text)) {
            const std::string rel = TRY(check_safe_relative_path(suffix));
            candidates.push_back(copy_root / "Resources" / fs::path(rel));
        }
        return candidates;
    }
    const std::string lower_t = lower_key(t);
    for (const auto& root : roots.roots) {
        // The folded forms keep every byte length, so the rest starts at the same place in T.
        if (lower_t.size() >= root.lower.size() && lower_t.compare(0, root.lower.size(), root.lower) == 0) {
            // The extra 1 skips the slash after the root. With root "/p/a" the text "/p/a/x/b.mp3"
            // is cut at 5, giving "x/b.mp3", which is then placed below the copy root even when
            // the text began with the source folder.
            const std::string rel = TRY(check_safe_relative_path(t.substr(root.text.size() + 1)));
            return std::vector<fs::path>{copy_root / fs::path(rel)};
        }
    }
    // Absolute paths outside both roots and texts with a colon, such as drive letters or URLs,
    // name nothing in the copy.
    if (t.front() == '/' || t.find(':') != std::string::npos) return std::vector<fs::path>{};
    auto rel = check_safe_relative_path(t);
    if (!rel) {
        if (strict) return fail(std::move(rel).error());
        return std::vector<fs::path>{};
    }
    // A relative text may count from the copy root or from its draft folder. The order matters to
    // the removal, which takes the first candidate that exists.
    return std::vector<fs::path>{copy_root / fs::path(*rel), copy_root / "preset_draft" / fs::path(*rel)};
}

// Only a text naming something below Resources can refuse the import when
// it is read leniently: the rest resolve or are passed over.
// That is, it holds kSegment with either slash on each side; no copy is made,
// since every text of a draft is asked.
bool may_refuse_leniently(std::string_view text) {
    // The segment without its two slashes. The search starts at 1 because a slash has to stand
    // before the name.
    constexpr std::string_view kName = kSegment.substr(1, kSegment.size() - 2);
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    for (std::size_t at = text.find(kName, 1); at != std::string_view::npos; at = text.find(kName, at + 1)) {
        if (slash(text[at - 1]) && at + kName.size() < text.size() && slash(text[at + kName.size()])) return true;
    }
    return false;
}

// Names without an extension pass, and so do those with only a leading dot, an empty extension or
// one that isn't valid UTF-8. Otherwise the lowercased last extension must be listed: "x.MP3"
// passes, "x.ttf" doesn't.
bool deletable_extension(const fs::path& file) {
    const std::string name = file.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return true;
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !is_valid_utf8(ext)) return true;
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::unordered_set<std::string> kAllowed = {
        "mp3", "wav", "m4a", "aac", "ogg", "wma", "amr", "aif", "caf", "pcm", "dat", "bin",
        "flac", "opus", "aiff", "json", "beat", "cache", "model"};
    return kAllowed.contains(ext);
}

}  // namespace

// Splits at the last segment: "/a/Resources/b/Resources/c.ttf" gives "/a/Resources/b" and "c.ttf".
// Neither part keeps the segment's slashes.
std::optional<std::pair<std::string, std::string>> split_at_resources_segment(std::string_view text) {
    const auto at = text.rfind(kSegment);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair<std::string, std::string>{std::string(text.substr(0, at)),
                                               std::string(text.substr(at + kSegment.size()))};
}

// Cuts the text at quotes, angle brackets and line ends, then keeps what follows Resources in each
// piece. From <font path="C:\jy\Resources\Font\a.ttf"> only one piece holds the segment, and the
// result is "Font/a.ttf". Repeats are kept; a text with no reference gives an empty list.
std::vector<std::string> find_resources_references(std::string_view text) {
    std::vector<std::string> found;
    const auto take = [&](std::string_view piece) {
        // Text escaped for JSON doubles its backslashes: C:\\jy\\Resources\\a.ttf.
        std::string path;
        for (const char c : piece) {
            const char d = c == '\\' ? '/' : c;
            // Runs of slashes shrink to one, so a doubled backslash reads like a single one and
            // the segment is still found.
            if (d != '/' || path.empty() || path.back() != '/') path.push_back(d);
        }
        const auto split = split_at_resources_segment(path);
        if (!split) return;
        const std::string& suffix = split->second;
        if (suffix.empty()) return;
        for (std::size_t at = 0; at < suffix.size();) {
            const std::size_t here = at;
            const char32_t c = decode_utf8(suffix, at);
            // A suffix with a control character or one of these signs is dropped as not being a
            // path; so is one that starts with whitespace. Decoding whole characters lets wide
            // Unicode spaces be recognised too.
            if (c < 0x20 || c == 0x7f || c == U':' || c == U'*' || c == U'?' || c == U'|') return;
            if (here == 0 && is_unicode_whitespace(c)) return;
        }
        found.push_back(suffix);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // In JSON held as text a quote comes with a backslash before it. Both end the piece;
        // otherwise the backslash would stay on the path and turn "a.ttf" into "a.ttf/".
        const bool escaped_quote = c == '\\' && i + 1 < text.size() && text[i + 1] == '"';
        if (c != '"' && c != '<' && c != '>' && c != '\n' && c != '\r' && !escaped_quote) continue;
        take(text.substr(start, i - start));
        if (escaped_quote) ++i;
        start = i + 1;
    }
    // The piece after the last separator, or the whole text if it has none.
    take(text.substr(start));
    return found;
}

namespace {

// Keeps the place of the first find, which sets the order of copying and of warnings.
void add_distinct(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The suffixes count from a Resources folder, the draft files from the draft's own folder; they
// are kept apart because only the former are copied from the shared root.
struct FoundSuffixes {
    std::vector<std::string> suffixes;
    std::vector<std::string> draft_files;
};

// A large draft's media are one long list: from this length the walks read
// it in runs side by side, and put their finds together in the list's order
// (of suffixes, each run's first finds kept), which is what one walk in
// order finds.
constexpr std::size_t kLongListFrom = 8192;
constexpr std::size_t kListRuns = 4;

void walk_resource_suffixes(const json::Value& value, FoundSuffixes& found, bool may_split);

void walk_in_runs(const json::Array& array, FoundSuffixes& found) {
    auto runs = in_runs(array.size(), kListRuns, [&array](std::size_t from, std::size_t to) {
        FoundSuffixes own;
        // Splitting is turned off inside a run, so runs don't start further runs.
        for (std::size_t i = from; i < to; ++i) walk_resource_suffixes(array[i], own, false);
        return own;
    });
    for (auto& own : runs) {
        // Merging in run order keeps first finds first: runs that found a, b and b, c give a, b,
        // c.
        for (auto& suffix : own.suffixes) add_distinct(found.suffixes, std::move(suffix));
        for (auto& file : own.draft_files) add_distinct(found.draft_files, std::move(file));
    }
}

void walk_resource_suffixes(const json::Value& value, FoundSuffixes& found, bool may_split) {
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        // A nested document is walked before the text is searched as a whole, so its strings are
        // read unescaped and its placeholders are recognised one by one.
        if (auto nested = nested_document(text)) {
            walk_resource_suffixes(*nested, found, false);
            return;
        }
        // The draft's own copy of a medium lies in its folder, not in the
        // shared resource root.
        if (auto own = draft::draft_placeholder_suffix(text)) {
            add_distinct(found.draft_files, std::move(*own));
            return;
        }
        // Most texts name no Resources folder: they are passed over unread.
        if (!may_refuse_leniently(text)) return;
        for (std::string& suffix : find_resources_references(text)) add_distinct(found.suffixes, std::move(suffix));
    } else if (value.is_array()) {
        const json::Array& array = value.get_array();
        if (may_split && array.size() >= kLongListFrom) {
            walk_in_runs(array, found);
            return;
        }
        for (const auto& element : array) walk_resource_suffixes(element, found, may_split);
    } else if (value.is_object()) {
        for_each_in_key_order(value.get_object(), [&](const auto& member) {
            walk_resource_suffixes(member.value(), found, may_split);
        });
    }
}

}  // namespace

// Adds to the caller's lists, leaving out what they already hold. Without `draft_files` the finds
// in the draft's own folder are dropped.
void collect_resource_suffixes(const json::Value& value, std::vector<std::string>& suffixes,
                               std::vector<std::string>* draft_files) {
    FoundSuffixes found;
    walk_resource_suffixes(value, found, true);
    for (auto& suffix : found.suffixes) add_distinct(suffixes, std::move(suffix));
    if (draft_files == nullptr) return;
    for (auto& file : found.draft_files) add_distinct(*draft_files, std::move(file));
}

Status collect_json_files(const fs::path& folder, std::vector<fs::path>& files) {
    return collect_json_files_impl<false>(folder, files);
}

Status collect_json_files_checked(const fs::path& folder, std::vector<fs::path>& files) {
    return collect_json_files_impl<true>(folder, files);
}

// Reads the JSON below preset_draft only. A document that can't be read adds its warning and is
// passed over, while an oversized file fails the call. Documents given by the caller are used as
// they stand in memory, so they should match what is on disk.
Result<std::vector<std::string>> copy_preset_materials(const fs::path& copy_root,
                                                       const std::optional<fs::path>& resource_root,
                                                       ImportTotals& totals, TreeFiles shared,
                                                       const PresetDocuments* documents) {
    std::vector<fs::path> files;
    TRY(collect_json_files(copy_root / "preset_draft", files));
    std::vector<std::string> warnings;
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) return fail(os_error_text(ec));
        if (size > kMaxPresetJsonBytes) return fail(kPresetJsonTooLarge);
        // Declared outside the branch below because `read` may point to it for the rest of the
        // turn.
        draft::SideJsonFile fresh;
        const draft::SideJsonFile* read = nullptr;
        if (documents != nullptr) {
            if (const auto found = documents->find(file); found != documents->end()) read = &found->second;
        }
        if (read == nullptr) {
            fresh = draft::read_side_json_file(file);
            read = &fresh;
        }
        const draft::SideJsonFile& side = *read;
        if (side.warning) warnings.push_back(*side.warning);
        if (!side.document) continue;
        std::vector<std::string> suffixes;
        std::vector<std::string> draft_files;
        collect_resource_suffixes(*side.document, suffixes, &draft_files);
        for (const auto& suffix : suffixes) TRY(copy_one_material(copy_root, resource_root, suffix, totals, warnings, shared));
        // Copied with the draft's folder already; only a file not there is told.
        for (const auto& own : draft_files) {
            if (!is_regular_file_at(copy_root / "preset_draft" / fs::path(own))) {
                warnings.push_back("预设缺少素材，未打包：" + own);
            }
        }
    }
    return warnings;
}

// Zero, blank text and words like "none" count as unset, whatever their case: " None " is unset,
// "7" and 7 are set. Null, booleans, arrays and objects are unset too, even true.
bool json_field_is_set(const json::Object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) return false;
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_double()) return value->get_double() != 0.0;
    if (value->is_string()) {
        std::string text = trim_unicode_copy(value->get_string());
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return !(text.empty() || text == "0" || text == "none" || text == "null" || text == "undefined");
    }
    return false;
}

// Gathers values, not keys, and opens nested documents instead of adding their raw text. Repeats
// are kept and empty texts left out, so a path emptied by the strip no longer counts as a use of
// its file.
void collect_json_strings(const json::Value& value, std::vector<std::string>& texts) {
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        if (auto nested = nested_document(text)) {
            collect_json_strings(*nested, texts);
        } else if (!text.empty()) {
            texts.emplace_back(text);
        }
    } else if (value.is_array()) {
        for (const auto& element : value.get_array()) collect_json_strings(element, texts);
    } else if (value.is_object()) {
        for_each_in_key_order(value.get_object(), [&](const auto& member) { collect_json_strings(member.value(), texts); });
    }
}

namespace {

// One strip's walk: what it gathers, and whether a long list may be read in
// runs side by side. A run off the caller's thread notes the texts it would
// rewrite in `rewrites`, put in place once the runs are done: the tree's
// memory (a parse's arena) is for one thread at a time.
struct StripWalk {
    // Texts of the cleared path members go here; `kept` takes the remaining ones and may be null
    // when nobody needs them.
    std::vector<std::string>& removed;
    std::vector<std::string>* kept;
    KeptTexts gather;
    std::vector<std::pair<json::Value*, std::string>>* rewrites = nullptr;
    bool may_split = false;
};

bool strip_walk(json::Value& value, bool inside, const StripWalk& walk);

// Each run strips its own elements, which no other run touches; the texts
// gathered are put together in the list's order, as one walk gathers them.
bool strip_in_runs(json::Array& array, bool inside, const StripWalk& walk) {
    struct Run {
        bool changed = false;
        std::vector<std::string> removed;
        std::vector<std::string> kept;
        std::vector<std::pair<json::Value*, std::string>> rewrites;
    };
    auto runs = in_runs(array.size(), kListRuns, [&](std::size_t from, std::size_t to) {
        Run run;
        const StripWalk own{run.removed, walk.kept != nullptr ? &run.kept : nullptr, walk.gather, &run.rewrites};
        // strip_walk stands first so that it runs for each element; the other way round, the first
        // change would stop the rest from being stripped.
        for (std::size_t i = from; i < to; ++i) run.changed = strip_walk(array[i], inside, own) || run.changed;
        return run;
    });
    bool changed = false;
    for (Run& run : runs) {
        changed = run.changed || changed;
        walk.removed.insert(walk.removed.end(), std::make_move_iterator(run.removed.begin()),
                            std::make_move_iterator(run.removed.end()));
        if (walk.kept != nullptr) {
            walk.kept->insert(walk.kept->end(), std::make_move_iterator(run.kept.begin()),
                              std::make_move_iterator(run.kept.end()));
        }
        // Done on the calling thread after the runs have returned. The targets are still good, as
        // the array hasn't been resized.
        for (auto& [target, text] : run.rewrites) *target = std::move(text);
    }
    return changed;
}

// Returns whether anything changed. `inside` says that an enclosing object is official audio, and
// it carries down through arrays, objects and nested documents.
bool strip_walk(json::Value& value, bool inside, const StripWalk& walk) {
    if (value.is_string()) {
        auto nested = nested_document(value.get_string());
        if (!nested) {
            const std::string_view text = value.get_string();
            if (walk.kept != nullptr && !text.empty() &&
                (walk.gather == KeptTexts::every || may_refuse_leniently(text))) {
                walk.kept->emplace_back(text);
            }
            return false;
        }
        // The nested tree belongs to this call alone, so its changes are made directly and no
        // rewrites are noted: pointers into it would dangle after the return.
        const StripWalk inner{walk.removed, walk.kept, walk.gather};
        // An unchanged nested document keeps its original text byte for byte, since writing it
        // again could change its spacing.
        if (!strip_walk(*nested, inside, inner)) return false;
        if (walk.rewrites != nullptr) {
            walk.rewrites->emplace_back(&value, json::write_compact(*nested));
        } else {
            value = json::write_compact(*nested);
        }
        return true;
    }
    if (value.is_array()) {
        json::Array& array = value.get_array();
        if (walk.may_split && array.size() >= kLongListFrom) return strip_in_runs(array, inside, walk);
        bool changed = false;
        for (auto& element : array) changed = strip_walk(element, inside, walk) || changed;
        return changed;
    }
    if (!value.is_object()) return false;
    json::Object& object = value.get_object();
    // Once official, all levels below are as well. In a music object with "path" and an "extra"
    // object holding "file_path", both are emptied, and the text from "extra" is gathered first by
    // key order.
    const bool official = inside || is_official_audio(object);
    bool changed = false;
    // Only values change below, never the members: the walk stays good.
    for_each_in_key_order(object, [&](auto& sorted) {
        const std::string_view key = sorted.key();
        json::Value& member = sorted.value();
        if (official && is_path_member(key)) {
            // An already empty path is no change, so a document stripped before isn't written
            // again.
            if (member.is_string() && member.get_string().empty()) return;
            // Gathered before the value is overwritten. A path member may also hold a list or an
            // object, whose texts are all taken.
            collect_json_strings(member, walk.removed);
            // An empty text takes no memory of the tree's.
            member = "";
            changed = true;
        } else {
            changed = strip_walk(member, official, walk) || changed;
        }
    });
    return changed;
}

}  // namespace

// Empties path members within official audio and appends their former texts to `removed`. Long
// lists may be split here, as the walk starts on the caller's thread and rewrites texts in place.
bool strip_official_audio_paths(json::Value& value, bool inside, std::vector<std::string>& removed,
                                std::vector<std::string>* kept, KeptTexts gather) {
    return strip_walk(value, inside, StripWalk{removed, kept, gather, nullptr, true});
}

// Works in three steps: strip and rewrite each document, resolve the emptied paths to existing
// files, then delete those that no remaining text names. The rewrite comes first, so an error in a
// later step leaves the copy already changed. `source_dir` serves only to recognise paths written
// against the preset's former place.
Result<std::vector<std::string>> remove_official_audio_cache(const fs::path& source_dir, const fs::path& copy_root,
                                                             PresetDocuments* documents) {
    std::vector<fs::path> files;
    TRY(collect_json_files_checked(copy_root, files));
    std::vector<std::string> warnings;
    std::vector<std::string> removed;
    // Only the texts that may refuse the import are gathered in the strip's
    // walk: the rest count only when a removal is weighed, which is rare.
    std::vector<std::string> kept;
    PresetDocuments own;
    PresetDocuments& held = documents != nullptr ? *documents : own;
    bool all_read = true;
    for (const auto& file : files) {
        const EntryInfo info = TRY(reject_link(file));
        if (info.size > kMaxPresetJsonBytes) return fail(kPresetJsonTooLarge);
        draft::SideJsonFile side;
        if (const auto found = held.find(file); found != held.end()) {
            // Moved out and put back below, so the map ends up with the stripped document and not
            // the one first read.
            side = std::move(found->second);
        } else {
            side = draft::read_side_json_file(file);
        }
        if (side.warning) {
            warnings.push_back(*side.warning);
            // An unreadable document might name any of the cached files, so one such document is
            // enough to stop all deletions further down.
            all_read = false;
        }
        if (side.document) {
            if (strip_official_audio_paths(*side.document, false, removed, &kept, KeptTexts::naming_resources)) {
                TRY(write_file_atomic(file, json::write_compact(*side.document)));
            }
        }
        held[file] = std::move(side);
    }
    const CandidateRoots roots(source_dir, copy_root);
    std::unordered_set<std::string> removal_keys;
    std::vector<fs::path> removal;
    for (const auto& text : removed) {
        // Strict, because these texts choose what gets deleted: one that can't be resolved fails
        // the call instead of being passed over.
        const auto candidates = TRY(resolve_resource_candidates(text, roots, true));
        for (const auto& candidate : candidates) {
            if (!is_regular_file_at(candidate)) continue;
            if (removal_keys.insert(comparison_key(candidate)).second) removal.push_back(candidate);
            // Only the first existing candidate is taken, so a relative path found at the copy
            // root doesn't also remove its namesake in the draft folder.
            break;
        }
    }
    // The kept texts are folded only when a removal must be weighed against
    // them; otherwise they are only checked for what would refuse the import.
    const bool weigh = !removal.empty() && all_read;
    if (weigh) {
        // The strip gathered only texts naming Resources. A deletion needs every text, so the list
        // is built anew from the stripped documents.
        kept.clear();
        for (const auto& file : files) {
            if (const auto& document = held[file].document) collect_json_strings(*document, kept);
        }
    }
    // The views point into `kept`, which must not change from here on.
    std::unordered_set<std::string_view> resolved;
    std::unordered_set<std::string> kept_keys;
    for (const auto& text : kept) {
        if (!weigh && !may_refuse_leniently(text)) continue;
        // A text resolves the same way each time it is met.
        if (!resolved.insert(text).second) continue;
        // Run even when nothing will be removed, so a reference that has to refuse the import does
        // so whether or not official audio was found.
        const auto candidates = TRY(resolve_resource_candidates(text, roots, false));
        if (!weigh) continue;
        // Every candidate is protected, existing or not: "a.mp3" guards both the file at the copy
        // root and the one in preset_draft.
        for (const auto& candidate : candidates) kept_keys.insert(comparison_key(candidate));
    }
    if (removal.empty()) return warnings;
    if (!all_read) {
        warnings.emplace_back("附属 JSON 无法解析，不能确认音频缓存是否被其他素材共用；已保守保留缓存文件，请检查。");
        return warnings;
    }
    const std::string main_draft = comparison_key(copy_root / "preset_draft" / "draft_content.json");
    for (const auto& file : removal) {
        const std::string key = comparison_key(file);
        // The main draft stays even if an official audio path names it.
        if (kept_keys.contains(key) || key == main_draft) continue;
        if (!is_regular_file_at(file) || !deletable_extension(file)) continue;
        TRY(reject_links_on_path(file));
        std::error_code ec;
        // fs::remove returns false without an error code when the file is already gone; the
        // message then uses the text for ENOENT.
        if (!fs::remove(file, ec) || ec) {
            return fail("移除官方音频缓存失败：" + (ec ? os_error_text(ec) : os_error_text(ENOENT)));
        }
    }
    return warnings;
}

}  // namespace tarvo::template_import
