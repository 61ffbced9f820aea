#pragma once
// Opening a URL or a path with the desktop's own handler for it (the file
// manager for a folder). Argument vector only; the handler itself is not
// waited for, only the desktop's launcher's first answer.

#include <string>

#include "app/result.h"

namespace tarvo::platform {

// The error text says why nothing could be started: the system's reason, or
// that the desktop has no program for the target.
Status open_with_system_handler(const std::string& target);

}  // namespace tarvo::platform
