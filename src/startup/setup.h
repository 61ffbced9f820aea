#pragma once
// The one-time setup of the running application, after its window exists:
// the host's own steps (window icon, tray), the material folders in the asset
// scope, then the background services as their subsystems exist.

#include <functional>

#include "app/host.h"
#include "app/result.h"

namespace tarvo {

struct HostSetupSteps {
    // Each fatal when it fails; absent for a host without them (the web host).
    std::function<Status()> set_window_icon;
    std::function<Status()> create_tray;
};

// `start_local_api` starts the local agent API's listener (absent in tests
// that do not want one).
Status setup_application(host::App& app, const HostSetupSteps& host,
                         const std::function<void()>& start_local_api = {});

}  // namespace tarvo
