/*
 * Keeps the index that maps task ids to task folders, and answers requests to open or find a task
 * with it. open_workbench_task() checks the folder, derives an id from its name and, under a lock,
 * reads, changes and rewrites the index. Both lookups end in find_task(), which goes from an id to
 * its folder or accepts a folder only if the index names it. The JSON writers create the parent
 * folder before the file, and recover_workbench_task_folders() clears what interrupted saves left
 * beside the index and in the task folders. SipHash supplies the suffix that separates folders of
 * the same name.
 */
#include "workbench/registry.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/query_string.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "app/text.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// A path holding a NUL is never a folder: the system would look at the path
// cut at the NUL, another folder than the one named.
bool is_existing_dir(const fs::path& path) { return !path_has_nul(path) && is_dir_at(path); }

WorkbenchReply nul_path_reply(std::string_view key) {
    WorkbenchReply r;
    r.status = 400;
    r.body["error"] = "invalid_" + std::string(key);
    r.body["message"] = kPathHasNulText;
    r.body["ok"] = false;
    return r;
}

// Resolves links and dots so that two spellings of a folder compare equal; a path that cannot be
// resolved is used as given.
fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

WorkbenchReply error_reply(std::uint16_t status, std::string_view code) {
    WorkbenchReply r;
    r.status = status;
    r.body["error"] = code;
    r.body["ok"] = false;
    return r;
}

// b must lie in 1..63: with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

std::string hex8(std::uint32_t value) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

// These characters become an underscore in an id. Other characters outside the id alphabet are
// dropped without a trace.
bool is_id_separator(char32_t c) {
    return is_unicode_whitespace(c) || c == '#' || c == '+' || c == '.' || c == '/' || c == ':' || c == '\\';
}

// The id under which a folder is registered. A stem held by another folder
// gets a suffix from the folder's path; when that suffixed id is held by a
// third folder too, the suffix is extended rather than taking its entry.
std::string choose_task_id(const json::Object& tasks, const std::string& candidate, const std::string& display) {
    // An entry with the same folder does not count as held, so opening a folder again finds its
    // own id. An entry that is no object or has no string task_dir counts as free and may be
    // overwritten.
    auto held_by_other = [&](const std::string& id) {
        const auto* entry = tasks.if_contains(id);
        if (entry == nullptr || !entry->is_object()) return false;
        const auto* dir = entry->as_object().if_contains("task_dir");
        return dir != nullptr && dir->is_string() && std::string_view(dir->as_string()) != display;
    };
    if (!held_by_other(candidate)) return candidate;
    std::string data = display;
    // The suffix must come out the same each time the folder is opened. Without this final byte,
    // or with other round counts, a folder already registered under a suffixed id would be given a
    // new one.
    data.push_back(static_cast<char>(0xFF));
    const auto hash = detail::siphash(0, 0, data, 1, 3);
    const std::string suffixed = candidate + "_" + hex8(static_cast<std::uint32_t>(hash));
    if (!held_by_other(suffixed)) return suffixed;
    // Tries "-2", "-3" and so on. The index is finite, so a free id, or the one this folder
    // already has, is reached.
    for (std::uint64_t n = 2;; ++n) {
        std::string extended = suffixed + "-" + std::to_string(n);
        if (!held_by_other(extended)) return extended;
    }
}

// Unlike a fallback to 0, the empty result lets the caller tell a missing or unusable number from
// a stored zero.
std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

// The index as the next registration starts from. A file that is there but
// cannot be read is set aside, never silently replaced by a one-task index.
json::Object tasks_for_update(const fs::path& index_path) {
    // Tells a first registration, which starts empty without a notice, from a file with unusable
    // content. Valid JSON whose tasks member is missing or no object is set aside as well.
    const bool present = exists_no_follow(index_path);
    auto doc = try_read_json_file(index_path);
    if (doc && doc->is_object()) {
        if (const auto* tasks = doc->as_object().if_contains("tasks"); tasks != nullptr && tasks->is_object()) {
            return tasks->as_object();
        }
    }
    if (present) {
        if (auto moved = set_aside_broken(index_path)) {
            tell_store_notice(index_path, "剪辑工作台记录无法读取，已另存为 " + display_path(*moved) +
                                              "，原有内容未被覆盖；最近工作台列表从空开始，可从该文件找回。");
        } else {
            std::cerr << "剪辑工作台记录无法读取，也无法移开：" << moved.error() << "\n";
        }
    }
    return {};
}

