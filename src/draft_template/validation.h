#pragma once
// The check of a draft-template manifest against its template folder. It
// collects every finding and never stops at the first; only errors make the
// manifest invalid.

#include <filesystem>
#include <functional>
#include <string>

#include "app/json.h"
#include "app/result.h"
#include "draft_template/editor_records.h"

namespace tarvo::draft_template {


// Where the package files a manifest names stand. An analysis shown before
// anything is stored builds its package nowhere: the template's first save
// analyses again and copies the files, so until then a file not there yet is
// no fault (one that is there is still checked).
enum class PackageFiles { on_disk, copied_on_first_save };

// Reads below the template folder (the source draft, packaged resources) and
// changes nothing.
ManifestValidation validate_template_manifest(const std::filesystem::path& template_dir, const json::Value& manifest,
                                              PackageFiles package_files = PackageFiles::on_disk);

// The source draft read whole with its SHA-256, as the analysis reads it. The
// check that follows an analysis (every editor reply after one runs it) takes
// this digest instead of reading and hashing the file again: once, and only
// while the file provably has not changed since (same file, size and times,
// and times older than the read by more than a clock step, so that a write
// in the same tick as the read cannot hide). The error text is the system's.
struct SourceDraft {
    std::string sha256;
};
// The file is read a piece at a time and never whole: `each_piece`, when
// given, gets every piece in turn while it is hashed.
Result<SourceDraft> read_source_draft(const std::filesystem::path& path,
                                      const std::function<void(std::string_view piece)>& each_piece = {});

// A relative path that stays inside the folder it is joined to: not absolute,
// no drive or network prefix, no ".." component ('/' and '\' both separate).
bool stays_inside_folder(std::string_view relative_path);

}  // namespace tarvo::draft_template
