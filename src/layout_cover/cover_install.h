#pragma once
// Adding one cover template to the library: unpacking a cover ZIP into a
// staging folder, copying a template folder under a new id, and making the
// copy self-contained. Callers hold the cover library lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo::layout_cover {

inline constexpr std::size_t kCoverZipMaxEntries = 10000;
inline constexpr std::uint64_t kCoverZipMaxUnpackedBytes = 1073741824;

// Unpacks `zip` into `staging` and gives the folder in it that holds the template.
Result<std::filesystem::path> import_cover_template_zip(const std::filesystem::path& zip,
                                                        const std::filesystem::path& staging);

// `staging` itself when it holds preset_draft/draft_content.json, else its one
// top-level folder that does.
Result<std::filesystem::path> find_cover_template_root(const std::filesystem::path& staging);

// Every character that is not alphanumeric or "-" becomes "_".
Result<std::string> sanitize_cover_template_name(std::string_view name);

// Copies a checked template folder into the library under a free id; gives the id.
Result<std::string> install_cover_template_dir(const std::filesystem::path& source,
                                               const std::filesystem::path& library,
                                               const std::optional<std::string>& name);

// Copies the source's preview (the image named after its folder, or else
// after `given_name`) to "<id>.<ext>" in `staging` unless one is there.
Status keep_preview_under_id(const std::filesystem::path& source, const std::string& given_name,
                             const std::filesystem::path& staging, const std::string& id);

Status copy_cover_template_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

Result<std::string> finish_cover_template_install(const std::filesystem::path& staging,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& target,
                                                  std::set<std::string>& warnings, const std::string& id);

namespace detail {
// Lets a test stop an operation of the cover library at a named step
// ("install": the copy is complete in its staging folder, not yet renamed;
// "publish": the old index has its second name, the new one is not yet in
// place), for example to kill the process there. Empty: no stop.
void set_cover_step_hook(std::function<void(std::string_view step)> hook);
void run_cover_step_hook(std::string_view step);
}  // namespace detail

}  // namespace tarvo::layout_cover