// The document a unique_sibling_path() name was made for:
// ".<name>.<tag>-<pid>-<counter>-<random>" gives "<name>". Whether the rest
// really has that form is remove_leftover_siblings()'s to decide.
std::optional<std::string> sibling_target(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    // Cutting from the right leaves dashes in the document's own name alone:
    // ".my-plan.json.tmp-12-3-99" shrinks to ".my-plan.json.tmp", and the last dot then ends the
    // name "my-plan.json".
    for (int i = 0; i < 3; ++i) {
        const auto dash = name.rfind('-');
        if (dash == std::string_view::npos) return std::nullopt;
        name = name.substr(0, dash);
    }
    const auto dot = name.rfind('.');
    // A last dot at position 0 or 1 would leave no document name between the dots.
    if (dot == std::string_view::npos || dot <= 1) return std::nullopt;
    return std::string(name.substr(1, dot - 1));
}

// Leftovers are named after their document, which a killed first save never
// put in place: the names in the folder say which documents to look beside.
void remove_leftovers_in(const fs::path& folder) {
    // A set, because several leftovers can belong to one document, and one call per document is
    // enough.
    std::set<std::string> targets;
    for (const auto& entry : list_dir_sorted(folder)) {
        if (auto target = sibling_target(entry.path().filename().string())) targets.insert(std::move(*target));
    }
    for (const auto& target : targets) remove_leftover_siblings(folder / target);
}

}  // namespace

namespace detail {

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
    return siphash(k0, k1, std::span<const std::string_view>(&data, 1), c_rounds, d_rounds);
}

// Hashes the pieces as if they were joined, so where the input is split does not change the
// result. c_rounds are run for each 8-byte word and d_rounds once at the end.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::string_view> pieces, int c_rounds,
                      int d_rounds) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) sip_round(v0, v1, v2, v3);
        v0 ^= m;
    };
    // The bytes of a word begun in one piece and ended in a later one.
    std::uint64_t pending = 0;
    std::size_t pending_bytes = 0;
    std::uint64_t total = 0;
    for (const std::string_view data : pieces) {
        total += data.size();
        std::size_t i = 0;
        // Completes a word begun in an earlier piece, first byte lowest. With "abc" and then
        // "defghij", three bytes are pending, d to h fill the word, and "ij" goes to the tail loop
        // below. If the piece ends before the word is full, the later loops have nothing to do.
        while (pending_bytes > 0 && pending_bytes < 8 && i < data.size()) {
            pending |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i++])) << (8 * pending_bytes++);
        }
        if (pending_bytes == 8) {
            compress(pending);
            pending = 0;
            pending_bytes = 0;
        }
        for (; i + 8 <= data.size(); i += 8) {
            std::uint64_t m = 0;
            // Words are little-endian by definition; the byte loop gives other machines the same
            // hash.
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(&m, data.data() + i, 8);
            } else {
                for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
            }
            compress(m);
        }
        for (; i < data.size(); ++i) {
            pending |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * pending_bytes++);
        }
    }
    // At most 7 bytes are pending here, so the top byte is free for the low byte of the total
    // length. This word is compressed even when the input is empty.
    compress(pending | (total & 0xff) << 56);
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

fs::path workbench_records_dir() { return app_data_dir() / data_root::kAiEditingWorkbench; }

fs::path workbench_task_index_path() { return workbench_records_dir() / "tasks.json"; }

// Builds an id from ASCII letters, digits, underscores and dashes. A separator adds an underscore
// only if the last character is not one already, and underscores at both ends are cut: "My Clip
// (1).v2" gives "My_Clip_1_v2", the brackets being dropped.
std::string sanitize_task_id(std::string_view name) {
    const std::string_view trimmed = trim_unicode(name);
    std::string out;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const char32_t c = decode_utf8(trimmed, pos);
        const bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '-';
        if (ascii_word) {
            out.push_back(static_cast<char>(c));
        } else if (is_id_separator(c) && (out.empty() || out.back() != '_')) {
            out.push_back('_');
        }
    }
    const auto first = out.find_first_not_of('_');
    // Nothing usable was left, as with a blank name or one written wholly in Chinese characters,
    // so the id comes from the clock.
    if (first == std::string::npos) return "task_" + std::to_string(unix_time_now().seconds);
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// For readers: a missing or unusable index is simply empty, and unlike in tasks_for_update() the
// file is not touched.
json::Object load_workbench_tasks(const fs::path& index_path) {
    auto doc = try_read_json_file(index_path);
    if (doc && doc->is_object()) {
        if (const auto* tasks = doc->as_object().if_contains("tasks"); tasks != nullptr && tasks->is_object()) {
            return tasks->as_object();
        }
    }
    return {};
}

