#pragma once
// The settings and update screens' maintenance commands: get_cache_dir,
// clear_cache, reset_local_data, restart_jianying, open_local_folder and
// download_and_open_update.

#include <string_view>

#include "ipc/dispatcher.h"

namespace tarvo {

// "https://" + the build's download host + "/app/": where update installers
// may come from.
std::string_view update_url_prefix();

void register_maintenance_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo
