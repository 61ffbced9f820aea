#pragma once
// Opening a URL or a path with the desktop's own handler for it (the file
// manager for a folder). Argument vector only; the handler is not waited for.

#include <string>

#include "app/result.h"

namespace tarvo::platform {

// The error text is the system's reason the handler could not be started.
Status open_with_system_handler(const std::string& target);

}  // namespace tarvo::platform
