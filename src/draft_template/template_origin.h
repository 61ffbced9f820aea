#pragma once
// Where a library template came from. A template imported from a ZIP or a
// folder is someone else's draft: a file of the user's home folder it names
// (not the template's own) goes into its package only once the user said so,
// once for the template. A template made from the user's own preset has no
// record and packs as before.

#include <filesystem>

#include "app/result.h"

namespace tarvo::draft_template {

// <template folder>/template-origin.json: {"origin": "outside", "home_files_allowed": bool}.
inline constexpr const char* kTemplateOriginFileName = "template-origin.json";

// Written by the import into the template folder it builds: an outside
// template starts with the user's word not given; one of the user's own has
// no record (an earlier one of the folder goes).
Status mark_template_origin(const std::filesystem::path& template_dir, bool from_outside);

// Whether the analysis must leave the user's home files out and ask: an
// outside template without the user's word. A record that cannot be read
// asks too.
bool asks_for_home_files(const std::filesystem::path& template_dir);

// The user's word: the outside template's home files may be packed.
Status allow_template_home_files(const std::filesystem::path& template_dir);

}  // namespace tarvo::draft_template
