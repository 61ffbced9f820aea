#include "startup/setup.h"

#include "bgm_packaging/default_resources.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/skill_extensions.h"
#include "sucai/storage.h"

namespace tarvo {

Status setup_application(host::App& app, const HostSetupSteps& host, const std::function<void()>& start_local_api) {
    if (host.set_window_icon) TRY(host.set_window_icon());
    if (host.create_tray) TRY(host.create_tray());
    TRY(sucai::allow_sucai_asset_dir(app, sucai::resolve_sucai_library_base_dir()));
    TRY(sucai::allow_sucai_asset_dir(app, sucai::sucai_root_dir() / "thumbnails"));
    // The default music and packaging resources: failures are only printed.
    bgm_packaging::init_default_resources_at_startup(app.resource_dir());
    if (start_local_api) start_local_api();
    // Skill-extension information: a failure is only reported.
    runtime::refresh_skill_extensions_at_startup();
    // Probed in the background now, so the first status poll already knows
    // the FFmpeg tools and none waits for them.
    runtime::refresh_ffmpeg_runtime_status_in_background();
    return {};
}

}  // namespace tarvo
