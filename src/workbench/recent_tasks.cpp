/*
 * Turns the workbench task index into a short JSON list of tasks. The usable entries are collected
 * as Record values, sorted and cut to the limit, and only the ones kept get a title and a JSON
 * object. An index that cannot be reached or has no tasks object gives an empty list, while one
 * that cannot be read or parsed gives an error.
 */
#include "workbench/recent_tasks.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app/fs.h"
#include "app/text.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// Negative numbers, fractions and other types become 0, so a damaged updated_at sorts its task
// last instead of failing the whole list.
std::uint64_t unsigned_or_zero(const json::Object& entry, std::string_view key) {
    const auto* v = entry.if_contains(key);
    if (v == nullptr) return 0;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return 0;
}

// "/data/clip/" has an empty filename, so the parent's is taken and gives clip. "/" has no
// relative part and falls back to the id, as does a name that is not UTF-8.
std::string title_of(std::string_view task_dir, std::string_view task_id) {
    std::string_view text = task_dir;
    while (text.starts_with("\\\\?\\")) text.remove_prefix(4);
    fs::path path{std::string(text)};
    fs::path last = path.filename();
    if (last.empty() && path.has_relative_path()) last = path.parent_path().filename();
    const std::string name = last.string();
    if (name.empty() || !is_valid_utf8(name)) return std::string(task_id);
    return name;
}

struct Record {
    std::string task_id;
    std::string task_dir;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
};

}  // namespace

Result<json::Array> list_recent_workbench_tasks(const fs::path& index_path, std::optional<std::uint64_t> limit) {
    struct stat st {};
    if (::stat(index_path.c_str(), &st) != 0) return json::Array{};
    auto text = read_file(index_path);
    if (!text) return std::unexpected("读取剪辑工作台记录失败：" + text.error());
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("读取剪辑工作台记录失败：文件不是有效的 UTF-8 文本"));
    auto doc = json::parse(*text);
    if (!doc) return std::unexpected("解析剪辑工作台记录失败：" + doc.error());
    const auto* tasks = doc->is_object() ? doc->as_object().if_contains("tasks") : nullptr;
    if (tasks == nullptr || !tasks->is_object()) return json::Array{};

    std::vector<Record> records;
    for (const auto& member : tasks->as_object()) {
        if (!member.value().is_object()) continue;
        const auto& entry = member.value().as_object();
        const auto* dir = entry.if_contains("task_dir");
        if (dir == nullptr || !dir->is_string()) continue;
        records.push_back({std::string(member.key()), std::string(dir->as_string()), unsigned_or_zero(entry, "created_at"),
                           unsigned_or_zero(entry, "updated_at")});
    }
    // Ids are object keys and therefore distinct; sorting by them first lets the stable sort below
    // leave tasks of equal time in id order.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.task_id < b.task_id; });
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.updated_at > b.updated_at; });
    // A limit of 0 keeps one task and 50 keeps twenty.
    const std::size_t keep = limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 20)) : 5;
    if (records.size() > keep) records.resize(keep);

    json::Array out;
    for (const auto& r : records) {
        json::Object o;  // field order of the record: written in insertion order
        o["task_id"] = r.task_id;
        o["task_dir"] = r.task_dir;
        o["title"] = title_of(r.task_dir, r.task_id);
        o["created_at"] = r.created_at;
        o["updated_at"] = r.updated_at;
        out.emplace_back(std::move(o));
    }
    return out;
}

}  // namespace tarvo::workbench
