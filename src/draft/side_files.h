#pragma once
// The JSON side files of a draft folder: everything a road that takes a
// whole draft folder reads besides the timeline file (draft_meta_info.json,
// draft_agency_config.json, draft_biz_config.json, template-2.tmp, the
// files of .backup/ …). None of them is needed, so one rule holds for all:
// an empty one (the app writes draft_biz_config.json empty) names nothing
// and is passed over without a word; one that cannot be read or parsed is
// passed over with a warning in the user's words that names it.

#include <filesystem>
#include <optional>
#include <string>

#include "app/json.h"

namespace tarvo::draft {

struct SideJsonFile {
    std::optional<json::Value> document;  // nothing: the file is passed over
    std::optional<std::string> warning;   // why, when that is worth telling
};

// A leading UTF-8 byte order mark is no content.
SideJsonFile read_side_json_file(const std::filesystem::path& file);

// "可选附属 JSON 无法读取或解析，已跳过：<name>（<cause>）"; `cause` is already
// the user's text (a Chinese sentence first).
std::string skipped_side_file_warning(const std::filesystem::path& file, const std::string& cause);

}  // namespace tarvo::draft
