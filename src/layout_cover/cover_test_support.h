#pragma once
// Small cover templates for the cover library's tests.

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::layout_cover::testing {

// A draft with one text material shown by one segment.
inline std::string one_slot_draft(const std::string& text = "标题文字") {
    return R"({"materials":{"texts":[{"id":"t1","content":"{\"text\":\")" + text +
           R"(\"}"}]},"tracks":[{"segments":[{"material_id":"t1","target_timerange":{"start":0,"duration":1000000}}]}]})";
}

inline void write_cover_template(const std::filesystem::path& folder, const std::string& text = "标题文字") {
    tarvo::testing::write_text_file(folder / "preset_draft" / "draft_content.json", one_slot_draft(text));
}

// The entries of a ZIP holding one template below `prefix` ("" or "name/").
inline std::vector<tarvo::testing::ZipTestEntry> template_zip_entries(const std::string& prefix) {
    return {{.name = prefix + "preset_draft/draft_content.json", .data = one_slot_draft()},
            {.name = prefix + "cover.png", .data = "png"}};
}

// A data root of its own and an app whose agent kit holds `cover-templates`
// only when a test writes there.
struct CoverLibraryFixture {
    tarvo::testing::TempDataRoot root;
    std::filesystem::path resources = tarvo::testing::make_temp_dir("cover-resources");
    std::filesystem::path kit = resources / "tarvo-agent-kit";
    tarvo::testing::FakeApp app;

    CoverLibraryFixture() {
        std::filesystem::create_directories(kit);
        app.set_resource_dir(resources);
    }
    std::filesystem::path builtin() const { return kit / "cover-templates"; }
    std::filesystem::path library() const { return root.data_root() / "cover-templates"; }
};

}  // namespace tarvo::layout_cover::testing
