/*
 * Builds layout templates as draft JSON and gives them out either as a folder on disk or as a ZIP
 * archive. Both routes take the draft from the same generator, so equal counts give the same JSON
 * in either form. Inside a draft, material ids tie the two halves together: each segment names the
 * material it shows. Nothing is kept between calls.
 */
#include "support/layout_package_fixture.h"

#include <random>

#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::testing {

namespace {

json::Object video(const std::string& id, const std::string& name) {
    json::Object o;
    o["id"] = id;
    o["material_name"] = name;
    o["type"] = "video";
    o["path"] = "/materials/" + id + ".mp4";
    return o;
}

// One scale serves both axes, so the picture keeps its proportions. The horizontal offset stays at
// 0; a positive `offset_y` lies towards the top, a negative one towards the bottom.
json::Object segment(const std::string& material_id, double scale, double offset_y) {
    json::Object clip;
    clip["scale"] = json::Object{{"x", scale}, {"y", scale}};
    clip["transform"] = json::Object{{"x", 0.0}, {"y", offset_y}};
    json::Object o;
    o["material_id"] = material_id;
    o["clip"] = std::move(clip);
    return o;
}

}  // namespace

json::Value layout_draft(int aroll, int broll) {
    json::Array videos;
    json::Array segments;
    for (int i = 0; i < aroll; ++i) {
        const std::string id = "aroll-" + std::to_string(i + 1);
        videos.emplace_back(video(id, "TARVO_AROLL 口播 " + std::to_string(i + 1)));
        segments.emplace_back(segment(id, 0.5, 0.5));
    }
    for (int i = 0; i < broll; ++i) {
        const std::string id = "broll-" + std::to_string(i + 1);
        videos.emplace_back(video(id, "TARVO_BROLL 素材 " + std::to_string(i + 1)));
        segments.emplace_back(segment(id, 1.0, 0.0));
    }
    json::Array texts;
    texts.emplace_back(json::Object{{"id", "text-1"}, {"content", "标题"}});
    // The text's segment joins the videos' segments on the one track, whose type is "video".
    // layout_draft(1, 2) thus gives three videos, one text and four segments.
    segments.emplace_back(segment("text-1", 1.0, -0.6));
    json::Object materials;
    materials["videos"] = std::move(videos);
    materials["texts"] = std::move(texts);
    json::Array tracks;
    tracks.emplace_back(json::Object{{"type", "video"}, {"segments", std::move(segments)}});
    json::Object draft;
    draft["materials"] = std::move(materials);
    draft["tracks"] = std::move(tracks);
    return draft;
}

std::filesystem::path write_layout_template(const std::filesystem::path& parent, const std::string& name, int aroll,
                                            int broll) {
    const auto folder = parent / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", json::write_compact(layout_draft(aroll, broll)));
    return folder;
}

std::string build_layout_package_zip(const std::vector<LayoutPackageTemplate>& templates, const std::string& top,
                                     std::size_t padding) {
    // The slash is added only for a named top folder, so an empty `top` gives entry names without
    // a leading slash. With `top` "pkg", a template lands at
    // pkg/layout-split/preset_draft/draft_content.json.
    const std::string prefix = top.empty() ? "" : top + "/";
    std::vector<ZipTestEntry> entries;
    for (const auto& t : templates) {
        entries.push_back({.name = prefix + t.folder + "/preset_draft/draft_content.json",
                           .data = json::write_compact(layout_draft(t.aroll, t.broll))});
        if (!t.layout_json.empty()) entries.push_back({.name = prefix + t.folder + "/layout.json", .data = t.layout_json});
    }
    if (padding > 0) {
        // The fixed seed gives the same bytes on every call of the same size, and storing them
        // uncompressed keeps the entry at `padding` bytes.
        std::mt19937_64 random(7);
        std::string data(padding, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        entries.push_back({.name = prefix + "assets/padding.bin", .data = std::move(data), .method = kZipStored});
    }
    return build_zip(entries);
}

std::vector<LayoutPackageTemplate> default_layout_package_templates() {
    return {
        {.folder = "layout-pip-top", .aroll = 1, .broll = 1,
         .layout_json = R"({"name":"画中画上方","enabled":true,"ai_auto_use":true,"ai_description":"口播人物在上，素材在下"})"},
        {.folder = "layout-split", .aroll = 0, .broll = 2, .layout_json = R"({"name":"双素材分屏"})"},
    };
}

}  // namespace tarvo::testing
