/*
 * Walks a folder tree into a sorted map of plain strings, so snapshots taken before and after an
 * operation can be compared with ==.
 */
#include "support/tree_snapshot.h"

#include <system_error>

#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        // Links are tested first, because is_directory follows them and would take a link to a
        // folder for the folder.
        if (it->is_symlink()) {
            out[relative] = "<link:" + fs::read_symlink(it->path()).string() + ">";
        } else if (it->is_directory()) {
            out[relative] = "<dir>";
        } else {
            out[relative] = read_text_file(it->path());
        }
    }
    return out;
}

}  // namespace tarvo::testing
