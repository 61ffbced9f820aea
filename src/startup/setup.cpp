#include "startup/setup.h"

#include "sucai/storage.h"

namespace tarvo {

Status setup_application(ipc::App& app, const HostSetupSteps& host) {
    if (host.set_window_icon) TRY(host.set_window_icon());
    if (host.create_tray) TRY(host.create_tray());
    TRY(sucai::allow_sucai_asset_dir(app, sucai::resolve_sucai_library_base_dir()));
    TRY(sucai::allow_sucai_asset_dir(app, sucai::sucai_root_dir() / "thumbnails"));
    // The default music and packaging resources, the local agent API listener
    // and the skill-extension information join here with their subsystems.
    return {};
}

}  // namespace tarvo
