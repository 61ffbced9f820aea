#pragma once
// Online preset packages made at test time from our own presets, and the
// catalogue the fake web service offers them in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/preset_fixtures.h"
#include "support/zip_writer.h"

namespace tarvo::testing {

// Every file and folder of the preset as ZIP entries, named below `prefix`
// ("" puts the preset's files at the archive's top; "x/" wraps them).
std::vector<ZipTestEntry> preset_package_entries(const PresetShape& shape, std::string_view prefix);

// A package wrapping the preset in one top-level folder of its name.
std::string build_preset_package(const PresetShape& shape);

struct OnlinePresetOffer {
    std::string slug;
    std::string name;
    std::vector<std::string> tags;
    std::vector<std::string> category_ids;
    bool ai_editing_ready = false;
    std::string status = "published";
    std::uint64_t download_count = 0;
    std::int64_t published_at = 0;  // seconds
    std::string package;            // the ZIP bytes served under /down/presets/<slug>.zip
    // When set, the download grant names this digest instead of the package's.
    std::string granted_sha256;
};

// `count` presets with a few tags and categories; every fifth is ready for
// AI editing, and one more offer is a draft (which the page must not show).
std::vector<OnlinePresetOffer> default_online_preset_offers(std::size_t count);

}  // namespace tarvo::testing
