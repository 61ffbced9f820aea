#pragma once
// Synthetic JianyingPro drafts for tests and benchmarks: a small builder for
// hand-made cases, a draft nested arbitrarily deep, and a large draft shaped
// like the ones the editor saves (segments, materials, rich text, paths).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::testing {

class DraftBuilder {
public:
    DraftBuilder();

    DraftBuilder& canvas(std::uint64_t width, std::uint64_t height);
    DraftBuilder& duration(std::uint64_t microseconds);

    // Adds a material to a bucket and gives its id (the material's own `id`
    // when it has a string one, else a fresh one).
    std::string add_material(std::string_view bucket, json::Object material);
    // A text material whose `content` is rich-text JSON with one style over the whole text.
    std::string add_text(std::string_view text, json::Object extra = {});
    std::string add_video(std::string_view name, std::uint64_t width, std::uint64_t height, json::Object extra = {});
    std::string add_audio(std::string_view type, json::Object extra = {});

    // Adds a track and gives its track_index.
    std::size_t add_track(std::string_view type, json::Object extra = {});
    DraftBuilder& add_segment(std::size_t track, std::string_view material_id, std::uint64_t start_us,
                              std::uint64_t duration_us, json::Object extra = {});
    DraftBuilder& add_nested_draft(std::string_view id, json::Value draft, json::Object extra = {});

    const json::Value& value() const { return draft_; }
    json::Value build() const { return draft_; }
    std::string text() const { return json::write_compact(draft_); }

private:
    json::Object& materials();
    json::Array& bucket(std::string_view name);
    std::string next_id();

    json::Value draft_;
    std::size_t counter_ = 0;
};

// A draft whose only nested draft holds the next one, `depth` levels down.
// Built and torn down without recursion: the tree lives in an arena that is
// released in one piece.
struct DeepDraft {
    std::unique_ptr<json::bj::monotonic_resource> arena;  // declared first: outlives the value
    json::Value value;
};
DeepDraft make_deep_nested_draft(std::size_t depth);

// A draft of `segment_count` segments over video, text and audio tracks, with
// their materials and the helper materials the editor adds to each segment
// (speeds, canvases, animations, channel mappings); about 4 KB per segment.
std::string make_large_draft_text(std::size_t segment_count);

// A saved draft grown to about `target_bytes`: its timeline played again and
// again, each round after the last, with fresh ids for the round's segments
// and for every material (and every reference to one), so that a large draft
// holds the real draft's own kinds of material and segment many times over.
// Nothing when the text is no draft or its timeline holds no segment.
std::optional<std::string> grow_draft_text(std::string_view draft_text, std::size_t target_bytes);

}  // namespace tarvo::testing
