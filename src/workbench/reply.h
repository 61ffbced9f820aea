#pragma once
// What a workbench route answers: an HTTP status and a JSON object. The
// local API's router sends it as it is.

#include <cstdint>

#include "app/json.h"

namespace tarvo::workbench {

struct WorkbenchReply {
    std::uint16_t status = 200;
    json::Object body;
};

}  // namespace tarvo::workbench
