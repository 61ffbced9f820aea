/*
 * Runs the online preset installation end to end against a local fake web service, a temporary
 * data root and a JianyingPro fixture. Most tests build a request for an offered package, install
 * it, and compare the caches, the download folder or the service's request log with what they
 * expect. Failure tests take a snapshot before installing and require the same one afterwards. The
 * last fixture and the scan test need no service: they lay out folders by hand and check the
 * flattening and the cache listing alone.
 */
#include "presets_collection/online_install.h"

#include <gtest/gtest.h>

#include <csignal>

#include "app/digest.h"
#include "app/fs.h"
#include "app/download_lock.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "presets/preset_paths.h"
#include "presets/virtual_store.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/json_helpers.h"
#include "support/online_preset_fixtures.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::PresetShape;

class OnlinePresetInstall : public ::testing::Test {
protected:
    // The service must be running before its origin is used for the prefix, and the prefix must
    // match what url() builds, or the install refuses the address.
    void SetUp() override {
        offers_ = testing::default_online_preset_offers(2);
        service_.serve_online_presets(offers_);
        ASSERT_TRUE(service_.start());
        source_.prefix = service_.origin() + "/down/";
        // A stalled read gives up after 300 ms, and the empty sleeper returns at once, so waits
        // passed to it cost the tests no time.
        source_.download.read_timeout = std::chrono::milliseconds(300);
        source_.download.sleeper = [](std::chrono::milliseconds) {};
        jy_ = testing::make_jianying_fixture(root_.base());
    }

    // Replaces the first offer's package (the grant's digest follows it).
    void offer_package(std::string bytes) {
        offers_[0].package = std::move(bytes);
        service_.serve_online_presets(offers_);
    }
    std::string url(const std::string& slug) const { return service_.origin() + "/down/presets/" + slug + ".zip"; }
    // The digest is computed from the package held in offers_ at the time of the call, so a test
    // that swaps the package must call offer_package() first. A slug without an offer leaves the
    // digest unset.
    OnlinePresetRequest request(const std::string& slug, std::optional<std::string> kind = std::nullopt) const {
        OnlinePresetRequest r;
        r.download_url = url(slug);
        for (const auto& offer : offers_) {
            if (offer.slug == slug) r.sha256 = sha256_hex(offer.package);
        }
        // An explicit false ends the install at the cache; a test that wants JianyingPro as well
        // has to reset this field.
        r.sync_to_jianying = false;
        r.install_kind = std::move(kind);
        return r;
    }
    Result<PresetInstallResult> install(const OnlinePresetRequest& r) {
        return download_and_install_online_preset(&app_, r, source_);
    }
    // Every cache an install kind can write to.
    std::map<std::string, std::string> caches() const {
        // Keys carry the cache folder's name, so "presets/x" and "ai-presets/x" stay apart.
        // Comparing two of these maps shows added, lost and changed files in one step.
        std::map<std::string, std::string> all;
        for (const char* folder : {"presets", "ai-presets", "hot-templates", "video-templates"}) {
            for (auto& [path, content] : testing::snapshot_tree(root_.data_root() / folder)) {
                all[std::string(folder) + "/" + path] = content;
            }
        }
        return all;
    }
    std::vector<fs::path> downloads() const {
        std::vector<fs::path> files;
        // The error code keeps a download folder that does not exist yet from throwing; the result
        // is then an empty list.
        std::error_code ec;
        for (fs::directory_iterator it(online_preset_download_dir(), ec), end; !ec && it != end; it.increment(ec)) {
            files.push_back(it->path());
        }
        return files;
    }

    testing::TempDataRoot root_;
    testing::FakeWebService service_;
    testing::FakeApp app_;
    std::vector<testing::OnlinePresetOffer> offers_;
    OnlinePresetSource source_;
    testing::JianyingFixture jy_;
};

