#pragma once
// Folders of the downloadable libraries that more than one subsystem needs:
// the local data reset removes them, their own subsystems fill them.

#include <filesystem>

#include "app/result.h"

namespace tarvo {

// LOCALAPPDATA, else XDG_DATA_HOME, else $HOME/.local/share, else the current
// folder, else ".". A variable counts when it is set to valid UTF-8; an empty
// LOCALAPPDATA counts as unset.
std::filesystem::path local_data_dir();

// com.korrindo.rivano/layout in the local data folder (inside the data root
// wherever LOCALAPPDATA is set). Not created here.
std::filesystem::path layout_templates_dir();

// com.korrindo.rivano/downloads/layout-templates in the local data folder.
std::filesystem::path layout_download_dir();

// The online preset cache: presets in the data root. Not created here.
std::filesystem::path online_preset_cache_dir();

// Under the download lock (refused at once while it is held): removes the
// layout template folder, then the layout download folder, where they exist.
// True when either existed. Failure: "清理目录失败：<folder, to_backslash_path_string>，<cause>".
Result<bool> remove_layout_template_dirs();

}  // namespace tarvo
