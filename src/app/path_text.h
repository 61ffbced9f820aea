#pragma once
// A path as text for records and messages that need not show it to the user.

#include <filesystem>
#include <string>

#include "app/text.h"

namespace tarvo {

// The path as the system spells it, as text: bytes that are no UTF-8 replaced
// (U+FFFD). display_path (app/paths.h) is the form shown to the user.
inline std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace tarvo
