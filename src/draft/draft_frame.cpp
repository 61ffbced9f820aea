/*
 * Finds a draft's canvas size and length by searching the root first and then the drafts nested in
 * its materials, level by level. Size and length are settled separately, so they may come from
 * different drafts, and whichever is not found stays 0.
 */
#include "draft/draft_frame.h"

#include <unordered_set>
#include <vector>

#include "draft/draft_model.h"

namespace tarvo::draft {

namespace {

constexpr std::size_t kMaxNestedDrafts = 256;

}  // namespace

DraftFrame draft_frame(const json::Value& root) {
    DraftFrame frame;
    bool sized = false;
    bool timed = false;
    // Breadth first over nested drafts, each visited once and the walk bounded,
    // so a cycle or a deep file cannot run away.
    std::vector<const json::Value*> pending{&root};
    std::unordered_set<const json::Value*> seen;
    // The bound counts queue entries taken, the root and repeats included; the walk ends early
    // once both values are known.
    for (std::size_t next = 0; next < pending.size() && next < kMaxNestedDrafts && !(sized && timed); ++next) {
        const json::Value* draft = pending[next];
        if (!seen.insert(draft).second) continue;
        const std::uint64_t width = json_u64(at_pointer(draft, "/canvas_config/width"));
        const std::uint64_t height = json_u64(at_pointer(draft, "/canvas_config/height"));
        // Width and height are taken as a pair: 1920 by 0 leaves the size open for a nested draft.
        if (!sized && width > 0 && height > 0) {
            frame.width = width;
            frame.height = height;
            sized = true;
        }
        const std::uint64_t duration_ms = json_us_to_ms(member(draft, "duration"));
        // Tested after rounding, so 400 us becomes 0 ms and counts as no length.
        if (!timed && duration_ms > 0) {
            frame.duration_ms = duration_ms;
            timed = true;
        }
        for (const json::Value& entry : elements(at_pointer(draft, "/materials/drafts"))) {
            const json::Value* nested = member(entry, "draft");
            if (nested != nullptr && nested->is_object()) pending.push_back(nested);
        }
    }
    return frame;
}

}  // namespace tarvo::draft
