#pragma once
// The client's own copy of the candidate list of the whole library (no
// library or type filter) on disk, with the database state it was read in:
// a start that finds the database in that very state takes the list from it
// instead of reading every material. It lives in the client's data folder
// (a folder of its own beside the vector files), never in the shared
// database, and is only ever replaced whole (by a rename).

#include <filesystem>
#include <memory>
#include <string>

#include "app/result.h"
#include "sucai/search_rows.h"

namespace tarvo::sucai {

// The file of the current database file, in sucai/list-cache.
std::filesystem::path candidate_file_path();

// The list the file holds when it was written in the state `tag` names;
// nothing for a missing, short or damaged file or one of another state.
std::shared_ptr<const Candidates> load_candidate_file(const std::string& tag);

// Writes the list read in state `tag` on a background thread, into a new
// file beside the old one, then renamed over it.
void store_candidate_file(const std::string& tag, std::shared_ptr<const Candidates> list);
Status write_candidate_file(const std::filesystem::path& path, const std::string& tag, const Candidates& list);

}  // namespace tarvo::sucai
