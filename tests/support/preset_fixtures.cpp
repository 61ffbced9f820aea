/*
 * Writes preset folders to disk from a description of their shape, and builds two larger fixtures
 * on top of that: an editor's preset store with its index, and the shipped collection with its
 * own. Both fixtures write their presets through the same function and add a hand-written index
 * beside them. The ids, names and folder names in an index repeat those given to the presets, so a
 * change to one side has to be made on the other.
 */
#include "support/preset_fixtures.h"

#include <stdexcept>

#include "support/draft_fixtures.h"
#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

namespace {

// A 4x4 green PNG, so a cover shows as an image.
const std::string kCoverPng("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08\x02\x00\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xd0\xeb\x0e\x87\x23\x06\xe2\x38\x00\xb7\xb3\x11\x01\xbd\xc6\x46\xdb\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 73);

}  // namespace

// The folder is made first, so it exists even when the shape turns off the manifest, the draft and
// the cover. Each part is written independently of the others, which lets a test make an
// incomplete preset.
fs::path write_preset(const fs::path& parent, const PresetShape& shape) {
    const fs::path folder = parent / shape.folder;
    fs::create_directories(folder);
    if (shape.write_manifest) {
        // The extra members go in first, so a set `id` or `name` in the shape wins over a member
        // of the same key. When the shape leaves one out, the value from `manifest_extra` stays.
        json::Object manifest = shape.manifest_extra;
        if (shape.id) manifest["id"] = *shape.id;
        if (shape.name) manifest["name"] = *shape.name;
        write_text_file(folder / (shape.folder + ".json"), json::write_pretty(manifest));
    }
    if (shape.write_draft) {
        DraftBuilder draft;
        draft.canvas(1080, 1920);
        const auto track = draft.add_track("text");
        // Times are in microseconds. The segments follow each other without a gap: three texts
        // start at 0, 1'000'000 and 2'000'000.
        std::uint64_t start = 0;
        for (const auto& text : shape.texts) {
            const auto id = draft.add_text(text, json::Object{{"font_name", shape.font}});
            draft.add_segment(track, id, start, 1'000'000,
                              json::Object{{"clip", json::Object{{"transform", json::Object{{"x", 0.0}, {"y", shape.text_y}}}}}});
            start += 1'000'000;
        }
        // Each resource also becomes a sticker material, so the draft refers to every file written
        // below Resources. The path starts with a placeholder instead of a real folder, so the
        // draft does not depend on where the preset lies.
        for (const auto& [relative, content] : shape.resources) {
            (void)content;
            draft.add_material("stickers",
                               json::Object{{"path", "##_draftpath_placeholder_##/Resources/" + relative},
                                            {"type", "sticker"}});
        }
        if (shape.draft_padding > 0) {
            draft.add_material("placeholders", json::Object{{"note", std::string(shape.draft_padding, 'x')}});
        }
        write_text_file(folder / "preset_draft" / "draft_content.json", draft.text());
    }
    // Resources are written even when `write_draft` is off, which gives files that no draft names.
    for (const auto& [relative, content] : shape.resources) write_text_file(folder / "Resources" / relative, content);
    if (shape.cover) write_text_file(folder / (shape.folder + ".png"), kCoverPng);
    return folder;
}

// The preset's folder and the index must agree: the id and name set here appear again in the index
// text. The shared resource lies beside the store, not inside the preset's own folder.
JianyingFixture make_jianying_fixture(const fs::path& base) {
    JianyingFixture f;
    f.user_data = base / "JianyingPro" / "User Data";
    f.store = f.user_data / "Presets" / "Combination" / "Presets";
    f.resources = f.user_data / "Presets" / "Combination" / "Resources";
    fs::create_directories(f.store);
    fs::create_directories(f.resources);
    write_text_file(f.resources / "shared.png", "jianying shared resource");
    PresetShape own;
    own.folder = "剪映自带预设";
    own.id = kFixturePresetId;
    own.name = "剪映自带";
    write_preset(f.store, own);
    // Shaped like the index JianyingPro writes: its own key order and members
    // the system does not know, which must survive every edit.
    const std::string index = std::string(R"({"version":"5.9.0","preset_virtual_store":[)") +
                              R"({"type":0,"value":[{"type":0,"id":")" + kFixtureCategoryId +
                              R"(","name":"我的组合","create_time":1700000000,"import_time":1700000000,)"
                              R"("import_time_us":1700000000000000},{"type":1,"id":")" + kFixturePresetId +
                              R"(","name":"剪映自带","user_id":"42","save_from":1,"copyright_type":"",)"
                              R"("enterprise_id":"","subsystem_id":"","is_enterprise_edition":false,"extra":{"a":[1,2.5]}}]},)"
                              R"({"type":1,"value":[{"child_id":")" + kFixtureCategoryId +
                              R"(","parent_id":""},{"child_id":")" + kFixturePresetId + R"(","parent_id":")" +
                              kFixtureCategoryId + R"("}]}],"zz_tail":true})";
    // The index holds two lists. The first describes the entries, the category with type 0 and the
    // preset with type 1; the second links each `child_id` to its `parent_id`. The category has an
    // empty parent, and the preset's parent is the category. The text is written as it stands,
    // since building it from a json::Object could change the key order.
    write_text_file(f.index(), index);
    return f;
}

// The two presets differ on purpose in what they exercise: the first has two texts, a sticker
// resource and a cover, the second a single text at 0.7 instead of the default -0.6. Each `slug`
// in the index equals the preset's folder name, not its manifest id.
void write_builtin_collection(const fs::path& folder) {
    fs::create_directories(folder);
    PresetShape bold;
    bold.folder = "qinghe-bold-caption";
    bold.id = "tarvo-builtin-bold-caption";
    bold.name = "青禾粗体字幕";
    bold.texts = {"今天分享一个小技巧", "记得点赞收藏"};
    bold.resources = {{"stickers/qinghe-star.png", "our own star sticker"}};
    bold.cover = true;
    write_preset(folder, bold);
    PresetShape top;
    top.folder = "qinghe-top-title";
    top.id = "tarvo-builtin-top-title";
    top.name = "青禾顶部标题";
    top.texts = {"标题"};
    top.text_y = 0.7;
    write_preset(folder, top);
    write_text_file(folder / "builtin-index.json", R"({
  "presets": [
    {"slug": "qinghe-bold-caption", "name": "青禾粗体字幕", "category": "字幕", "tags": ["口播", "粗体"],
     "orientation": "portrait", "sort_order": 1},
    {"slug": "qinghe-top-title", "name": "青禾顶部标题", "category": "标题", "tags": ["标题"],
     "orientation": "portrait", "sort_order": 2}
  ]
}
)");
}

}  // namespace tarvo::testing
