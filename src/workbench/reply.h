#pragma once
// What a workbench route answers: an HTTP status and a JSON object. The
// local API's router sends it as it is, or its text when the route wrote it
// already.

#include <cstdint>
#include <optional>
#include <string>

#include "app/json.h"

namespace tarvo::workbench {

struct WorkbenchReply {
    std::uint16_t status = 200;
    json::Object body;
    std::optional<std::string> text;  // `body` written compact
};

}  // namespace tarvo::workbench
