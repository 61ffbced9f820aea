#pragma once
// Taking one material file out of the library window: a system drag of the
// file, or showing it in the desktop's file manager.

#include <atomic>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// The file to offer and the thumbnail to show while dragging.
Result<host::FileDragRequest> run_sucai_material_drag(std::string_view material_id);

// {result: "dropped"|"cancelled", cursor_x, cursor_y}; one drag at a time.
Result<json::Value> start_sucai_material_drag(const std::shared_ptr<host::Window>& window,
                                              std::string_view material_id);

// Opens the folder of the material's file with the system opener.
Status reveal_sucai_material(std::string_view material_id);

}  // namespace tarvo::sucai
