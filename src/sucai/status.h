#pragma once
// The library status the page redraws from after every change: every library
// with its counters and the 2,000 most recently changed materials.

#include <cstddef>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// The most materials a status lists.
inline constexpr std::size_t kSucaiStatusMaterialLimit = 2000;

// SucaiDbStatus: {db_path, libraries, collections (always []), materials,
// warnings}. A row that cannot be read is left out and named in `warnings`.
// `material_limit` lists fewer materials (a screen that shows the search's
// pages asks for none); above kSucaiStatusMaterialLimit it is that limit.
Result<json::Value> get_sucai_db_status(std::size_t material_limit = kSucaiStatusMaterialLimit);

}  // namespace tarvo::sucai
