#pragma once
// The library status the page redraws from after every change: every library
// with its counters and the 2,000 most recently changed materials.

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// SucaiDbStatus: {db_path, libraries, collections (always []), materials,
// warnings}. A row that cannot be read is left out and named in `warnings`.
Result<json::Value> get_sucai_db_status();

}  // namespace tarvo::sucai
