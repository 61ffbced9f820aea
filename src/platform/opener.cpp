#include "platform/opener.h"

#include "platform/process.h"

namespace tarvo::platform {

Status open_with_system_handler(const std::string& target) {
#ifdef _WIN32
    return spawn_detached("explorer.exe", {target});
#else
    return spawn_detached("xdg-open", {target});
#endif
}

}  // namespace tarvo::platform
