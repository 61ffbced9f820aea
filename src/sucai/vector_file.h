#pragma once
// The client's own copy of a vector set on disk: a flat file of the float
// rows with what they were made from, read into memory at the first search
// after a start. It lives in the client's data folder, never in the shared
// database, and is only ever replaced whole (by a rename), so a reader sees
// one complete file or none.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sucai/vector_set.h"

namespace tarvo::sucai {

// The folder of the vector files, beside the database in the sucai folder.
std::filesystem::path vector_file_dir();

// The file of one database file, provider and model (`family`).
std::filesystem::path vector_file_path(const std::string& family);

struct StoredVectorSet {
    std::string tag;  // the database state the rows were read in
    std::shared_ptr<VectorSet> set;  // its float rows in memory of its own; no slots assigned yet
};

// The set the file holds, when it is whole and was written for `family`:
// a missing, short or damaged file gives nothing (and is rebuilt), and
// anything but a regular file at the name is set aside.
std::optional<StoredVectorSet> load_vector_file(const std::string& family);

// Writes the set read in state `tag` to the family's file on a background
// thread: into a new file beside it, then renamed over it. A newer set of
// the same family that comes while one is written replaces the waiting one.
void store_vector_file(const std::string& family, const std::string& tag, std::shared_ptr<const VectorSet> set);

// Writes it now, on this thread, to the family's file or to `path`. Once it
// is in place, the files beside it of the database's other providers and
// models, and those of database files no longer there, are removed.
Status write_vector_file(const std::string& family, const std::string& tag, const VectorSet& set);
Status write_vector_file_at(const std::filesystem::path& path, const std::string& family, const std::string& tag,
                            const VectorSet& set);

// Returns once no write is waiting or running.
void wait_for_vector_files();

}  // namespace tarvo::sucai