std::optional<fs::path> lookup_task_dir_by_id(const fs::path& index_path, std::string_view task_id) {
    // Only an id that sanitizing leaves unchanged is looked up. "a/b" would become "a_b" and is
    // refused rather than matched to that other task; a blank id fails here too, since its
    // sanitized form is never empty.
    if (sanitize_task_id(task_id) != trim_unicode(task_id)) return std::nullopt;
    const auto tasks = load_workbench_tasks(index_path);
    const auto* entry = tasks.if_contains(trim_unicode(task_id));
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    auto dir = json::filled_member(entry->as_object(), "task_dir");
    if (!dir) return std::nullopt;
    return fs::path(std::move(*dir));
}

namespace {

Status create_parent_folders(const fs::path& path) {
    // A bare file name has no parent, and there is nothing to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected("创建目录失败：" + os_error_text(ec));
    }
    return {};
}

}  // namespace

std::string json_file_text(const json::Value& value) {
    std::string text = json::write(value, json::WriteOptions{.pretty = true});
    text.push_back('\n');
    return text;
}

Status write_json_text_file(const fs::path& path, std::string_view text) {
    TRY(create_parent_folders(path));
    if (auto written = write_file_atomic(path, text); !written) {
        return std::unexpected("写入文件失败：" + written.error());
    }
    return {};
}

Status write_json_file(const fs::path& path, const json::Value& value) {
    return write_json_text_file(path, json_file_text(value));
}

std::optional<json::Value> try_read_json_file(const fs::path& path) { return read_json_file(path); }

WorkbenchReply open_workbench_task(std::string_view body, std::string_view base_url, const fs::path& index_path) {
    json::Value request = json::Object{};
    // An empty body counts as an empty object, so it is answered with missing_task_dir and not
    // with invalid_json.
    if (!body.empty()) {
        auto parsed = json::parse(body);
        if (!parsed) {
            auto r = error_reply(400, "invalid_json");
            r.body["message"] = "解析打开请求失败：" + parsed.error();
            return r;
        }
        request = std::move(*parsed);
    }
    const json::Value* given = request.is_object() ? request.as_object().if_contains("task_dir") : nullptr;
    if (given == nullptr || !given->is_string()) return error_reply(400, "missing_task_dir");
    const std::string trimmed = trim_unicode_copy(std::string_view(given->as_string()));
    // Must come before the folder check, which is also false for such a path and would answer 404.
    if (path_has_nul(trimmed)) return nul_path_reply("task_dir");
    const std::string given_display = to_backslash_path_string(fs::path(trimmed));
    if (!is_existing_dir(trimmed)) {
        auto r = error_reply(404, "task_dir_not_found");
        r.body["task_dir"] = given_display;
        return r;
    }
    // The index stores the resolved path, so a folder opened through a link gets the same entry.
    // The reply still shows the path as it was given.
    const fs::path canonical = canonical_or_given(trimmed);
    const std::string display = to_backslash_path_string(canonical);
    const std::string name = canonical.filename().string();
    // A root folder has no file name, so it is given a fixed stem.
    const std::string stem = !name.empty() && is_valid_utf8(name) ? name : "tarvo_task";
    const std::string candidate = sanitize_task_id(stem);

    std::string id;
    {
        // Registrations read, change and rewrite the whole index; two at once,
        // in this client or in another on the same data root, would lose one.
        // The lock file lies beside the index: its folder comes first, with
        // the writer's own failure text.
        auto lock = [&]() -> Result<StoreLock> {
            TRY(create_parent_folders(index_path));
            return StoreLock::acquire(index_path);
        }();
        if (!lock) {
            auto r = error_reply(500, "register_task_failed");
            r.body["message"] = lock.error();
            return r;
        }
        // Read only once the lock is held; a copy taken earlier could miss another registration
        // and erase it on writing.
        json::Object tasks = tasks_for_update(index_path);
        id = choose_task_id(tasks, candidate, display);
        const std::uint64_t now = unix_time_now().seconds;
        std::uint64_t created_at = now;
        // Opening a task again keeps its creation time. A missing, negative or fractional one is
        // replaced by the present time.
        if (const auto* old = tasks.if_contains(id); old != nullptr && old->is_object()) {
            if (auto c = non_negative_integer(old->as_object().if_contains("created_at"))) created_at = *c;
        }
        json::Object entry;
        entry["created_at"] = created_at;
        entry["task_dir"] = display;
        entry["updated_at"] = now;
        tasks[id] = std::move(entry);
        json::Object index;
        index["schema_version"] = 1;
        index["tasks"] = std::move(tasks);
        index["updated_at"] = now;
        if (auto written = write_json_file(index_path, index); !written) {
            auto r = error_reply(500, "register_task_failed");
            r.body["message"] = written.error();
            return r;
        }
    }
    // The part added below starts with a slash, so trailing ones are cut to avoid a double slash.
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    WorkbenchReply r;
    r.body["ok"] = true;
    r.body["task_dir"] = given_display;
    r.body["task_id"] = id;
    r.body["url"] = base + "/tarvo/" + id;
    return r;
}

