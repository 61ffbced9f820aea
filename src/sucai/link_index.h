#pragma once
// The symbolic links the library folders hold, so that a deletion finds a
// material that names its file through a link of another name without a
// look at every material's file. Each folder's links are listed once and
// listed again only when the folder changed (its times or identity).

#include <sys/stat.h>

#include <filesystem>
#include <vector>

namespace tarvo::sucai {

// The links below `roots` (linked folders not entered) that lead to the
// file `target` (by device and inode, links followed).
std::vector<std::filesystem::path> links_to_file(const std::vector<std::filesystem::path>& roots,
                                                 const struct stat& target);

// The folder of a file this process is about to remove: the listing kept of
// it stays true across the removal (a removed regular file takes no link
// away) when the folder did not change since it was listed.
class LinkFolderRemoval {
public:
    explicit LinkFolderRemoval(const std::filesystem::path& folder);
    // After the removal: the folder's new times are those of the listing.
    void done();

private:
    std::filesystem::path folder_;
    bool current_ = false;
};

}  // namespace tarvo::sucai
