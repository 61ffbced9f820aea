#pragma once
// The registry of workbench tasks: folders the agent prepares, each given a
// URL-safe id in tasks.json below the data root, and the JSON file helpers
// every task-folder reader and writer shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/json.h"
#include "app/result.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

struct WorkbenchTaskRef {
    std::filesystem::path task_dir;
    std::optional<std::string> task_id;  // set when found by id
};

using TaskLookup = std::variant<WorkbenchTaskRef, WorkbenchReply>;

std::filesystem::path workbench_task_index_path();
// The folder of the workbench's records (the task index among them).
std::filesystem::path workbench_records_dir();

std::string sanitize_task_id(std::string_view name);
std::optional<std::filesystem::path> lookup_task_dir_by_id(const std::filesystem::path& index_path,
                                                           std::string_view task_id);
// The `tasks` object of the index; empty when the file is missing or unreadable.
json::Object load_workbench_tasks(const std::filesystem::path& index_path);

// Pretty JSON (two spaces, sorted keys) with a final line feed, written
// through a temporary file so a reader never sees half a document.
Status write_json_file(const std::filesystem::path& path, const json::Value& value);
// The two halves of it: the file's text, and the text written in its place.
std::string json_file_text(const json::Value& value);
Status write_json_text_file(const std::filesystem::path& path, std::string_view text);
std::optional<json::Value> try_read_json_file(const std::filesystem::path& path);

// POST /ai-editing/workbench/open.
WorkbenchReply open_workbench_task(std::string_view body, std::string_view base_url,
                                   const std::filesystem::path& index_path);

// The task of a request, by `task_id` (through the index) or `task_dir`.
TaskLookup find_workbench_task(std::string_view query, const std::filesystem::path& index_path);
TaskLookup resolve_workbench_task_dir(const json::Value& body, const std::filesystem::path& index_path);

// Removes what saves killed part way left in the registered task folders and
// beside the index: the temporary files of writes whose process no longer
// runs (the task folder and its edit, output and speech folders). Files of a
// process that still runs, such as a second client's save, stay. Run at
// start-up and when the cache is cleared.
void recover_workbench_task_folders(const std::filesystem::path& index_path);

namespace detail {
// SipHash with the given rounds over `data` under the key (k0, k1).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds);
// The same over the pieces' bytes one after another, without joining them.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::string_view> pieces, int c_rounds,
                      int d_rounds);
}  // namespace detail

}  // namespace tarvo::workbench