void recover_workbench_task_folders(const fs::path& index_path) {
    // The index has its own leftovers, which must be cleared even when it lists no task.
    remove_leftover_siblings(index_path);
    for (const auto& [id, entry] : load_workbench_tasks(index_path)) {
        const auto* dir = json::member(entry, "task_dir");
        if (dir == nullptr || !dir->is_string()) continue;
        const std::string trimmed = trim_unicode_copy(std::string_view(dir->as_string()));
        if (trimmed.empty() || path_has_nul(trimmed)) continue;
        const fs::path task_dir(trimmed);
        // Only these four folders are searched, without going deeper; those that do not exist are
        // skipped.
        for (const fs::path& folder : {task_dir, task_dir / "edit", task_dir / "output", task_dir / "speech"}) {
            if (is_dir_at(folder)) remove_leftovers_in(folder);
        }
    }
}

namespace {

// Whether the index names the folder: a task the agent opened (or the
// client made). A link from a foreign page may name any folder; the
// workbench would read it and a save would write into it.
bool is_registered_task_dir(const fs::path& index_path, const fs::path& canonical) {
    for (const auto& [id, entry] : load_workbench_tasks(index_path)) {
        const auto* dir = entry.is_object() ? entry.as_object().if_contains("task_dir") : nullptr;
        if (dir == nullptr || !dir->is_string()) continue;
        const std::string_view trimmed = trim_unicode(std::string_view(dir->as_string()));
        // Both sides are resolved, so a stored path that runs through a link still matches. A
        // stored folder that is gone is compared by its text.
        if (!trimmed.empty() && canonical_or_given(fs::path(std::string(trimmed))) == canonical) return true;
    }
    return false;
}

// A filled task_id decides alone: if it is unknown the answer is 404, even when task_dir is given
// too. A missing or blank id falls through to task_dir. dir_answer_keys says whether a
// task_dir_not_found reply names the folder and, if known, the id.
TaskLookup find_task(const std::optional<std::string>& task_id, const std::optional<std::string>& task_dir,
                     const fs::path& index_path, bool dir_answer_keys) {
    if (task_id && !is_blank(*task_id)) {
        const std::string id = trim_unicode_copy(*task_id);
        auto dir = lookup_task_dir_by_id(index_path, id);
        if (!dir) {
            auto r = error_reply(404, "task_id_not_found");
            r.body["task_id"] = id;
            return r;
        }
        if (!is_existing_dir(*dir)) {
            auto r = error_reply(404, "task_dir_not_found");
            if (dir_answer_keys) {
                r.body["task_dir"] = to_backslash_path_string(*dir);
                r.body["task_id"] = id;
            }
            return r;
        }
        return WorkbenchTaskRef{*dir, id};
    }
    if (!task_dir) return error_reply(400, "missing_task_id");
    if (path_has_nul(*task_dir)) return nul_path_reply("task_dir");
    const fs::path dir(trim_unicode_copy(*task_dir));
    if (!is_existing_dir(dir)) {
        auto r = error_reply(404, "task_dir_not_found");
        if (dir_answer_keys) r.body["task_dir"] = to_backslash_path_string(dir);
        return r;
    }
    const fs::path canonical = canonical_or_given(dir);
    if (!is_registered_task_dir(index_path, canonical)) {
        auto r = error_reply(403, "task_dir_not_registered");
        r.body["message"] = "工作台只打开客户端或 Agent 创建的任务目录：" + to_backslash_path_string(dir);
        return r;
    }
    // The folder route returns the resolved path and no id, while the id route above returns the
    // folder as stored.
    return WorkbenchTaskRef{canonical, std::nullopt};
}


}  // namespace

TaskLookup find_workbench_task(std::string_view query, const fs::path& index_path) {
    return find_task(query_value(query, "task_id"), query_value(query, "task_dir"), index_path, true);
}

// The same lookup for a JSON body, whose not-found reply leaves out the folder and id.
TaskLookup resolve_workbench_task_dir(const json::Value& body, const fs::path& index_path) {
    return find_task(std::optional<std::string>(json::string_member(body, "task_id")),
                     std::optional<std::string>(json::string_member(body, "task_dir")), index_path, false);
}

}  // namespace tarvo::workbench