TEST_F(OnlinePresetInstall, EveryInstallKindLandsInItsCache) {
    const std::string slug = offers_[0].slug;
    const fs::path data = root_.data_root();
    struct Case {
        std::optional<std::string> kind;
        fs::path expected;
    };
    // The kind is trimmed but compared with its case, so "  hot_template " reaches the template
    // cache while "HOT_TEMPLATE" falls through to presets, like an unknown kind. Template caches
    // nest the name twice. The rounds share one data root, so the later presets rounds also
    // replace a cache that is already filled.
    for (const auto& c : {Case{std::nullopt, data / "presets" / slug}, Case{"preset", data / "presets" / slug},
                          Case{"ai_preset", data / "ai-presets" / slug},
                          Case{"  hot_template ", data / "hot-templates" / slug / slug},
                          Case{"video_template", data / "video-templates" / slug / slug},
                          Case{"HOT_TEMPLATE", data / "presets" / slug}, Case{"other", data / "presets" / slug}}) {
        const auto result = install(request(slug, c.kind));
        ASSERT_TRUE(result) << c.kind.value_or("<none>") << ": " << result.error();
        EXPECT_TRUE(result->installed);
        EXPECT_EQ(result->message, "已下载到青禾 Tarvo 中，仅供 AI 剪辑使用。");
        // The package's wrapping folder is flattened away: the cache folder is the preset.
        EXPECT_EQ(result->target_path, c.expected.string());
        EXPECT_EQ(result->cache_path, c.expected.string());
        EXPECT_FALSE(result->backup_path.has_value());
        EXPECT_TRUE(fs::is_regular_file(c.expected / "preset_draft" / "draft_content.json")) << c.expected;
        EXPECT_TRUE(downloads().empty()) << "the archive is deleted after unpacking";
    }
    // Progress of the download reaches the page under the download's label.
    bool completed = false;
    // Other events may be recorded too, so the loop looks for one with the right name, label and
    // stage instead of expecting a fixed sequence.
    for (const auto& event : app_.events()) {
        if (event.name == "resource-download-progress" && event.payload.at("label") == "下载在线预设" &&
            event.payload.at("stage") == "completed") {
            completed = true;
        }
    }
    EXPECT_TRUE(completed);
    const auto scan = scan_online_preset_cache();
    ASSERT_TRUE(scan);
    // The scan reads the presets folder alone. The four rounds that ended there share one name and
    // so give one entry, and the AI preset and template copies do not appear.
    EXPECT_EQ(json::Value(*scan), testing::parse_json(R"({")" + slug + R"(":")" + (data / "presets" / slug).string() + R"("})"));
}

TEST_F(OnlinePresetInstall, SyncInstallsIntoJianyingProUnderTheSystemCategory) {
    auto r = request(offers_[1].slug);
    // An unset option is not equal to false, so the install goes on past the cache into
    // JianyingPro.
    r.sync_to_jianying = std::nullopt;
    r.custom_dir = jy_.store.string();
    // The caller's name takes the place of the one from the address, both for the cache folder and
    // for the folder in JianyingPro's store.
    r.folder_name = "我的在线预设";
    const auto result = install(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->installed);
    EXPECT_EQ(result->target_path, (jy_.store / "我的在线预设").string());
    EXPECT_EQ(result->cache_path, (root_.data_root() / "presets" / "我的在线预设").string());
    EXPECT_TRUE(result->backup_path.has_value());
    const auto index = testing::read_text_file(jy_.index());
    EXPECT_NE(index.find(std::string(kBuiltinCategoryId)), std::string::npos);

    // The same package again replaces the cache and reports the existing folder.
    const auto again = install(r);
    ASSERT_TRUE(again) << again.error();
    // An existing folder is a successful result with installed set to false, not an error, so both
    // the result and the flag need checking.
    EXPECT_FALSE(again->installed);
    EXPECT_EQ(again->message, "预设目录已存在，已检查并更新官方索引。");
}

