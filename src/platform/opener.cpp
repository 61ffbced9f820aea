#include "platform/opener.h"

#include <chrono>

#include "platform/process.h"

namespace tarvo::platform {

Status open_with_system_handler(const std::string& target) {
#ifdef _WIN32
    return spawn_detached("explorer.exe", {target});
#else
    // xdg-open hands the target on and ends at once; where the desktop has
    // nothing to open it with, it ends with a code of its own instead. A
    // handler it runs in its place and that still runs later is a success.
    const auto code = TRY(spawn_detached_watched("xdg-open", {target}, std::chrono::milliseconds(1500)));
    if (code && *code != 0) return fail("桌面没有可以打开它的程序（xdg-open 结束码 " + std::to_string(*code) + "）");
    return {};
#endif
}

}  // namespace tarvo::platform
