#include "support/json_helpers.h"
#include "draft/resources_package.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/json_packed.h"
#include "platform/process.h"
#include "support/media_samples.h"
#include "support/temp_data_root.h"

namespace tarvo::draft {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;
using tarvo::testing::make_temp_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;
using tarvo::testing::kMp4;
using tarvo::testing::kPng;
using tarvo::testing::kWav;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What sha256sum says of the bytes (given on standard input) or of a file.
std::string sha256sum(std::optional<std::string> bytes, const fs::path& file = {}) {
    platform::ProcessRequest request;
    request.program = "sha256sum";
    if (bytes) {
        request.stdin_data = std::move(*bytes);
    } else {
        request.args = {file.string()};
    }
    auto result = platform::run_process(request);
    EXPECT_TRUE(result && result->success()) << (result ? result->stderr_text : result.error());
    return result ? result->stdout_text.substr(0, 64) : std::string();
}

Value parse(std::string_view text) { return testing::parse_json(text); }

TEST(ResourceHashing, FilesAndFoldersAgainstSha256sum) {
    const fs::path dir = make_temp_dir("hash");
    write_text_file(dir / "empty.bin", "");
    fs::create_directories(dir / "empty-dir");
    EXPECT_EQ(hash_resource_path(dir / "empty.bin").value(), kEmptyDigest);
    EXPECT_EQ(hash_resource_path(dir / "empty-dir").value(), kEmptyDigest);
    EXPECT_EQ(resource_size(dir / "empty-dir").value(), 0u);

    // More than one read buffer, so the pieces must join up.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    write_text_file(dir / "big.bin", big);
    EXPECT_EQ(hash_resource_path(dir / "big.bin").value(), sha256sum(std::nullopt, dir / "big.bin"));
    EXPECT_EQ(resource_size(dir / "big.bin").value(), 200000u);

    const fs::path tree = dir / "tree";
    write_text_file(tree / "b.txt", "x");
    write_text_file(tree / "a" / "c.txt", "yz");
    const std::string digest = hash_resource_path(tree).value();
    EXPECT_EQ(digest, sha256sum(std::string("a/c.txtyzb.txtx")));
    EXPECT_EQ(resource_size(tree).value(), 3u);

    // Moving the tree keeps its digest, renaming a file inside changes it.
    fs::rename(tree, dir / "moved");
    EXPECT_EQ(hash_resource_path(dir / "moved").value(), digest);
    fs::rename(dir / "moved" / "b.txt", dir / "moved" / "d.txt");
    EXPECT_NE(hash_resource_path(dir / "moved").value(), digest);
    // A file's digest is its content's, wherever it lies and whatever its name.
    fs::copy_file(dir / "big.bin", dir / "moved" / "other-name");
    EXPECT_EQ(hash_resource_path(dir / "moved" / "other-name").value(), hash_resource_path(dir / "big.bin").value());
}

TEST(ResourceHashing, FailuresNameThePathAndCause) {
    const fs::path dir = make_temp_dir("hash-fail");
    const fs::path missing = dir / "missing.bin";
    EXPECT_EQ(hash_resource_path(missing).error(),
              "读取资源失败（" + missing.string() + "）：文件或文件夹不存在（No such file or directory (os error 2)）");
    EXPECT_EQ(resource_size(missing).error(), "读取资源目录失败：文件或文件夹不存在（No such file or directory (os error 2)）");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A FIFO named directly is refused, never read (which would block).
    EXPECT_EQ(hash_resource_path(dir / "pipe").error(), "读取资源失败（" + (dir / "pipe").string() + "）：不是普通文件");
    EXPECT_EQ(resource_size(dir / "pipe").error(), "读取资源目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_EQ(copy_resource_error("/x/y", "boom"), "复制模板资源失败（/x/y）：boom");
    EXPECT_EQ(create_resources_dir_error("boom"), "创建资源目录失败：boom");
}

// A folder with two regular files and everything the walks must skip: a
// link back to an ancestor, a link loop, a dangling link, a FIFO, a socket.
fs::path hostile_tree(const fs::path& base) {
    const fs::path tree = base / "effect";
    write_text_file(tree / "a.txt", "abc");
    write_text_file(tree / "sub" / "b.txt", "de");
    fs::create_directory_symlink("..", tree / "sub" / "up");
    fs::create_symlink("loop-b", tree / "loop-a");
    fs::create_symlink("loop-a", tree / "loop-b");
    fs::create_symlink("nowhere", tree / "dangling");
    fs::create_symlink("a.txt", tree / "linked.txt");
    EXPECT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (tree / "sock").string();
    if (sock >= 0 && socket_path.size() < sizeof address.sun_path) {
        std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    if (sock >= 0) ::close(sock);
    return tree;
}

TEST(ResourceTrees, LinkCyclesDanglingLinksAndSpecialFilesAreSkippedAlike) {
    const fs::path base = make_temp_dir("hostile");
    const fs::path tree = hostile_tree(base);

    ResourceWarnings hash_warnings, size_warnings, copy_warnings;
    const std::string digest = hash_resource_path(tree, &hash_warnings).value();
    EXPECT_EQ(digest, sha256sum(std::string("a.txtabclinked.txtabcsub/b.txtde")));
    EXPECT_EQ(resource_size(tree, &size_warnings).value(), 8u);
    const fs::path copy = base / "copy";
    ASSERT_TRUE(copy_resource_dir(tree, copy, &copy_warnings));

    EXPECT_EQ(hash_warnings, size_warnings);
    EXPECT_EQ(hash_warnings, copy_warnings);
    std::vector<std::string> expected{
        "资源中的链接指向不存在的文件，已跳过：" + (tree / "dangling").string(),
        "资源不是普通文件或文件夹，已跳过：" + (tree / "fifo").string(),
        "资源中的链接形成循环，已跳过：" + (tree / "loop-a").string(),
        "资源中的链接形成循环，已跳过：" + (tree / "loop-b").string(),
        "资源不是普通文件或文件夹，已跳过：" + (tree / "sock").string(),
        "资源中的链接形成循环，已跳过：" + (tree / "sub" / "up").string(),
    };
    // A socket path longer than the address allows is not made.
    if (!fs::exists(fs::symlink_status(tree / "sock"))) expected.erase(expected.begin() + 4);
    EXPECT_EQ(hash_warnings, expected);

    // The copy holds the regular files only (links resolved) and hashes the same.
    EXPECT_EQ(read_text_file(copy / "linked.txt"), "abc");
    EXPECT_FALSE(fs::is_symlink(copy / "linked.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "sub" / "up")));
    EXPECT_EQ(hash_resource_path(copy).value(), digest);
}

TEST(ResourceTrees, CopyMergesIntoAnExistingFolder) {
    const fs::path base = make_temp_dir("merge");
    write_text_file(base / "src" / "same.txt", "new");
    write_text_file(base / "src" / "deep" / "x.txt", "x");
    write_text_file(base / "dst" / "same.txt", "old");
    write_text_file(base / "dst" / "keep.txt", "keep");
    ASSERT_TRUE(copy_resource_dir(base / "src", base / "dst"));
    EXPECT_EQ(read_text_file(base / "dst" / "same.txt"), "new");
    EXPECT_EQ(read_text_file(base / "dst" / "keep.txt"), "keep");
    EXPECT_EQ(read_text_file(base / "dst" / "deep" / "x.txt"), "x");

    // A destination inside the source is not copied into itself.
    ASSERT_TRUE(copy_resource_dir(base / "src", base / "src" / "inner" / "copy"));
    EXPECT_EQ(read_text_file(base / "src" / "inner" / "copy" / "same.txt"), "new");
    EXPECT_FALSE(fs::exists(base / "src" / "inner" / "copy" / "inner" / "copy"));

    write_text_file(base / "file-in-the-way", "");
    EXPECT_TRUE(copy_resource_dir(base / "src", base / "file-in-the-way" / "x").error().starts_with("创建资源目录失败："));
}

TEST(ResourceKeys, PathLikeKeysAndIds) {
    struct KeyCase {
        const char* key;
        bool path_like;
    };
    const KeyCase keys[] = {{"path", true},      {"PATH", true},     {"font_path", true}, {"_path", true},
                            {"cover_uri", true}, {"_uri", true},     {"filepath", false}, {"uri", false},
                            {"path_list", false}, {"Media_Path", true}, {"", false}};
    for (const KeyCase& c : keys) EXPECT_EQ(is_path_like_key(c.key), c.path_like) << c.key;

    struct IdCase {
        const char* object;
        std::optional<std::string_view> key;
    };
    const IdCase ids[] = {
        {R"({"resource_id":"123"})", "resource_id"},
        {R"({"resource_id":" 00 "})", "resource_id"},
        {R"({"resource_id":"0","effect_id":5})", "effect_id"},
        {R"({"resource_id":"12a","music_id":7001})", "music_id"},
        {R"({"resource_id":-3,"effect_id":1.0,"music_id":"+1"})", std::nullopt},
        {R"({"resource_id":"","effect_id":"  "})", std::nullopt},
        {R"({"resource_id":0})", std::nullopt},
    };
    for (const IdCase& c : ids) EXPECT_EQ(resource_id_key(parse(c.object)), c.key) << c.object;

    struct PlatformCase {
        const char* material;
        bool has;
    };
    const PlatformCase platforms[] = {
        {R"({"source_platform":1})", true},       {R"({"source_platform":"+7"})", true},
        {R"({"source_platform":"0"})", false},    {R"({"source_platform":0})", false},
        {R"({"source_platform":-1})", false},     {R"({"source_platform":1.5})", false},
        {R"({"source_platform":" 1"})", false},   {R"({"source_platform":"18446744073709551616"})", false},
        {R"({"source_platform":"18446744073709551615"})", true}, {R"({})", false},
    };
    for (const PlatformCase& c : platforms) EXPECT_EQ(has_source_platform(parse(c.material)), c.has) << c.material;

    EXPECT_TRUE(material_type_fits_bucket("audios", "sound"));
    EXPECT_FALSE(material_type_fits_bucket("audios", "extract_music"));
    EXPECT_TRUE(material_type_fits_bucket("effects", "video_effect"));
    EXPECT_TRUE(material_type_fits_bucket("audio_effects", "x"));
    EXPECT_FALSE(material_type_fits_bucket("audio_effects", ""));
    EXPECT_TRUE(material_type_fits_bucket("material_animations", "sticker_animation"));
    EXPECT_FALSE(material_type_fits_bucket("stickers", "Sticker"));
    EXPECT_FALSE(material_type_fits_bucket("videos", "video"));
}

class ResourceCollection : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_dir("collect");
        package = base / "template" / "slug";
    }

    fs::path draft_dir() const { return base / "template" / "preset_draft"; }

    Status collect(const Value& material, std::string_view bucket, std::string_view id = "m") {
        return collect_template_resources(material, bucket, id, package, draft_dir(), index, resources, diagnostics);
    }

    // status of every diagnostic, in order, with its evidence or level.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const Value& d : diagnostics) {
            std::string s(d.at("status").as_string());
            if (const auto* evidence = d.as_object().if_contains("evidence")) s += ":" + std::string(evidence->as_string());
            out.push_back(s);
        }
        return out;
    }

    fs::path base;
    fs::path package;
    PackagedResourceIndex index;
    Array resources;
    Array diagnostics;
};

TEST_F(ResourceCollection, ClassifiesEachPathByTheRules) {
    const std::string local = (base / "local.png").string();
    write_text_file(local, kPng);
    struct Case {
        const char* name;
        std::string material;
        const char* bucket;
        const char* status;
    };
    const std::string font_content =
        R"("content":"{\"styles\":[{\"font\":{\"path\":\"C:/Windows/Fonts/a.ttf\"}}]}")";
    const Case cases[] = {
        {"secure web in capitals", R"({"path":"HTTPS://EXAMPLE.COM/a.mp4"})", "videos", "remote"},
        {"data address", R"({"path":"data:image/png;base64,AA"})", "images", "remote"},
        {"placeholder", R"({"path":"##_PRESETPATH_PLACEHOLDER_1##/a.png"})", "videos", "template_placeholder"},
        {"font without id", "{" + font_content + "}", "texts", "external_font"},
        {"font with id", "{" + font_content + R"(,"font_resource_id":"12345"})", "texts", "built_in_id:font_resource_id"},
        {"font id none", "{" + font_content + R"(,"font_resource_id":"none"})", "texts", "external_font"},
        {"font id zero", "{" + font_content + R"(,"font_resource_id":"0"})", "texts", "external_font"},
        {"app resources", R"({"path":"C:\\Program Files\\JianyingPro\\Apps\\5.9\\Resources\\s.png","resource_id":"1"})",
         "stickers", "built_in_id:jianying_app_resource"},
        {"app font", R"({"font_path":"C:/JianyingPro/Apps/5.9/Fonts/a.ttf"})", "texts", "external_font"},
        {"fonts bucket", R"({"path":"/fonts/a.ttf"})", "fonts", "external_font"},
        {"music id", R"({"type":"music","music_id":7001,"path":"/m/a.mp3"})", "audios", "built_in_id:music_id"},
        {"sound id", R"({"type":"sound","effect_id":"9","path":"/m/a.mp3"})", "audios", "built_in_id:effect_id"},
        {"extract music is local", R"({"type":"extract_music","music_id":7001,"path":"/no/such.mp3"})", "audios", "missing"},
        {"local category", R"({"type":"music","music_id":7001,"category_name":"LOCAL","path":"/no/such.mp3"})", "audios",
         "missing"},
        {"music in the cache",
         R"({"type":"music","source_platform":0,"path":"C:/Users/u/AppData/Local/JianyingPro/User Data/Cache/music/a.mp3"})",
         "audios", "ambiguous"},
        {"music by platform", R"({"type":"music","source_platform":1,"path":"/no/such.mp3"})", "audios",
         "built_in_id:source_platform_and_type"},
        {"effect id on the holder", R"({"animations":[{"resource_id":"55","path":"/a/b"}]})", "material_animations",
         "built_in_id:resource_id"},
        {"effect by platform", R"({"type":"video_effect","source_platform":"2","path":"/a/b"})", "effects",
         "built_in_id:source_platform_and_type"},
        {"video in the cache with an id",
         R"({"resource_id":"7","path":"C:\\Users\\u\\AppData\\Local\\JianyingPro\\User Data\\Cache\\v.mp4"})", "videos",
         "ambiguous"},
        {"windows path elsewhere", R"({"path":"C:\\Users\\u\\Videos\\clip.mp4"})", "videos", "missing"},
        {"local file", R"({"path":")" + local + R"("})", "images", "local_packaged"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        ASSERT_TRUE(collect(parse(c.material), c.bucket)) << c.name;
        ASSERT_EQ(diagnostics.size(), 1u) << c.name;
        EXPECT_EQ(statuses()[0], c.status) << c.name;
    }
    diagnostics.clear();
    ASSERT_TRUE(collect(parse("{" + font_content + "}"), "texts"));
    EXPECT_EQ(diagnostics[0].at("source_field").as_string(), "/content/$json/styles/0/font/path");
    EXPECT_EQ(diagnostics[0].at("message").as_string(),
              "字体文件不随模板打包；缺少 font_resource_id 时，目标电脑需要安装同名字体。");
}

// The rules compare a path trimmed, in lower case and with either separator
// as "/": the places where such a comparison is easy to get wrong.
TEST_F(ResourceCollection, ComparesPathsTrimmedFoldedAndWhole) {
    struct Case {
        const char* material;
        const char* bucket;
        const char* status;
    };
    const Case cases[] = {
        {R"({"path":" \u3000Http://x/a.mp4"})", "videos", "remote"},
        {R"({"path":"https://x/a.mp4\u3000"})", "videos", "remote"},
        {R"({"path":"DATA:x"})", "images", "remote"},
        {R"({"path":"http:/x/a.mp4"})", "videos", "missing"},
        {R"({"path":"x/##_PresetPath_Placeholder_9##/a.png"})", "videos", "template_placeholder"},
        {R"({"path":"##_presetpath_placeholder9##/a.png"})", "videos", "missing"},
        {R"({"path":"D:\\JIANYINGPRO\\APPS\\5\\RESOURCES\\x.png","resource_id":"5"})", "stickers",
         "built_in_id:jianying_app_resource"},
        {R"({"path":"D:\\JianyingPro/Apps\\5/Resources/x.png"})", "videos", "built_in_id:jianying_app_resource"},
        {R"({"path":"/a/jianyingpr/jianyingpro/apps/resources/x"})", "videos", "built_in_id:jianying_app_resource"},
        {R"({"path":"/JianyingPro/Apps/x.png","resource_id":"5"})", "stickers", "built_in_id:resource_id"},
        {R"({"path":"/JianyingPro//Apps/Resources/x.png"})", "videos", "missing"},
        {R"({"path":"JianyingPro/Apps/Resources/x.png"})", "videos", "missing"},
        {R"({"path":"/jian"})", "videos", "missing"},
        {R"({"font_path":"/JianyingPro/Apps/"})", "texts", "external_font"},
        {R"({"path":"C:\\Users\\u\\JIANYINGPRO\\User Data\\CACHE\\x.mp4"})", "videos", "ambiguous"},
        {R"({"path":"C:/Users/u/JianyingPro/User  Data/Cache/x.mp4"})", "videos", "missing"},
        {R"({"path":"C:/Users/u/JianyingPro/User Data/Cache"})", "videos", "missing"},
        {R"({"FONT_PATH":"/a.ttf","font_resource_id":"1"})", "texts", "built_in_id:font_resource_id"},
        {R"({"Fon_t_path":"/a.ttf","font_resource_id":"1"})", "texts", "missing"},
        {R"({"type":"music","music_id":"1","category_name":"LoCaL","path":"/no/a.mp3"})", "audios", "missing"},
        {R"({"type":"music","music_id":"1","category_name":"locale","path":"/no/a.mp3"})", "audios",
         "built_in_id:music_id"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        ASSERT_TRUE(collect(parse(c.material), c.bucket)) << c.material;
        ASSERT_EQ(diagnostics.size(), 1u) << c.material;
        EXPECT_EQ(statuses()[0], c.status) << c.material;
    }
}

// Media the editor copied into the draft's folder are named through its
// placeholder: whatever its id or separators, they are the draft's own files,
// packaged once; a placeholder path never reaches outside the draft folder.
TEST_F(ResourceCollection, DraftFolderPlaceholderNamesTheDraftsOwnFiles) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    write_text_file(draft_dir() / "Resources" / "local" / (md5 + ".mp4"), "mp4");
    write_text_file(base / "template" / "outside.mp4", "outside");
    struct Case {
        std::string path;
        const char* status;
    };
    const Case cases[] = {
        {"##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##/Resources/local/" + md5 + ".mp4",
         "local_packaged"},
        {"##_draftpath_placeholder_7C1F2E9A-0000-4000-8000-ABCDEF012345_##\\\\Resources\\\\local\\\\" + md5 + ".mp4",
         "local_packaged"},
        {"##_draftpath_placeholder_X_##/Resources/local/absent.mp4", "missing"},
        {"##_draftpath_placeholder_X_##/../outside.mp4", "missing"},
        {"##_draftpath_placeholder_X_##/C:/outside.mp4", "missing"},
        {"##_draftpath_placeholder_unclosed/Resources/local/" + md5 + ".mp4", "missing"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        ASSERT_TRUE(collect(parse(R"({"path":")" + c.path + R"("})"), "videos")) << c.path;
        ASSERT_EQ(diagnostics.size(), 1u) << c.path;
        EXPECT_EQ(statuses()[0], c.status) << c.path;
    }
    // The two spellings of one file are one resource with two references.
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].at("references").as_array().size(), 2u);
    const fs::path packaged = package / std::string(resources[0].at("package_path").as_string());
    EXPECT_EQ(read_text_file(packaged), "mp4");
}

// The diagnostics as the walk gives them to a sink, kept as the lists keep them.
class CollectedDiagnostics final : public ResourceDiagnosticSink {
public:
    explicit CollectedDiagnostics(Array& list) : list_(list) {}
    void add(const ResourceDiagnostic& diagnostic) override { list_.emplace_back(diagnostic_object(diagnostic)); }

private:
    Array& list_;
};

// Each kind of diagnostic is one object, packed or built, its members in one order.
TEST(ResourceDiagnostics, PackedAndBuiltAlike) {
    using Kind = ResourceDiagnostic::Kind;
    const ResourceDiagnostic base{.material_id = "m",
                                  .material_bucket = "videos",
                                  .source_field = "/path",
                                  .original_path = "C:/a.mp4",
                                  .status = "remote"};
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::plain, ""},
        {Kind::built_in, R"(,"evidence":"resource_id")"},
        {Kind::missing, R"(,"missing":true,"level":"warning")"},
        {Kind::warning, R"(,"level":"warning","message":"resource_id")"},
        {Kind::packaged, R"(,"package_path":"resource_id")"},
    };
    for (const auto& [kind, rest] : kinds) {
        ResourceDiagnostic d = base;
        d.kind = kind;
        d.detail = "resource_id";
        const Value built(diagnostic_object(d));
        EXPECT_EQ(json::write_compact_ordered(built),
                  std::string(R"({"material_id":"m","material_bucket":"videos","source_field":"/path",)"
                              R"("original_path":"C:/a.mp4","status":"remote")") + rest + "}");
        json::Packed packed;
        pack_diagnostic(packed, d);
        EXPECT_EQ(json::write_compact_ordered(std::move(packed).build({})), json::write_compact_ordered(built));
    }
}

// A folder found missing hides the files named in it from the next
// materials, without a look at each; a folder that is there, a placeholder
// path and what the walk has just made are looked at as ever.
TEST_F(ResourceCollection, FilesInAFolderFoundMissingAreMissing) {
    write_text_file(draft_dir() / "media" / "real.mp4", kMp4);
    write_text_file(base / "copied.png", kPng);
    const std::string gone = (base / "gone").string();
    const std::vector<std::string> paths = {
        "gone/a.mp4",     "gone/b.mp4",         "media/none.mp4",  "media/real.mp4",
        gone + "/a.mp4",  gone + "/sub/b.mp4",  gone + "/b.mp4",   "media/real.mp4/x.mp4",
        "media/real.mp4/y.mp4", "/gone-from-the-root.mp4", "##_draftpath_placeholder_X_##/none/a.mp4",
        "##_draftpath_placeholder_X_##/media/real.mp4", (base / "copied.png").string(), "gone/c.mp4",
    };
    // The same materials walked with the folders remembered and without.
    Array remembered;
    MissingFolders missing;
    CollectedDiagnostics sink(remembered);
    for (const std::string& path : paths) {
        const Value material = parse(R"({"path":")" + path + R"("})");
        ASSERT_TRUE(collect_template_resources(material, "videos", "m", package, draft_dir(), index, resources, sink,
                                               nullptr, &missing));
        ASSERT_TRUE(collect(material, "videos"));
    }
    EXPECT_EQ(json::write_compact(Value(remembered)), json::write_compact(Value(diagnostics)));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"missing", "missing", "missing", "local_packaged", "missing",
                                                    "missing", "missing", "missing", "missing", "missing", "missing",
                                                    "local_packaged", "local_packaged", "missing"}));

    MissingFolders folders;
    folders.learn("gone/a.mp4", draft_dir());
    folders.learn(gone + "/a.mp4", draft_dir());
    folders.learn("media/none.mp4", draft_dir());
    folders.learn("media/real.mp4/x.mp4", draft_dir());
    folders.learn("/gone-from-the-root.mp4", draft_dir());
    folders.learn("##_draftpath_placeholder_X_##/none/a.mp4", draft_dir());
    EXPECT_TRUE(folders.holds("gone/other.mp4"));
    EXPECT_TRUE(folders.holds(gone + "/other.mp4"));
    EXPECT_TRUE(folders.holds("media/real.mp4/other.mp4"));
    EXPECT_FALSE(folders.holds("gone/sub/other.mp4"));  // another folder, not yet looked at
    EXPECT_FALSE(folders.holds("media/other.mp4"));
    EXPECT_FALSE(folders.holds("/other.mp4"));
    EXPECT_FALSE(folders.holds("##_draftpath_placeholder_X_##/none/other.mp4"));
    // Made after it was found missing: forgotten, it is looked at again.
    write_text_file(draft_dir() / "gone" / "other.mp4", kMp4);
    folders.forget();
    EXPECT_FALSE(folders.holds("gone/other.mp4"));
}

TEST_F(ResourceCollection, IgnoresValuesThatAreNoPaths) {
    ASSERT_TRUE(collect(parse(R"({"path":"  ","cover_path":17,"a_uri":{"path":"/x"},"list":"[1,2","text":"{\"x\":1}"})"),
                        "videos"));
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_TRUE(resources.empty());
}

TEST_F(ResourceCollection, PacksEachFileOnceWithEveryReference) {
    const fs::path clip = base / "media" / "Clip.MP4";
    write_text_file(clip, kMp4);
    fs::create_symlink(clip, base / "media" / "alias.mp4");
    // Media without an extension, named in a bucket that names no kind.
    const fs::path bare = base / "media" / "README";
    write_text_file(bare, kPng);
    const std::string digest = sha256sum(std::nullopt, clip);

    ASSERT_TRUE(collect(parse(R"({"id":"v1","path":")" + clip.string() + R"("})"), "videos", "v1"));
    ASSERT_TRUE(collect(parse(R"({"id":"v2","media_path":")" + (base / "media" / "alias.mp4").string() +
                              R"(","path":"/no/such/file.mov"})"),
                        "videos", "v2"));
    ASSERT_TRUE(collect(parse(R"({"id":"t","path":")" + bare.string() + R"("})"), "texts", "t"));

    ASSERT_EQ(resources.size(), 2u);
    const std::string package_path = "Resources/_ai_package/video/" + digest.substr(0, 16) + ".mp4";
    EXPECT_EQ(json::write_compact(resources[0]),
              R"({"id":"resource_0001","is_directory":false,"package_path":")" + package_path +
                  R"(","references":[{"material_bucket":"videos","material_id":"v1","source_field":"/path"},)"
                  R"({"material_bucket":"videos","material_id":"v2","source_field":"/media_path"}],"sha256":")" + digest +
                  R"(","size":)" + std::to_string(kMp4.size()) + "}");
    EXPECT_EQ(read_text_file(package / package_path), kMp4);
    EXPECT_EQ(resources[1].at("id").as_string(), "resource_0002");
    EXPECT_EQ(resources[1].at("package_path").as_string(),
              "Resources/_ai_package/other/" + sha256sum(std::nullopt, bare).substr(0, 16));

    EXPECT_EQ(statuses(), (std::vector<std::string>{"local_packaged", "local_packaged", "missing", "local_packaged"}));
    EXPECT_EQ(diagnostics[1].at("package_path").as_string(), package_path);
    EXPECT_EQ(json::write_compact(diagnostics[2]),
              R"({"level":"warning","material_bucket":"videos","material_id":"v2","missing":true,)"
              R"("original_path":"/no/such/file.mov","source_field":"/path","status":"missing"})");
}

