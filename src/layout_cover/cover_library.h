#pragma once
// The cover template library: one folder of templates below the data root and
// its index, rebuilt by every operation from a scan. Only the default and the
// hidden ids survive from one index to the next.

#include <filesystem>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::layout_cover {

struct CoverLibraryState {
    std::string default_template_id;
    std::vector<std::string> hidden_template_ids;
};

// data root / "cover-templates".
std::filesystem::path cover_library_dir();

Result<CoverLibraryState> read_cover_library_state(const std::filesystem::path& library);

// Scans the library, writes the whole index and gives what it wrote.
// Called with the library lock held.
Result<json::Value> publish_cover_template_index(const std::filesystem::path& library, CoverLibraryState state);

// The commands' bodies; each takes the library lock itself. `app` finds the
// agent kit with its built-in templates.
Result<json::Value> get_cover_template_library(const host::App* app);
Result<json::Value> set_default_cover_template(const host::App* app, const std::string& template_id);
Result<json::Value> delete_cover_template(const host::App* app, const std::string& template_id);
Result<json::Value> run_cover_template_import(const host::App* app, const std::filesystem::path& path);

// Puts back or removes what an operation of a process that died left in the
// library folder: the index moved aside, the index being written, the ZIP and
// installation staging folders. Does nothing while any client holds the
// library lock.
void recover_cover_library_leftovers();

namespace detail {
// Marks the library lock broken, as a fault inside a held lock does (tests).
void break_cover_library_lock_for_test(bool broken);
}  // namespace detail

}  // namespace tarvo::layout_cover
