/*
 * Turns presets into ZIP packages by writing each one to a temporary folder, reading the tree back
 * as archive entries and deleting the folder. The catalogue sends its offers through that same
 * path, so the manifest in a package carries the offer's slug and name. The offers' fields derive
 * from their position, so the same count gives the same catalogue data.
 */
#include "support/online_preset_fixtures.h"

#include <filesystem>

#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

// `prefix` is put before each name as it stands, so it must end in a slash to act as a folder.
// File contents are in the entries before the temporary folder goes.
std::vector<ZipTestEntry> preset_package_entries(const PresetShape& shape, std::string_view prefix) {
    const fs::path parent = make_temp_dir("package");
    const fs::path folder = write_preset(parent, shape);
    std::vector<ZipTestEntry> entries;
    if (!prefix.empty()) entries.push_back({.name = std::string(prefix), .data = "", .method = kZipStored});
    std::vector<fs::path> paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) paths.push_back(it->path());
    // Directory iteration has no set order; sorting makes the entry order repeatable and puts a
    // folder before what it holds.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const std::string relative = fs::relative(path, folder).generic_string();
        if (fs::is_directory(path)) {
            entries.push_back({.name = std::string(prefix) + relative + "/", .data = "", .method = kZipStored});
        } else {
            entries.push_back({.name = std::string(prefix) + relative, .data = read_text_file(path)});
        }
    }
    fs::remove_all(parent);
    return entries;
}

std::string build_preset_package(const PresetShape& shape) {
    return build_zip(preset_package_entries(shape, shape.folder + "/"));
}

std::vector<OnlinePresetOffer> default_online_preset_offers(std::size_t count) {
    static const std::vector<std::string> kTags = {"花字", "口播", "综艺", "标题"};
    std::vector<OnlinePresetOffer> offers;
    // The one turn beyond `count` makes the draft: count 4 gives offers 01 to 05, and 05 is the
    // draft.
    for (std::size_t i = 1; i <= count + 1; ++i) {
        const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        OnlinePresetOffer offer;
        offer.slug = "online-preset-" + number;
        offer.name = "在线预设 " + number;
        offer.tags = {kTags[i % kTags.size()]};
        if (i % 5 == 1) offer.tags.push_back("AI适配标准黑");
        offer.category_ids = {i % 3 == 0 ? "latest" : "default"};
        offer.ai_editing_ready = i % 5 == 1;
        // Scatters the counts so that download order differs from publishing order: offers 1, 2
        // and 3 get 37, 74 and 10.
        offer.download_count = (i * 37) % 101;
        offer.published_at = 1'760'000'000 + static_cast<std::int64_t>(i) * 3600;
        // The name changes before the package is built, so the manifest inside carries it too.
        if (i == count + 1) {
            offer.status = "draft";
            offer.name = "草稿预设";
        }
        offer.package = build_preset_package(
            PresetShape{.folder = offer.slug, .id = offer.slug, .name = offer.name, .texts = {"在线字幕" + number}});
        offers.push_back(std::move(offer));
    }
    return offers;
}

}  // namespace tarvo::testing
