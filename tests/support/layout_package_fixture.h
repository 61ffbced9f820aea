#pragma once
// Layout templates built at test time: drafts whose materials carry the
// A-roll and B-roll markers, template folders on disk, and the layout package
// ZIP the fake web service offers.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::testing {

// A draft with `aroll` A-roll videos (scaled to 0.5 and lifted to the top
// band) and `broll` B-roll videos, each with a segment on a track, and one
// text at the bottom band.
json::Value layout_draft(int aroll, int broll);

// <parent>/<name>/preset_draft/draft_content.json with layout_draft(aroll, broll).
std::filesystem::path write_layout_template(const std::filesystem::path& parent, const std::string& name, int aroll,
                                            int broll);

struct LayoutPackageTemplate {
    std::string folder;
    int aroll = 1;
    int broll = 1;
    std::string layout_json;  // shipped layout.json; none when empty
};

// A ZIP holding the templates below `top` ("" for the top of the archive),
// and `padding` bytes of incompressible data so that a download reports
// progress on its way.
std::string build_layout_package_zip(const std::vector<LayoutPackageTemplate>& templates,
                                     const std::string& top = "", std::size_t padding = 0);

// The package the fake web service offers by default: two templates.
std::vector<LayoutPackageTemplate> default_layout_package_templates();

}  // namespace tarvo::testing
