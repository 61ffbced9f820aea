/*
 * Reads one optional JSON file into either a document, a warning or neither, so a caller can carry
 * on whatever state the file is in.
 */
#include "draft/side_files.h"

#include <string_view>

#include "app/fs.h"
#include "app/path_text.h"
#include "app/text.h"

namespace tarvo::draft {

std::string skipped_side_file_warning(const std::filesystem::path& file, const std::string& cause) {
    return "可选附属 JSON 无法读取或解析，已跳过：" + path_text(file.filename()) + "（" + cause + "）";
}

SideJsonFile read_side_json_file(const std::filesystem::path& file) {
    SideJsonFile out;
    auto bytes = read_file(file);
    if (!bytes) {
        out.warning = skipped_side_file_warning(file, bytes.error());
        return out;
    }
    std::string_view text = *bytes;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // The mark must go before the blank test and the parse, so that a file holding just the mark
    // counts as empty.
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    // Returning with both fields unset is what tells an empty file from a failed one.
    if (trim_unicode(text).empty()) return out;
    auto document = json::parse(text);
    if (!document) {
        out.warning = skipped_side_file_warning(file, json::parse_error_text(document.error()));
        return out;
    }
    out.document = std::move(*document);
    return out;
}

}  // namespace tarvo::draft
