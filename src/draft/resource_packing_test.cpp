#include "draft/resource_packing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/json.h"
#include "app/paths.h"
#include "draft/resources_package.h"
#include "support/media_samples.h"
#include "support/temp_data_root.h"

namespace tarvo::draft {
namespace {

namespace fs = std::filesystem;
using testing::kMp4;
using testing::kPng;
using testing::kWav;
using testing::write_text_file;

TEST(MediaSniffing, KnowsEachKindByItsFirstBytes) {
    struct Case {
        const char* name;
        std::string head;
        std::optional<MediaKind> kind;
    };
    const std::string ts = [] {
        std::string packets(400, 'x');
        packets[0] = packets[188] = packets[376] = 0x47;
        return packets;
    }();
    const Case cases[] = {
        {"png", kPng, MediaKind::image},
        {"jpeg", "\xFF\xD8\xFF\xE0jfif", MediaKind::image},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), MediaKind::image},
        {"heic", std::string("\0\0\0\x18" "ftypheic", 12), MediaKind::image},
        {"mp4", kMp4, MediaKind::video},
        {"quicktime without ftyp", std::string("\0\0\0\x08wide", 8), MediaKind::video},
        {"matroska", "\x1A\x45\xDF\xA3rest", MediaKind::video},
        {"transport stream", ts, MediaKind::video},
        {"m4a", std::string("\0\0\0\x18" "ftypM4A ", 12), MediaKind::audio},
        {"wav", kWav, MediaKind::audio},
        {"mp3 with a tag", "ID3\x04rest", MediaKind::audio},
        {"mp3 frame", "\xFF\xFB\x90\x64", MediaKind::audio},
        {"flac", "fLaC", MediaKind::audio},
        {"truetype", std::string("\0\x01\0\0\0\x10", 6), MediaKind::font},
        {"opentype", std::string("OTTO\0\x10", 6), MediaKind::font},
        {"private key", "-----BEGIN OPENSSH PRIVATE KEY-----\n", std::nullopt},
        {"passwd", "root:x:0:0:root:/root:/bin/bash\n", std::nullopt},
        {"sqlite", std::string("SQLite format 3\0", 16), std::nullopt},
        {"zip", "PK\x03\x04", std::nullopt},
        {"empty", "", std::nullopt},
        {"cut short", "\x89PN", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sniff_media_kind(c.head), c.kind) << c.name;
}

// A template draft from outside names files all over the computer; only the
// user's media and the template's own files reach the package.
class PackingRules : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::path(std::getenv("HOME"));
        draft_dir = data_root.data_root() / "templates" / "video" / "Tpl" / "preset_draft";
        package = draft_dir.parent_path() / "Tpl" / "staging";
        write_text_file(draft_dir / "draft_content.json", "{}");
    }

    // The status of the one diagnostic the material's path gets, with its
    // message when it was refused.
    std::pair<std::string, std::string> collect(const fs::path& path, std::string_view bucket) {
        json::Array diagnostics;
        json::Object material{{"path", path.string()}};
        const Status done =
            collect_template_resources(material, bucket, "m", package, draft_dir, index, resources, diagnostics);
        EXPECT_TRUE(done) << done.error();
        EXPECT_EQ(diagnostics.size(), 1u) << path;
        if (diagnostics.empty()) return {};
        const json::Object& d = diagnostics.front().as_object();
        const auto* message = d.if_contains("message");
        return {std::string(d.at("status").as_string()), message ? std::string(message->as_string()) : ""};
    }

    testing::TempDataRoot data_root;
    fs::path home, draft_dir, package;
    PackagedResourceIndex index;
    json::Array resources;
};

