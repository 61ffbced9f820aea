#include "template_test/packing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_extract.h"
#include "support/temp_data_root.h"

namespace tarvo::template_test {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

struct ZipListing {
    std::vector<std::string> names;
    std::vector<std::uint32_t> modes;
    std::vector<std::uint16_t> methods;
};

ZipListing list_zip(const fs::path& zip) {
    UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << zip;
    auto entries = read_zip_directory(fd.get());
    EXPECT_TRUE(entries) << (entries ? "" : entries.error());
    ZipListing out;
    if (!entries) return out;
    for (const auto& e : *entries) {
        out.names.push_back(e.name_text());
        out.modes.push_back(e.unix_mode().value_or(0) & 0777);
        out.methods.push_back(e.method);
    }
    return out;
}

std::string draft_with(const std::vector<std::string>& paths) {
    std::string materials;
    for (const auto& p : paths) {
        if (!materials.empty()) materials += ",";
        materials += "{\"path\":\"" + p + "\"}";
    }
    return R"({"materials":{"videos":[)" + materials + R"(]}})";
}

TEST(ResourceRefs, TheMarkerFindsSafeDistinctReferences) {
    const auto draft = *json::parse(R"({
        "b": ["C:\\Users\\u\\Combination\\Resources\\fonts\\A.ttf", "x/Resources/img/a.png?x=1"],
        "a": "/Resources/../secret.txt /Resources/C:/data/a.png /resources/low.png",
        "c": {"k": "/Resources/IMG/a.png", "l": "/Resources/img/A.PNG", "m": "/Resources//lead.png\"q"},
        "d": "two /Resources/one.png and /Resources/two.png#frag"
    })");
    EXPECT_EQ(collect_resource_refs(draft, "/Resources/"),
              (std::vector<std::string>{"fonts/A.ttf", "img/a.png", "lead.png", "one.png", "two.png"}));
    // Without the leading slash the marker also matches inside a longer name.
    const auto light = *json::parse(R"({"p": "C:/x/MyResources/a.png"})");
    EXPECT_EQ(collect_resource_refs(light, "Resources/"), (std::vector<std::string>{"a.png"}));
    const auto folded = *json::parse(R"(["/Resources/IMG/a.png", "/Resources/img/A.PNG"])");
    EXPECT_EQ(collect_resource_refs(folded, "/Resources/"), (std::vector<std::string>{"IMG/a.png"}));
}

TEST(ResourceRoot, CombinationFolderElseGrandparent) {
    const auto root = make_temp_dir("root");
    fs::create_directories(root / "Combination" / "Presets" / "p1");
    EXPECT_EQ(locate_preset_resource_root(root / "Combination" / "Presets" / "p1"),
              fs::canonical(root) / "Combination" / "Resources");
    fs::create_directories(root / "work" / "tpl");
    EXPECT_EQ(locate_preset_resource_root(root / "work" / "tpl"), root / "Resources");
}

class PackTest : public ::testing::Test {
protected:
    testing::TempDataRoot data_root;
    fs::path store = make_temp_dir("store") / "Combination";
    fs::path preset = store / "Presets" / "Travel";

    void SetUp() override {
        write_text_file(preset / "preset_draft" / "draft_content.json",
                        draft_with({"D:/Combination/Resources/img/b.png", "D:/Combination/Resources/A.png",
                                    "D:/Combination/Resources/fonts/a2.ttf", "D:/Combination/Resources/gone.mp4"}));
        write_text_file(preset / "cover.jpg", "cover");
        write_text_file(preset / "__pycache__" / "x.pyc", "x");
        write_text_file(preset / "sub" / ".GIT" / "config", "x");
        write_text_file(preset / "sub" / "old.ZIP", "x");
        write_text_file(preset / "sub" / "__PYCACHE__" / "kept.txt", "kept");
        fs::create_directories(preset / "empty");
        write_text_file(store / "Resources" / "img" / "b.png", "png-b");
        write_text_file(store / "Resources" / "A.png", "png-a");
        write_text_file(store / "Resources" / "fonts" / "a2.ttf", "font");
    }
    void TearDown() override { detail::set_zip_entry_fault(0); }
};

