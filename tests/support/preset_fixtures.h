#pragma once
// Combination presets and a JianyingPro preset folder for tests, benchmarks
// and the shipped collection, all made from our own draft content.

#include <cstdint>
#include <filesystem>

#include "support/tree_snapshot.h"
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::testing {

struct PresetShape {
    std::string folder;  // the preset folder's name
    std::optional<std::string> id;  // manifest `id`; none leaves it out
    std::optional<std::string> name;  // manifest `name`
    std::vector<std::string> texts = {"青禾示例字幕"};  // one text segment each, 1 s apart
    double text_y = -0.6;  // /clip/transform/y of every text segment
    std::string font = "思源黑体";
    // Files below the preset's `Resources` (relative path → content); the
    // draft names each as ".../Resources/<relative path>".
    std::map<std::string, std::string> resources;
    bool write_manifest = true;
    bool write_draft = true;
    bool cover = false;  // <folder>.png beside the manifest
    json::Object manifest_extra;
    std::size_t draft_padding = 0;  // bytes of extra material text, for large drafts
};

// Writes <parent>/<folder> as a preset of the system (manifest, preset_draft,
// Resources) and gives its path.
std::filesystem::path write_preset(const std::filesystem::path& parent, const PresetShape& shape);

// JianyingPro's preset folder as JianyingPro lays it out below `base`:
// JianyingPro/User Data/Presets/Combination/{Presets,Resources}, with an index
// holding one category and one preset of JianyingPro's own (with members the
// system does not know), that preset's folder and one shared resource.
struct JianyingFixture {
    std::filesystem::path user_data;  // .../JianyingPro/User Data
    std::filesystem::path store;      // .../Combination/Presets
    std::filesystem::path resources;  // .../Combination/Resources
    std::filesystem::path index() const { return store / "CombinationPresetVirtualStore.json"; }
};
JianyingFixture make_jianying_fixture(const std::filesystem::path& base);

// The JianyingPro-own ids in the fixture's index.
inline constexpr const char* kFixtureCategoryId = "0A7D2E44-1B5C-4F0E-9D3A-6C2B8E1F4A90";
inline constexpr const char* kFixturePresetId = "jy-own-preset-0001";


// The shipped collection: two presets and builtin-index.json in `folder`.
void write_builtin_collection(const std::filesystem::path& folder);

}  // namespace tarvo::testing
