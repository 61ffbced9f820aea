#pragma once
// The canvas and the length a draft shows, as the app reads them: the top
// level's `canvas_config` and `duration`, and for a compound clip's draft
// whose top level gives none, its nested draft's.

#include <cstdint>

#include "app/json.h"

namespace tarvo::draft {

struct DraftFrame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t duration_ms = 0;
};

DraftFrame draft_frame(const json::Value& root);

}  // namespace tarvo::draft
