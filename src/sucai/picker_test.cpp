/*
 * Checks the parts of the picker that need no user: file URL to path, extension to kind, and the
 * contents of the dialog request. No dialog opens and no file has to exist, since the paths are
 * handled as text alone.
 */
#include "sucai/picker.h"

#include <gtest/gtest.h>

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;

TEST(SucaiPicker, OnlyFileUrlsOfThisMachineBecomePaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"file:///home/u/a%20b.mp4", "/home/u/a b.mp4"},
        {"file://localhost/tmp/%E7%B4%A0.png", "/tmp/素.png"},
        {"FILE://LOCALHOST/x", "/x"},
        {"file://server/share/a.mp4", std::nullopt},
        {"smb://server/share/a.mp4", std::nullopt},
        {"file:///tmp/bad%2", std::nullopt},
        {"file:///tmp/nul%00", std::nullopt},
        {"file://", std::nullopt},
    };
    for (const auto& [url, path] : cases) {
        const auto got = local_path_of_file_url(url);
        // ASSERT, since the check below reads the value in `got`.
        ASSERT_EQ(got.has_value(), path.has_value()) << url;
        if (path) {
            EXPECT_EQ(got->string(), *path);
        }
    }
}

TEST(SucaiPicker, PicturesByTheirExtensionEverythingElseIsVideo) {
    for (const char* name : {"Shot.JPG", "a.jpeg", "b.Png", "c.webp", "d.gif", "e.BMP"}) {
        EXPECT_EQ(sucai_picked_asset_type(fs::path("/c") / name), "image") << name;
    }
    // A tiff is not among the listed picture extensions, so it counts as video.
    for (const char* name : {"a.mov", "b.webm", "noext", "c.tiff", ".png"}) {
        EXPECT_EQ(sucai_picked_asset_type(fs::path("/c") / name), "video") << name;
    }
}

TEST(SucaiPicker, TheDialogAsksForOneMediaFile) {
    const auto request = sucai_material_pick_request();
    EXPECT_EQ(request.title, "选择素材");
    EXPECT_EQ(request.filter_name, "视频和图片素材");
    EXPECT_EQ(request.extensions,
              (std::vector<std::string>{"mp4", "mov", "webm", "m4v", "jpg", "jpeg", "png", "webp", "gif", "bmp"}));
}

}  // namespace
}  // namespace tarvo::sucai
