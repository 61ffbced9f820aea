#pragma once
// The records of the cover template library and the two helpers through which
// every JSON file of the library is read and written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::layout_cover {

struct CoverTextSlot {
    std::uint64_t slot_index = 0;
    std::string material_id;
    std::string sample_text;
    double max_chars = 0.0;
};

struct CoverTextGroup {
    std::string draft_path;
    std::vector<CoverTextSlot> text_slots;
    std::uint64_t group_index = 0;
    std::int64_t source_start_us = 0;
    std::int64_t source_end_us = 0;
};

struct CoverTemplateRecord {
    std::string template_id;
    std::string name;
    std::string template_dir;
    std::string draft_content_file;
    std::optional<std::string> preview_path;
    std::vector<CoverTextGroup> groups;
    bool has_background = false;
    std::vector<std::string> warnings;
};

// As written: an object tree whose keys the writer puts in byte order.
json::Value to_json(const CoverTextSlot& slot);
json::Value to_json(const CoverTextGroup& group);
json::Value to_json(const CoverTemplateRecord& record);

// The whole file as UTF-8, any leading byte-order marks dropped, parsed.
Result<json::Value> read_cover_json_file(const std::filesystem::path& path);

// Two-space indent, keys in byte order, no final line feed; written in place.
Status write_cover_json_file(const std::filesystem::path& path, const json::Value& value);

}  // namespace tarvo::layout_cover
