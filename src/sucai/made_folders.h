#pragma once
// The library folders this client made itself (create_sucai_library, the
// storage move). Kept beside the material database in a file of the client's
// own, since the database's tables are shared with the agent's skill: a
// folder registered by upsert or by a row the skill wrote is the user's, and
// deleting its library never removes it whole.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo::sucai {

// sucai/client-library-folders.json: {library id: root_path as stored}.
std::filesystem::path made_library_folders_path();

// Notes that the client made `root_path` (display form, as stored in the
// row) for the library.
Status record_made_library_folder(std::string_view library_id, std::string_view root_path);

// Whether the client made the folder the row names now: the id is noted with
// the same root text. An unreadable record is set aside and counts as empty.
bool is_made_library_folder(std::string_view library_id, std::string_view root_path);

// Drops the library from the record (its folder was removed or left).
Status forget_made_library_folder(std::string_view library_id);

// The folders the storage move made (copies of the old ones) for these
// libraries: {library id: new root_path}.
Status record_made_library_folders(const std::map<std::string, std::string>& new_roots);

}  // namespace tarvo::sucai