TEST_F(PackingRules, PacksTheUsersMediaAndTheTemplatesOwnFilesAndNothingElse) {
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
    write_text_file(home / ".ssh" / "id_rsa", key);
    write_text_file(home / ".ssh" / "shot.png", kPng);  // media, but in a hidden folder
    write_text_file(home / "Videos" / "clip.mp4", kMp4);
    write_text_file(home / "Music" / "song.wav", kWav);
    write_text_file(home / "Pictures" / "a.png", kPng);
    write_text_file(home / "Videos" / "notes.mp4", "plain text named as a video");
    write_text_file(home / "Effects" / "glow" / "effect.json", "{}");
    fs::create_symlink(home / ".ssh" / "id_rsa", home / "Pictures" / "innocent.png");
    const fs::path settings = app_data_dir() / "client-settings.sqlite3";
    write_text_file(settings, kPng);  // even media-looking bytes stay where the client keeps its data
    const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / std::string(kAppIdentifier) / "key.png";
    write_text_file(config, kPng);
    write_text_file(draft_dir.parent_path() / "Resources" / "lut.cube", "LUT_3D_SIZE 2");
    write_text_file(draft_dir / "effect" / "config.json", "{}");
    const fs::path editor_effect = app_data_dir().parent_path() / "JianyingPro" / "User Data" / "Effects" / "e1";
    write_text_file(editor_effect / "effect.json", "{}");

    struct Case {
        fs::path path;
        const char* bucket;
        const char* status;
        const char* why;  // the refusal's reason, for a refused path
    };
    const Case cases[] = {
        {home / ".ssh", "stickers", "not_packed", "隐藏文件夹中的文件不随模板打包"},
        {home / ".ssh" / "id_rsa", "videos", "not_packed", "隐藏文件夹中的文件不随模板打包"},
        {home / ".ssh" / "shot.png", "images", "not_packed", "隐藏文件夹中的文件不随模板打包"},
        {home / "Pictures" / "innocent.png", "images", "not_packed", "隐藏文件夹中的文件不随模板打包"},
        {"/etc/passwd", "audios", "not_packed", "系统目录中的文件不随模板打包"},
        {"/etc/hostname", "texts", "not_packed", "系统目录中的文件不随模板打包"},
        {"/proc/self/environ", "videos", "not_packed", "系统目录中的文件不随模板打包"},
        {"/sys/kernel", "effects", "not_packed", "系统目录中的文件不随模板打包"},
        {settings, "images", "not_packed", "本程序数据目录中的文件不随模板打包"},
        {app_data_dir(), "effects", "not_packed", "本程序数据目录中的文件不随模板打包"},
        {config, "images", "not_packed", "本程序配置目录中的文件不随模板打包"},
        {home / "Videos" / "notes.mp4", "videos", "not_packed", "内容不是视频或图片文件"},
        {home / "Pictures" / "a.png", "audios", "not_packed", "内容不是音频或视频文件"},
        {home / "Videos" / "clip.mp4", "stickers", "not_packed", "内容不是图片文件"},
        {home / "Effects" / "glow", "effects", "not_packed", "文件夹不在模板、草稿或剪映的资源目录中"},
        {home / "Videos" / "clip.mp4", "videos", "local_packaged", nullptr},
        {home / "Pictures" / "a.png", "videos", "local_packaged", nullptr},
        {home / "Music" / "song.wav", "audio_effects", "local_packaged", nullptr},
        {draft_dir.parent_path() / "Resources" / "lut.cube", "effects", "local_packaged", nullptr},
        {draft_dir / "effect", "effects", "local_packaged", nullptr},
        {editor_effect, "text_templates", "local_packaged", nullptr},
    };
    for (const Case& c : cases) {
        const auto [status, message] = collect(c.path, c.bucket);
        EXPECT_EQ(status, c.status) << c.path << " in " << c.bucket;
        if (c.why != nullptr) {
            EXPECT_EQ(message, "未打包：" + display_path(c.path) + "（" + c.why + "）") << c.path;
        }
    }
    // Nothing of a refused path was read into the package.
    for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        const std::string copied = testing::read_text_file(it->path());
        EXPECT_EQ(copied.find("secret"), std::string::npos) << it->path();
        EXPECT_NE(copied, "plain text named as a video") << it->path();
    }
    EXPECT_EQ(resources.size(), 6u);
}

TEST_F(PackingRules, TheSizeBoundHoldsBeforeAnythingIsRead) {
    EXPECT_EQ(resource_size_refusal("/x/a.mp4", kMaxPackedResourceBytes), std::nullopt);
    EXPECT_EQ(resource_size_refusal("/x/a.mp4", kMaxPackedResourceBytes + 1),
              "未打包：/x/a.mp4（超过 8 GB 的打包上限）");
    // A sparse file beyond the bound: refused by its size, never hashed or copied.
    const fs::path huge = home / "Videos" / "huge.mp4";
    write_text_file(huge, kMp4);
    fs::resize_file(huge, kMaxPackedResourceBytes + 1);
    const auto [status, message] = collect(huge, "videos");
    EXPECT_EQ(status, "not_packed");
    EXPECT_EQ(message, "未打包：" + display_path(huge) + "（超过 8 GB 的打包上限）");
    EXPECT_TRUE(resources.empty());
}

}  // namespace
}  // namespace tarvo::draft
