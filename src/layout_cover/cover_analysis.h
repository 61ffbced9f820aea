#pragma once
// What the cover library reads of a template's JianyingPro draft (its text
// slots, background and preview), and the rewrite of an installed copy's file
// references so that the copy stands on its own.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "layout_cover/cover_records.h"

namespace tarvo::layout_cover {

inline constexpr const char* kCoverBuiltinResourceWarning =
    "模板使用剪映内置资源；原缓存不存在时由剪映按资源标识解析。";

// Width in full-width units: white space 0, other ASCII 0.5, the rest 1.0.
double cover_text_width(std::string_view text);

// Appends the text groups of `draft` (and of the drafts nested in it) under
// `label`; raises `background` when the draft brings its own.
void collect_cover_text_groups(const json::Value& draft, const std::string& label,
                               std::vector<CoverTextGroup>& groups, bool& background);

// One template folder as its record; changes nothing on disk.
Result<CoverTemplateRecord> analyze_cover_template(const std::filesystem::path& folder,
                                                   const std::string& template_id);

// Rewrites the file references of `value` in place: files of `source` (the
// resolved template folder) keep their place below `target`, outside media
// are copied into `staging`/Resources and referenced below `target`.
Status resolve_cover_resources(json::Value& value, const std::filesystem::path& source,
                               const std::filesystem::path& staging, const std::filesystem::path& target,
                               std::set<std::string>& warnings);

}  // namespace tarvo::layout_cover