TEST_F(OnlinePresetInstall, AddressesOutsideTheDownloadFolderAreRefusedBeforeAnyRequest) {
    const std::string good = url(offers_[0].slug);
    // The host text keeps its port. The localhost case below reuses that port under another host
    // name, and is refused because the prefix is compared as plain text, without resolving names.
    const std::string host = service_.origin().substr(std::string("http://").size());
    struct Case {
        std::string url;
        const char* error;
    };
    // The first four addresses fail the prefix check. The others pass it and fail on the file
    // name: an empty one, a wrong ending, and "zip", which is too short to hold ".zip".
    for (const auto& c : {Case{"ftp://" + host + "/down/presets/a.zip", "在线预设地址不在允许的官方下载目录中。"},
                          Case{"http://localhost:" + host.substr(host.find(':') + 1) + "/down/presets/a.zip",
                               "在线预设地址不在允许的官方下载目录中。"},
                          Case{service_.origin() + "/DOWN/presets/a.zip", "在线预设地址不在允许的官方下载目录中。"},
                          Case{service_.origin() + "/up/a.zip", "在线预设地址不在允许的官方下载目录中。"},
                          Case{service_.origin() + "/down/presets/", "下载文件名称无效。"},
                          Case{service_.origin() + "/down/presets/a.rar", "在线预设下载文件必须是 zip。"},
                          Case{service_.origin() + "/down/presets/zip", "在线预设下载文件必须是 zip。"}}) {
        OnlinePresetRequest r;
        r.download_url = c.url;
        const auto result = install(r);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error(), c.error) << c.url;
    }
    // An empty request log shows that the refusals came from the address itself and not from a
    // reply of the service.
    EXPECT_TRUE(service_.requests().empty());

    // Spaces around a good address are trimmed; a query is not part of the name.
    auto r = request(offers_[0].slug);
    r.download_url = "  " + good + "?token=abc  ";
    const auto result = install(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->cache_path, (root_.data_root() / "presets" / offers_[0].slug).string());
}

TEST_F(OnlinePresetInstall, ABusyDownloadLockRefusesAtOnce) {
    // The lock has to stay held until the install returns, so it is kept in a variable of the
    // test.
    auto held = acquire_download_lock();
    ASSERT_TRUE(held);
    OnlinePresetRequest r;
    // This address would be refused as well, so getting the busy message shows that the lock is
    // tried before the address is looked at.
    r.download_url = "not even an address";
    const auto result = install(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "另一个资源包正在下载或安装，请等待完成后重试。");
}

// What a failed install may leave: nothing new in any cache, and an earlier
// copy of the same preset exactly as it was.
TEST_F(OnlinePresetInstall, EveryFailureLeavesTheCacheAsItWas) {
    const std::string slug = offers_[0].slug;
    ASSERT_TRUE(install(request(slug)));
    // No package contains this file, so a cache that was swapped and filled again with the same
    // preset would still show up as changed.
    testing::write_text_file(root_.data_root() / "presets" / slug / "my-note.txt", "kept");

    const PresetShape shape{.folder = slug, .id = slug, .name = "坏包"};
    auto traversal = testing::preset_package_entries(shape, slug + "/");
    // Unpacked beside the cache, this path climbs out of the wrapper and then out of the unpacking
    // folder, which ends in presets. The comparison of caches() covers that place; the two
    // escaped.txt checks cover the folders further up.
    traversal.push_back({.name = slug + "/../../escaped.txt", .data = "outside"});
    auto link = testing::preset_package_entries(shape, slug + "/");
    link.push_back({.name = slug + "/preset_draft/link", .data = "/etc/passwd", .unix_mode = 0120777});
    auto truncated = testing::build_preset_package(shape);
    // A zip keeps its central directory at the end, so cutting off the last third (900 bytes
    // become 600) removes what a reader needs to list the entries.
    truncated.resize(truncated.size() * 2 / 3);
    auto no_preset = testing::preset_package_entries(PresetShape{.folder = slug, .write_draft = false}, slug + "/");

    struct Case {
        const char* what;
        std::string package;
        std::optional<std::string> digest;  // none: the package's
        std::string error_start;
    };
    // This has the length of a SHA-256 in hex, so the download fails because the digest differs
    // and not because it is malformed.
    const std::string wrong(64, 'a');
    for (const auto& c : {Case{"wrong digest", testing::build_preset_package(shape), wrong, "下载在线预设失败："},
                          Case{"traversal entry", testing::build_zip(traversal), std::nullopt, "zip 中包含不安全路径。"},
                          Case{"link entry", testing::build_zip(link), std::nullopt, "ZIP 包含符号链接或特殊文件。"},
                          Case{"damaged archive", truncated, std::nullopt, "读取 zip 失败："},
                          Case{"no preset inside", testing::build_zip(no_preset), std::nullopt,
                               "未找到可安装的预设目录，需包含 preset_draft。"}}) {
        const auto before = caches();
        // The package is replaced before request() is called, so its digest matches and the
        // failure comes from the package's content. The wrong-digest case then overrides that
        // digest.
        offer_package(c.package);
        auto r = request(slug);
        if (c.digest) r.sha256 = *c.digest;
        const auto result = install(r);
        ASSERT_FALSE(result) << c.what;
        // Some messages go on with details after the fixed text, so the start alone is compared.
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
        EXPECT_EQ(caches(), before) << c.what;
        EXPECT_FALSE(fs::exists(root_.data_root() / "escaped.txt")) << c.what;
        EXPECT_FALSE(fs::exists(root_.base() / "escaped.txt")) << c.what;
        // Nothing of ours is left beside the cache folder either, but its
        // lock file, which keeps its fixed name.
        const std::string lock_name = store_lock_path(folder_fill_lock_document(root_.data_root() / "presets" / slug)).filename().string();
        for (const auto& entry : fs::directory_iterator(root_.data_root() / "presets")) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(!name.starts_with(".") || name == lock_name) << c.what << ": " << entry.path();
        }
        // The archive is deleted only after a successful swap, so a refused package can stay in
        // the download folder. Each round uses the same address, and clearing the folder keeps one
        // round's file out of the next.
        for (const auto& file : downloads()) fs::remove(file);
    }
}

