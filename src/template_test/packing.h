#pragma once
// Packing a template folder with the resources its draft names into one ZIP
// beside the folder, and the helpers the light share package uses again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::template_test {

struct TemplatePackInput {
    std::string preset_dir;
};

// {ok, message, preset_dir, zip_path, resource_root, resource_ref_count,
//  copied_resource_count, missing_resources}, in this order.
Result<json::Object> pack_template_folder(const TemplatePackInput& input);

// Distinct references below `marker` in every string of the draft, in the
// order met (object members by key); ASCII case folded for the comparison.
std::vector<std::string> collect_resource_refs(const json::Value& draft, std::string_view marker);

std::filesystem::path locate_preset_resource_root(const std::filesystem::path& folder);

// A link in a folder being packed or shared that leads out of it (a friend's
// ZIP restores `说明.txt → ~/.ssh/id_rsa`) refuses the whole package.
inline constexpr const char* kLinkOutOfFolderText = "文件夹中的链接指向文件夹以外，为保护电脑上的文件已拒绝打包：";
// Refused with kLinkOutOfFolderText + the path when `path` (any component of
// it) is a link whose target lies outside `real_root` (canonical). A dangling
// link passes: it names no file to pack.
Status refuse_link_out_of(const std::filesystem::path& path, const std::filesystem::path& real_root);

struct TreeCopyOptions {
    bool skip_resources = false;  // the share package leaves "resources" folders out
    std::string clean_text = "清理临时打包目录失败：";
    std::string create_text = "创建临时打包目录失败：";
};
// Copies the folder without caches, version-control folders and ZIPs. Linked
// folders are not entered, so a link cycle cannot make it endless; a link
// that leads out of the folder is refused (refuse_link_out_of).
Status copy_template_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                          const TreeCopyOptions& options = {});

struct CopiedResources {
    std::uint64_t copied = 0;
    std::vector<std::string> missing;
};
Result<CopiedResources> copy_referenced_resources(const std::filesystem::path& resource_root,
                                                  const std::filesystem::path& staging,
                                                  const std::vector<std::string>& refs);

// Every regular file below the folder as a Deflate entry named from the
// folder's parent. The archive is written under a temporary name beside the
// target and takes the target's name only once it is complete, so a failed
// write leaves any earlier ZIP as it was.
Status write_folder_zip(const std::filesystem::path& folder, const std::filesystem::path& zip_path);

// A run's own temporary folder (a work folder, a test folder), removed with
// everything in it when the run ends, unless the run kept it. Removal errors
// are ignored: start-up clears what is left (recover_template_test_leftovers).
class RunFolderGuard {
public:
    explicit RunFolderGuard(std::filesystem::path path) : path_(std::move(path)) {}
    RunFolderGuard(const RunFolderGuard&) = delete;
    RunFolderGuard& operator=(const RunFolderGuard&) = delete;
    ~RunFolderGuard();
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Removes from `folder` what runs of processes that no longer run left there
// under unique_sibling_path() names (work folders, archives being written).
void remove_dead_leftovers_in(const std::filesystem::path& folder);

namespace detail {
// Makes the next archives fail when their entry number `entry` (from 1) is
// started; 0 switches the fault off.
void set_zip_entry_fault(std::uint64_t entry);
}  // namespace detail

}  // namespace tarvo::template_test
