#pragma once
// Where the client keeps its per-user data and how paths become text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr std::string_view kAppIdentifier = "com.korrindo.rivano";

// The data root, computed afresh on every call and never created:
// com.korrindo.rivano under LOCALAPPDATA, else XDG_DATA_HOME, else
// $HOME/.local/share. A variable counts when it is set to an absolute path in
// valid UTF-8: an empty or relative value counts as absent. Empty when none
// counts; the start then refuses (check_data_root). Never a shared folder
// such as the system temporary one, where another account may have made it.
std::filesystem::path app_data_dir();

// The texts app_data_dir() is made of (the variables it reads, in its order):
// equal texts give the same data root, told without building it.
std::string app_data_dir_sources();

inline constexpr const char* kNoDataRootText =
    "无法确定应用数据目录：请把 LOCALAPPDATA、XDG_DATA_HOME 或 HOME 环境变量设置为您自己的绝对路径后再启动。";

// Why the client must not start on `root` (app_data_dir()): none could be
// resolved, or it, or the folder that holds it, belongs to another account or
// may be changed by others. Nothing when it is sound or not made yet.
std::optional<std::string> data_root_refusal(const std::filesystem::path& root);

// Where update installers are stored (not created here).
std::filesystem::path updates_dir();

// The runtime folder of the data root: installed runtimes (python39, ffmpeg)
// and their downloaded packages (downloads). Not created here.
std::filesystem::path runtime_root_dir();

// The text shown to the user or written into JSON: the path as UTF-8 without
// a verbatim prefix (\\?\ and \\?\UNC\).
std::string display_path(const std::filesystem::path& path);
std::string display_path_text(std::string_view text);

// The path in the Windows form, every '/' turned into '\'; on other systems
// the native separators stay, as the system spells the path.
std::string to_backslash_path_string(const std::filesystem::path& path);

// The material's path: the library root joined with the trimmed relative path,
// or the stored path as it came when the relative path is blank.
std::string resolve_material_path(std::string_view library_root, std::string_view relative_path,
                                  std::string_view stored_path);

}  // namespace tarvo