// What a download killed between the steps of its swap leaves (the old cache
// folder moved aside under its unique name, the unpacked folder beside it) is
// put right by the recovery: the old cache is back and nothing is left.
TEST_F(OnlinePresetInstall, TheRecoveryPutsBackACacheThatAKilledSwapHadMovedAside) {
    const std::string slug = offers_[0].slug;
    ASSERT_TRUE(install(request(slug)));
    const fs::path cache = root_.data_root() / "presets" / slug;
    const auto before = testing::snapshot_tree(cache);
    // The leftovers are made in a child process because recovery leaves the folders of running
    // processes alone. Once the child is killed, its folders count as abandoned.
    const auto outcomes = testing::run_in_processes(1, [&](int) {
        const fs::path staging = unique_sibling_path(cache, "unpacking");
        testing::write_text_file(staging / "half.txt", "unpacked half-way");
        std::error_code ec;
        fs::rename(cache, unique_sibling_path(cache, "replaced"), ec);
        ::raise(SIGKILL);
        return 1;
    });
    // The child would return 1 if it outlived the signal, so -1 tells a killed child from one that
    // ran to its end.
    ASSERT_EQ(outcomes.at(0).exit_code, -1);
    // Without this check, a failed rename in the child would leave the cache in place and the
    // recovery would have nothing to prove.
    EXPECT_FALSE(fs::exists(cache));

    recover_interrupted_preset_installs();
    EXPECT_EQ(testing::snapshot_tree(cache), before);
    for (const auto& entry : list_dir_sorted(cache.parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(!name.starts_with(".") || name == store_lock_path(folder_fill_lock_document(cache)).filename().string()) << name;
    }
    const auto scanned = scan_online_preset_cache();
    ASSERT_TRUE(scanned);
    // The restored folder must also be listed under its plain name, since the scan skips folders
    // that still carry a staging name.
    EXPECT_TRUE(scanned->contains(slug));
}

TEST_F(OnlinePresetInstall, AStalledDownloadKeepsItsProgressAndTheNextInstallResumesIt) {
    const std::string slug = offers_[0].slug;
    const std::size_t size = offers_[0].package.size();
    // Three stalls deliver 300 bytes, so a package of more than 400 is certain to be unfinished
    // when the first install gives up.
    ASSERT_GT(size, 400u);
    service_.stall_package(slug, 100, 3);
    const auto before = caches();
    const auto stalled = install(request(slug));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("下载在线预设失败：")) << stalled.error();
    EXPECT_EQ(caches(), before);
    // All three requests belong to the single install above: the downloader tries again by itself
    // before it reports the failure.
    EXPECT_EQ(service_.package_requests(slug), 3);
    // Each stalled attempt added its hundred bytes to the kept part.
    const fs::path part = online_preset_download_dir() / (runtime::download_id(url(slug)) + ".part");
    ASSERT_TRUE(fs::is_regular_file(part));
    EXPECT_EQ(fs::file_size(part), 300u);

    // The resumed bytes join the kept ones: the digest of the whole package holds.
    const auto resumed = install(request(slug));
    ASSERT_TRUE(resumed) << resumed.error();
    // One further request is enough, as the service stalls only the first three. Had the kept
    // bytes been joined wrongly, the digest in the request would have failed the install.
    EXPECT_EQ(service_.package_requests(slug), 4);
    EXPECT_TRUE(fs::is_directory(root_.data_root() / "presets" / slug / "preset_draft"));
}

