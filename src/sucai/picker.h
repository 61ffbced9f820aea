#pragma once
// The workbench page's way to have the user pick one video or picture on
// disk: the client's open dialog, answered with the chosen file's path, name
// and kind. Nothing is read or written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"

namespace tarvo::sucai {

struct SucaiPickAnswer {
    std::uint16_t status = 200;
    json::Value body;
};

// The dialog the route opens: "选择素材", one filter of the media extensions.
host::FilePickRequest sucai_material_pick_request();

// A file URL of this machine (no host or "localhost") as a local path.
std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url);

// "image" for jpg, png, gif, bmp, jpeg and webp (any case), else "video".
std::string sucai_picked_asset_type(const std::filesystem::path& path);

// Opens the dialog through the application and waits for the user. Without
// an application, or in a host without a desktop, a 501 refusal.
SucaiPickAnswer pick_sucai_material_file(host::App* app);

}  // namespace tarvo::sucai
