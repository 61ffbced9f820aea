#pragma once
// The check of a draft-template manifest against its template folder. It
// collects every finding and never stops at the first; only errors make the
// manifest invalid.

#include <filesystem>

#include "app/json.h"
#include "ipc/reply_records.h"

namespace tarvo::draft_template {

using ipc::ManifestValidation;

// Reads below the template folder (the source draft, packaged resources) and
// changes nothing.
ManifestValidation validate_template_manifest(const std::filesystem::path& template_dir, const json::Value& manifest);

// A relative path that stays inside the folder it is joined to: not absolute,
// no drive or network prefix, no ".." component ('/' and '\' both separate).
bool stays_inside_folder(std::string_view relative_path);

}  // namespace tarvo::draft_template