TEST_F(ResourceCollection, DirectoriesFifosAndNumbering) {
    // A folder is packed from the draft's own folder only.
    const fs::path tree = hostile_tree(draft_dir());
    ASSERT_TRUE(collect(parse(R"({"path":")" + tree.string() + R"("})"), "effects"));
    ASSERT_EQ(resources.size(), 1u);
    const std::string digest = hash_resource_path(tree).value();
    EXPECT_EQ(resources[0].at("sha256").as_string(), digest);
    EXPECT_TRUE(resources[0].at("is_directory").as_bool());
    EXPECT_EQ(resources[0].at("size").as_uint64(), 8u);
    const fs::path copy = package / "Resources" / "_ai_package" / "effect" / digest.substr(0, 16);
    EXPECT_EQ(hash_resource_path(copy).value(), digest);
    // Each skipped entry is reported once, although hashing, sizing and
    // copying all met it.
    std::vector<std::string> expected(fs::exists(fs::symlink_status(tree / "sock")) ? 6 : 5, "skipped");
    expected.push_back("local_packaged");
    EXPECT_EQ(statuses(), expected);
    EXPECT_EQ(diagnostics[0].at("message").as_string(),
              "资源中的链接指向不存在的文件，已跳过：" + (tree / "dangling").string());

    diagnostics.clear();
    ASSERT_TRUE(collect(parse(R"({"path":")" + (tree / "fifo").string() + R"("})"), "videos"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"skipped"}));
    EXPECT_EQ(resources.size(), 1u);

    // The 10,000th entry.
    Array filled;
    for (int i = 0; i < 9999; ++i) filled.emplace_back(Object{});
    resources = std::move(filled);
    write_text_file(base / "last.wav", kWav);
    ASSERT_TRUE(collect(parse(R"({"path":")" + (base / "last.wav").string() + R"("})"), "texts"));
    EXPECT_EQ(resources.back().at("id").as_string(), "resource_10000");
    EXPECT_TRUE(resources.back().at("package_path").as_string().starts_with("Resources/_ai_package/audio/"));
}

TEST_F(ResourceCollection, CopyFailuresEndTheCall) {
    write_text_file(base / "a.png", kPng);
    // A file where the package's folders must go.
    write_text_file(package / "Resources", "");
    const auto status = collect(parse(R"({"path":")" + (base / "a.png").string() + R"("})"), "images");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("创建资源目录失败：")) << status.error();
}

}  // namespace
}  // namespace tarvo::draft