TEST_F(PackTest, PacksTheFolderWithItsResourcesBesideIt) {
    auto reply = pack_template_folder({"  \"" + (preset / "preset_draft" / "draft_content.json").string() + "\" "});
    ASSERT_TRUE(reply) << reply.error();
    const fs::path zip = store / "Presets" / "Travel.zip";
    EXPECT_EQ(json::write_compact_ordered(*reply),
              R"({"ok":false,"message":"模板 zip 已生成，但有资源缺失，请检查报告。","preset_dir":")" +
                  preset.string() + R"(","zip_path":")" + zip.string() + R"(","resource_root":")" +
                  (fs::canonical(store) / "Resources").string() +
                  R"(","resource_ref_count":4,"copied_resource_count":3,"missing_resources":["gone.mp4"]})");
    const auto listing = list_zip(zip);
    EXPECT_EQ(listing.names, (std::vector<std::string>{
                                 "Travel/Resources/A.png", "Travel/Resources/fonts/a2.ttf", "Travel/Resources/img/b.png",
                                 "Travel/cover.jpg", "Travel/preset_draft/draft_content.json",
                                 "Travel/sub/__PYCACHE__/kept.txt"}));
    for (auto mode : listing.modes) EXPECT_EQ(mode, 0644u);
    for (auto method : listing.methods) EXPECT_EQ(method, 8u);
    // The template folder is only read, and the work folder is gone.
    EXPECT_FALSE(fs::exists(preset / "Resources"));
    EXPECT_TRUE(fs::is_empty(data_root.data_root() / "template-tests" / "pack-temp"));
    const auto out = make_temp_dir("unzipped");
    ASSERT_TRUE(extract_zip_file(zip, out));
    EXPECT_EQ(read_text_file(out / "Travel" / "Resources" / "img" / "b.png"), "png-b");
}

TEST_F(PackTest, ANameWithADotGivesTheZipItsStemAndNoReferencesIsOk) {
    const fs::path dotted = make_temp_dir("tpl") / "summer.final";
    write_text_file(dotted / "preset_draft" / "draft_content.json", "{}");
    auto reply = pack_template_folder({dotted.string() + "/"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("ok"), true);
    EXPECT_EQ(reply->at("message").as_string(), "模板 zip 已生成。");
    EXPECT_EQ(reply->at("resource_ref_count"), 0);
    EXPECT_EQ(reply->at("missing_resources").as_array().size(), 0u);
    EXPECT_EQ(list_zip(dotted.parent_path() / "summer.zip").names,
              (std::vector<std::string>{"summer.final/preset_draft/draft_content.json"}));
}

TEST_F(PackTest, RefusalsComeBeforeAnythingIsWritten) {
    const auto dir = make_temp_dir("bad");
    write_text_file(dir / "notjson" / "preset_draft" / "draft_content.json", "{oops");
    fs::create_directories(dir / "nodraft");
    const struct {
        std::string input;
        std::string error_start;
    } cases[] = {
        {(dir / "missing").string(), "请选择有效的模板文件夹。"},
        {(dir / "nodraft").string(), "模板文件夹中缺少 preset_draft/draft_content.json。"},
        {(dir / "notjson").string(), "解析 draft_content.json 失败："},
    };
    for (const auto& c : cases) {
        auto reply = pack_template_folder({c.input});
        ASSERT_FALSE(reply) << c.input;
        EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    }
}

TEST_F(PackTest, AFailedPackKeepsThePreviousZip) {
    ASSERT_TRUE(pack_template_folder({preset.string()}));
    const fs::path zip = store / "Presets" / "Travel.zip";
    const std::string good = read_text_file(zip);
    write_text_file(preset / "added.txt", "new");
    detail::set_zip_entry_fault(3);
    auto failed = pack_template_folder({preset.string()});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("写入 zip 文件失败：")) << failed.error();
    EXPECT_EQ(read_text_file(zip), good);
    // Nothing half-written is left beside it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(zip.parent_path())) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"Travel", "Travel.zip"}));
    // Nor is its work folder.
    EXPECT_TRUE(fs::is_empty(data_root.data_root() / "template-tests" / "pack-temp"));

    detail::set_zip_entry_fault(0);
    ASSERT_TRUE(pack_template_folder({preset.string()}));
    EXPECT_NE(read_text_file(zip), good);
    const auto names = list_zip(zip).names;
    EXPECT_NE(std::find(names.begin(), names.end(), "Travel/added.txt"), names.end());
}

TEST_F(PackTest, AFolderInThePlaceOfTheZipIsRefused) {
    fs::create_directories(store / "Presets" / "Travel.zip");
    auto reply = pack_template_folder({preset.string()});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("覆盖旧 zip 失败：")) << reply.error();
}

// A link that stays inside the folder is packed as a file (a linked folder
// is left out, so a cycle ends); one that leads out of it refuses the pack.
TEST_F(PackTest, LinksInsideArePackedAndLinksOutRefused) {
    fs::create_directory_symlink(preset, preset / "sub" / "loop");
    fs::create_symlink(preset / "cover.jpg", preset / "linked.jpg");
    auto reply = pack_template_folder({preset.string()});
    ASSERT_TRUE(reply) << reply.error();
    const fs::path zip = store / "Presets" / "Travel.zip";
    const auto names = list_zip(zip).names;
    EXPECT_NE(std::find(names.begin(), names.end(), "Travel/linked.jpg"), names.end());
    for (const auto& n : names) EXPECT_EQ(n.find("loop"), std::string::npos) << n;

    fs::create_symlink(store / "Resources" / "A.png", preset / "linked.png");
    const std::string packed = read_text_file(zip);
    reply = pack_template_folder({preset.string()});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kLinkOutOfFolderText + (preset / "linked.png").string());
    EXPECT_EQ(read_text_file(zip), packed);
}

}  // namespace
}  // namespace tarvo::template_test