class PresetCacheFlattening : public ::testing::Test {
protected:
    testing::TempDataRoot root_;
    fs::path u_ = testing::make_temp_dir("unpacked");
    void mkdir(const std::string& relative) { fs::create_directories(u_ / relative); }
    // The names go into a set because directory iteration has no fixed order.
    std::set<std::string> top() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(u_)) names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(PresetCacheFlattening, OneWrappingFolderIsLiftedOneLevel) {
    mkdir("wrap/preset_draft");
    // "wrap.json" resembles the wrapper's name but is not equal to it, so it moves up like an
    // ordinary entry.
    testing::write_text_file(u_ / "wrap" / "wrap.json", "{}");
    ASSERT_TRUE(organize_preset_cache_dir(u_));
    EXPECT_EQ(top(), (std::set<std::string>{"preset_draft", "wrap.json"}));
}

TEST_F(PresetCacheFlattening, AnInnerItemOfTheWrappersNameTakesItsPlace) {
    // The inner "same" cannot move up while the wrapper still holds that name. It is parked under
    // a temporary name, the other entries move, the emptied wrapper is removed, and the parked
    // folder then takes the name.
    mkdir("same/same/preset_draft");
    mkdir("same/other");
    ASSERT_TRUE(organize_preset_cache_dir(u_));
    EXPECT_EQ(top(), (std::set<std::string>{"same", "other"}));
    EXPECT_TRUE(fs::is_directory(u_ / "same" / "preset_draft"));
}

TEST_F(PresetCacheFlattening, NothingMovesWhenThereIsNothingToFlatten) {
    // Two entries at the top mean there is no single wrapper, even though one of them holds a
    // preset. A lone file is not a directory to lift from. Both count as success, so the unchanged
    // snapshot is the real check.
    for (const char* layout : {"two", "file"}) {
        fs::remove_all(u_);
        fs::create_directories(u_);
        if (std::string(layout) == "two") {
            mkdir("a/preset_draft");
            mkdir("b");
        } else {
            testing::write_text_file(u_ / "only.txt", "x");
        }
        const auto before = testing::snapshot_tree(u_);
        ASSERT_TRUE(organize_preset_cache_dir(u_)) << layout;
        EXPECT_EQ(testing::snapshot_tree(u_), before) << layout;
    }
}

TEST(OnlinePresetCacheScan, ListsOnlyPresetFolders) {
    testing::TempDataRoot root;
    // The presets folder has not been created by this test yet; a missing folder gives an empty
    // list, not an error.
    auto empty = scan_online_preset_cache();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const fs::path cache = root.data_root() / "presets";
    fs::create_directories(cache / "甲" / "preset_draft");
    fs::create_directories(cache / "not-a-preset");
    // This folder does hold a draft, so its name alone keeps it out: a leading dot and
    // ".unpacking-" mark it as a staging folder. The other two extra entries are left out because
    // they have no draft.
    fs::create_directories(cache / ".甲.unpacking-1-2-3" / "preset_draft");
    testing::write_text_file(cache / "file.txt", "x");
    const auto scan = scan_online_preset_cache();
    ASSERT_TRUE(scan);
    EXPECT_EQ(json::Value(*scan), json::Value(json::Object{{"甲", (cache / "甲").string()}}));
}

}  // namespace
}  // namespace tarvo::presets
