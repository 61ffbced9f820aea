#pragma once
// Moving the library base folder: every library folder is copied into a new,
// empty base, then storage.json and the database paths follow. Nothing old is
// deleted.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// {moved, warnings, storage, status}.
Result<json::Value> update_sucai_storage_dir(host::App& app, std::string_view new_base_dir);

// Copies the tree file by file (links skipped). Problems of single entries
// and files become warnings; `copied` receives the target of every file that
// was copied.
Status copy_sucai_library_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                               std::vector<std::string>& warnings, std::set<std::filesystem::path>& copied);

namespace detail {
// Lets a test make the copy of every source file with this name fail with
// this text (root copies what permissions would refuse), until cleared.
void set_sucai_copy_fault(std::string file_name, std::string message);
void clear_sucai_copy_fault();
// The copy of the file of this name ends the process at once, as a kill
// would (for a test's child process).
void set_sucai_copy_kill(std::string file_name);
}  // namespace detail

// Removes what moves that died (or failed) copied into their new folder
// before any library named it, as their journal in the sucai folder lists;
// a folder a library names stays. Run at start and before each move.
void take_back_interrupted_sucai_moves();

}  // namespace tarvo::sucai
