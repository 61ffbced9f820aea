/*
 * Exercises the music library against a temporary data root: reading and saving its index, finding
 * music in preset drafts, importing, switching and deleting packages and files, and listing the
 * whole. Tests that touch the disk create the temporary root first, because the library's paths
 * are built from the current data root. They prepare files, call the library and then compare both
 * the reply and what lies on disk. Later steps of a test often build on the index that earlier
 * steps stored. Write faults are set around a single call and cleared before anything is asserted.
 */
#include "bgm_packaging/bgm_library.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <future>

#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "bgm_packaging/library_paths.h"
#include "agent_context_file/context_file.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "support/unwritable_tree.h"

namespace tarvo::bgm_packaging {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

// Parses the file itself instead of going through load_bgm_library_index, so a test sees what was
// stored and not the defaults the loader fills in.
json::Value stored_index() { return parse_json(read_text_file(bgm_library_index_path())); }

// Keeps the order list_dir_sorted gives, so the contents of a folder can be compared with one
// literal vector.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : list_dir_sorted(folder)) out.push_back(e.path().filename().string());
    return out;
}

// A combination preset whose draft is the given JSON, under `draft_name`.
fs::path make_preset(const fs::path& dir, const std::string& draft, const std::string& draft_name = "draft_content.json") {
    write_text_file(dir / "preset_draft" / draft_name, draft);
    return dir;
}

// One song with both ids. The reference is built from music_id before resource_id, so a package
// made from this draft holds "<package id>:music:m1". Durations in a draft are microseconds:
// 60000000 here is 60000 ms in the index.
constexpr const char* kMusicDraft = R"({"materials":{"audios":[
    {"type":"music","id":"a1","name":"Rain","music_id":"m1","resource_id":"r1","duration":60000000}]}})";

// An index that cannot be read does not make the load fail: the call succeeds with an empty index,
// and the file is renamed so its content is not lost. A single wrong value or repeated member, at
// whatever level the cases place it, sets the whole file aside and not just the entry it sits in.
TEST(BgmLibraryIndex, ReadsWithDefaultsAndSetsAsideWhatItCannotRead) {
    struct Case {
        const char* name;
        const char* file;
        bool readable;
    };
    // The second entry is used again after the loop as cases[1], so new cases must not be put
    // before it.
    const Case cases[] = {
        {"item without enabled is kept as enabled",
         R"({"items":[{"bgm_id":"bgm_1","name":"a.mp3","file_name":"a.mp3","file_path":"/x/a.mp3","size_bytes":3,
             "sha256":"ab","imported_at":4}]})",
         true},
        {"package defaults", R"({"schema_version":7,"note":"x","resource_packages":[{"package_id":"p","name":"n",
             "preset_path":"/p","imported_at":1,"resources":[{"bgm_ref":"p:music:1","name":"m","material_id":"",
             "resource_id":"1","music_id":"","nested_depth":0}]},{"package_id":"q","name":"n","preset_path":"/q",
             "imported_at":2}]})",
         true},
        {"not JSON", "{", false},
        {"negative size", R"({"items":[{"bgm_id":"b","size_bytes":-1}]})", false},
        {"fractional time", R"({"updated_at":1.5})", false},
        {"items not an array", R"({"items":{}})", false},
        {"not an object", R"([])", false},
        // A member named twice, at each level of the index.
        {"index member twice", R"({"items":[],"updated_at":1,"items":[]})", false},
        {"item member twice", R"({"items":[{"bgm_id":"bgm_1","name":"a.mp3","file_name":"a.mp3","file_path":"/x/a.mp3",
             "size_bytes":3,"sha256":"ab","enabled":true,"imported_at":4,"sha256":"cd"}]})",
         false},
        {"package member twice", R"({"resource_packages":[{"package_id":"p","name":"n","preset_path":"/p",
             "imported_at":1,"enabled":false,"enabled":true}]})",
         false},
        {"resource member twice", R"({"resource_packages":[{"package_id":"p","name":"n","preset_path":"/p",
             "imported_at":1,"resources":[{"bgm_ref":"p:music:1","name":"m","material_id":"","resource_id":"1",
             "music_id":"","nested_depth":0,"nested_depth":1}]}]})",
         false},
        {"ignored member twice", R"({"note":1,"note":2})", false},
    };
    for (const auto& c : cases) {
        // Each case gets its own root, so the folder holds exactly one file whether the index
        // stayed in place or was renamed.
        testing::TempDataRoot root;
        write_text_file(bgm_library_index_path(), c.file);
        auto index = load_bgm_library_index();
        ASSERT_TRUE(index) << c.name << ": " << index.error();
        if (c.readable) {
            EXPECT_TRUE(fs::exists(bgm_library_index_path())) << c.name;
            // One file means that a readable index was left alone, without a set-aside copy beside
            // it.
            EXPECT_EQ(names_in(bgm_library_dir()).size(), 1u) << c.name;
        } else {
            // Set aside, never left for the next save to overwrite.
            EXPECT_FALSE(fs::exists(bgm_library_index_path())) << c.name;
            // The end of the new name varies, so only its prefix is compared. The content must
            // match the original text exactly.
            const auto names = names_in(bgm_library_dir());
            ASSERT_EQ(names.size(), 1u) << c.name;
            EXPECT_TRUE(names[0].starts_with("bgm-library.json.broken-")) << c.name;
            EXPECT_EQ(read_text_file(bgm_library_dir() / names[0]), c.file) << c.name;
            EXPECT_TRUE(index->items.empty() && index->resource_packages.empty()) << c.name;
        }
    }

    testing::TempDataRoot root;
    // Loads the case with package defaults again, this time to look at the values and to save them
    // back.
    write_text_file(bgm_library_index_path(), cases[1].file);
    auto index = load_bgm_library_index().value();
    ASSERT_EQ(index.resource_packages.size(), 2u);
    // Package "q" leaves out source_type, enabled and resources, and is read as an enabled user
    // package. The resource in "p" leaves out duration_ms, which becomes 0.
    EXPECT_EQ(index.resource_packages[1].source_type, "user");
    EXPECT_TRUE(index.resource_packages[1].enabled);
    EXPECT_EQ(index.resource_packages[0].resources[0].duration_ms, 0u);
    ASSERT_TRUE(save_bgm_library_index(index));
    const auto saved = stored_index();
    // The file said version 7; saving writes 3 whatever was loaded, and the unknown member "note"
    // is dropped.
    EXPECT_EQ(saved.at("schema_version"), 3);
    EXPECT_FALSE(saved.as_object().contains("note"));
    const std::string text = read_text_file(bgm_library_index_path());
    // Indentation, member order and the final newline are compared as text, since a parsed value
    // no longer shows them.
    EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 3,\n  \"updated_at\": "));
    EXPECT_TRUE(text.ends_with("}\n"));
}

// Times 5, 9, 1, 9 for a, b, c, d give the order "bdac": newest first, with b and d tied at 9 and
// left in the order they were added. The sort therefore has to be stable.
TEST(BgmLibraryIndex, SavesNewestItemsFirstAndPointsTheAgentAtIt) {
    testing::TempDataRoot root;
    BgmLibraryIndex index;
    // Only the first pair spells out its type. The element type of the list is deduced from it,
    // and the other braces convert to that type.
    for (auto [id, at] : {std::pair{"a", 5}, {"b", 9}, {"c", 1}, {"d", 9}}) {
        index.items.push_back({.bgm_id = id, .imported_at = static_cast<std::uint64_t>(at)});
    }
    // The agent's document keeps its other members; "paths" that is no object is replaced.
    write_text_file(agent_context::agent_context_file_path(), R"({"paths":3,"skills":{"x":1}})");
    ASSERT_TRUE(save_bgm_library_index(index));
    std::string order;
    const auto stored = stored_index();
    for (const auto& item : stored.at("items").as_array()) order += item.at("bgm_id").as_string().c_str();
    EXPECT_EQ(order, "bdac");
    const auto context = parse_json(read_text_file(agent_context::agent_context_file_path()));
    // The path goes into the expected JSON text unescaped, which holds as long as the temporary
    // root contains no quote or backslash.
    EXPECT_EQ(context, parse_json(R"({"paths":{"user_bgm_index_file":")" + display_path(bgm_library_index_path()) +
                                  R"("},"skills":{"x":1}})"));
    struct stat st {};
    ASSERT_EQ(::stat(agent_context::agent_context_file_path().c_str(), &st), 0);
    // After the save only the owner may read or write the agent's document, although the test
    // first wrote it with a plain helper.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failed write keeps the index as it was.
    const std::string before = read_text_file(bgm_library_index_path());
    tarvo::detail::set_atomic_write_fault(bgm_library_index_path(), AtomicWriteStep::write, "disk full");
    // Emptied so that a write slipping through would change the file and show up in the comparison
    // with `before`.
    index.items.clear();
    auto failed = save_bgm_library_index(index);
    // Cleared before the assertions, because a failing ASSERT returns from the test at once and
    // would skip this line.
    tarvo::detail::clear_atomic_write_fault();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入 BGM 索引失败：disk full");
    EXPECT_EQ(read_text_file(bgm_library_index_path()), before);
}

// Covers two rules for names already in use: a new file gets the next free number, while a package
// with a known id takes the place of the old one.
TEST(BgmLibraryIndex, FreeFileNamesAndPackageReplacement) {
    testing::TempDataRoot root;
    ASSERT_TRUE(ensure_bgm_library_dirs());
    const fs::path files = bgm_library_dir() / "files";
    // Both "song.mp3" and "song (2).mp3" are taken, so the next free name is "song (3).mp3".
    write_text_file(files / "song.mp3", "1");
    write_text_file(files / "song (2).mp3", "2");
    write_text_file(files / "tune", "3");
    // A folder occupies a name just as a file does, so "clip.wav" has to become "clip (2).wav".
    fs::create_directories(files / "clip.wav");
    struct Case {
        const char* given;
        const char* expected;
    };
    // Only the last part of the given path counts, and the result always lies in "files". The
    // number goes before the extension, or at the end when there is none, as in "tune (2)" plus
    // the ".mp3"-less case's own expected text. A blank name, or a path ending in a slash, gets
    // the default name.
    for (const Case& c : {Case{"song.mp3", "song (3).mp3"}, Case{"/elsewhere/tune", "tune (2).mp3"},
                          Case{"  ", "背景音乐.mp3"}, Case{"clip.wav", "clip (2).wav"}, Case{".hidden", ".hidden"},
                          Case{"dir/", "背景音乐.mp3"}}) {
        EXPECT_EQ(unique_bgm_file_path(c.given), files / c.expected) << c.given;
    }
    // The default name is numbered by the same rule once it is taken.
    write_text_file(files / "背景音乐.mp3", "4");
    EXPECT_EQ(unique_bgm_file_path(""), files / "背景音乐 (2).mp3");

    BgmLibraryIndex index;
    index.resource_packages = {{.package_id = "p", .name = "old", .enabled = false}, {.package_id = "q"}};
    // The new entry asks to be enabled, yet the package was switched off before. The replacement
    // takes the new name and moves to the end, but keeps the old switch.
    upsert_bgm_package(index, {.package_id = "p", .name = "new", .enabled = true});
    ASSERT_EQ(index.resource_packages.size(), 2u);
    EXPECT_EQ(index.resource_packages[1].name, "new");
    EXPECT_FALSE(index.resource_packages[1].enabled);
}

// Of the thirteen top-level audios five count as music, and the two nested drafts that hold audios
// add one each. The rest are sounds, recordings, speech, an element that is no object, or music
// without an id to refer to it by.
TEST(BgmDraftMusic, CollectsIdsNamesDurationsAndNestedDraftsInOrder) {
    // Ids count only as text and are trimmed: the number 5 gives no resource_id, while " 7001 "
    // becomes "7001". Speech is told by its type or by filled members such as tone_speaker or
    // tone_effect_id, even where the type says "music". The paths use both kinds of slash, since a
    // name can come from either.
    const auto draft = parse_json(R"({"materials":{
        "audios":[
            {"type":"music","resource_id":5,"music_id":" 7001 ","id":"a1","name":" Song "},
            {"type":"sound","music_id":"x"},
            {"type":"music","resource_id":"r3","duration":999},
            {"type":"music","music_id":"m1","resource_id":"r1","name":"  ","path":"C:/x/Rain.mp3","duration":60000000},
            {"type":"music","music_id":"m1","path":"C:\\y\\Snow.wav","duration":-5},
            {"type":" Extract_Music ","music_id":"8c33b208","path":"Z:/mm1/似是故人来.mp3"},
            {"type":"record","music_id":"voice"},
            {"type":"extract_music","music_id":"tts1","text_id":"t1","tone_type":"温柔女声"},
            {"type":"text_to_audio","music_id":"tts2"},
            {"type":"music","music_id":"tts3","tone_speaker":"BV001","text_id":""},
            {"type":"music","music_id":"tts4","tone_effect_id":"7" ,"tone_type":""},
            "not an object",
            {"type":"music","duration":1000}
        ],
        "drafts":[
            {"draft":{"materials":{"audios":[{"type":"music","resource_id":"deep1","duration":1000}],
                "drafts":[{"draft":{"materials":{"audios":[{"type":"music","music_id":"deep2","duration":12.5}]}}}]}}},
            {"no_draft":{}},
            {"draft":{"tracks":[]}}
        ]}})");
    std::vector<JianyingBgmResource> out;
    // Results are appended to `out`. "pk" begins each reference, and 0 is the depth of the
    // outermost draft.
    collect_draft_music(draft, "pk", 0, out);
    struct Expected {
        const char* ref;
        const char* name;
        const char* resource_id;
        const char* music_id;
        std::uint64_t duration_ms;
        std::uint64_t depth;
    };
    // A missing name falls back to the file name without its extension, then to a number. That
    // number is the one-based place in its own list with skipped entries counted, so r3 is 3 and
    // both nested songs are 1. Durations drop the remainder: 999 gives 0 and 1000 gives 1, while
    // -5 gives 0. The two entries with m1 are both kept.
    const Expected expected[] = {
        {"pk:music:7001", "Song", "", "7001", 0, 0}, {"pk:music:r3", "剪映音乐 3", "r3", "", 0, 0},
        {"pk:music:m1", "Rain", "r1", "m1", 60000, 0}, {"pk:music:m1", "Snow", "", "m1", 0, 0},
        // Local music: the editor's type for an imported file, in any case.
        {"pk:music:8c33b208", "似是故人来", "", "8c33b208", 0, 0},
        {"pk:music:deep1", "剪映音乐 1", "deep1", "", 1, 1}, {"pk:music:deep2", "剪映音乐 1", "", "deep2", 0, 2},
    };
    // Asserted, not just expected, so the loop below cannot index past the end of the table.
    ASSERT_EQ(out.size(), std::size(expected));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].bgm_ref, expected[i].ref) << i;
        EXPECT_EQ(out[i].name, expected[i].name) << i;
        EXPECT_EQ(out[i].resource_id, expected[i].resource_id) << i;
        EXPECT_EQ(out[i].music_id, expected[i].music_id) << i;
        EXPECT_EQ(out[i].duration_ms, expected[i].duration_ms) << i;
        EXPECT_EQ(out[i].nested_depth, expected[i].depth) << i;
    }
    EXPECT_EQ(out[0].material_id, "a1");
}

// One story on one root: import, switch off, import a second preset, import the first again,
// delete it, then try presets that must be refused. The order matters, as each step starts from
// the index the last one stored.
TEST(BgmPresetPackages, ImportSwitchAndDelete) {
    testing::TempDataRoot root;
    const fs::path presets = testing::make_temp_dir("presets");
    // The draft is stored as "template.tmp" here, a name the import accepts as well as
    // "draft_content.json".
    const fs::path preset = make_preset(presets / "雨声", kMusicDraft, "template.tmp");

    // Blanks and the tab around the path are trimmed before it is used.
    auto first = import_bgm_resource_preset("  " + preset.string() + "\t");
    ASSERT_TRUE(first) << first.error();
    const auto& package = first->at("resource_packages").as_array().at(0);
    const std::string id(package.at("package_id").as_string());
    // The id is the first 24 hex digits of the hash of the displayed path, so the same folder gets
    // the same id on each import.
    EXPECT_EQ(id, "bgm:user:" + sha256_hex(display_path(preset)).substr(0, 24));
    EXPECT_EQ(package.at("name"), "雨声");
    EXPECT_EQ(package.at("resources").as_array().at(0).at("bgm_ref").as_string(), id + ":music:m1");

    // Switched off now, so that the second import of the same folder can show that the switch
    // survives.
    ASSERT_TRUE(set_bgm_resource_package_enabled(id, false));
    // An editor-made folder id shows the preset's own name.
    make_preset(presets / "7301", kMusicDraft);
    write_text_file(presets / "7301" / "7301.json", R"({"id":"7301","name":"夜雨"})");
    auto other = import_bgm_resource_preset((presets / "7301").string());
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->at("resource_packages").as_array().back().at("name"), "夜雨");
    // The same folder again replaces its package instead of adding a third. It moves to the end of
    // the list and stays switched off.
    auto again = import_bgm_resource_preset(preset.string());
    ASSERT_TRUE(again);
    const auto& packages = again->at("resource_packages").as_array();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[1].at("package_id").as_string(), id);
    EXPECT_EQ(packages[1].at("enabled"), false);

    // An unknown id is an error here, whereas the packaging library's switch function saves and
    // answers as usual.
    auto unknown = set_bgm_resource_package_enabled("bgm:user:nope", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "BGM 音乐组不存在，请刷新后重试。");
    ASSERT_TRUE(delete_bgm_resource_package(id));
    EXPECT_EQ(stored_index().at("resource_packages").as_array().size(), 1u);
    // Deleting the package removes its record but leaves the folder the user picked.
    EXPECT_TRUE(fs::exists(preset / "preset_draft" / "template.tmp"));

    struct Bad {
        std::string draft;
        const char* error;
    };
    // Kept as text, so even a changed update time would show that a refused import had written the
    // index.
    const std::string before = read_text_file(bgm_library_index_path());
    // Messages are compared by their beginning, since a parse failure goes on with the parser's
    // own words. The types found are named in the order met, the nested draft after the outer one.
    // An audio without a type has its own label, and speech is named as such instead of by its
    // stored type.
    for (const auto& bad : {Bad{"", "所选目录不是有效的剪映组合预设。"},
                            Bad{"{", "解析 BGM 预设失败："},
                            // Each refusal says what the preset holds instead of music.
                            Bad{R"({"materials":{"audios":[{"type":"sound","music_id":"1"}],
                                    "drafts":[{"draft":{"materials":{"audios":[{"music_id":"2"}]}}}]}})",
                                "预设中的音频素材都不是音乐（类型：sound、无类型），音效、录音和朗读不能作为背景音乐。"},
                            // A read-out text, however it was saved, is no music.
                            Bad{R"({"materials":{"audios":[{"type":"extract_music","music_id":"n","text_id":"t",
                                    "tone_type":"温柔女声"},{"type":"sound","music_id":"s"}]}})",
                                "预设中的音频素材都不是音乐（类型：朗读、sound），音效、录音和朗读不能作为背景音乐。"},
                            Bad{R"({"materials":{"audios":[{"type":"extract_music","music_id":" "}]}})",
                                "预设中的音乐不是剪映曲库里的歌曲（没有 resource_id 或 music_id），不能作为剪映 BGM 资源加入；"
                                "本机的音乐文件可以用“添加本地 MP3”加入。"},
                            Bad{R"({"materials":{"videos":[{"id":"v"}]}})", "预设中没有音频素材，没有可加入的音乐。"}}) {
        const fs::path dir = testing::make_temp_dir("bad");
        // An empty draft text stands for a folder that has no "preset_draft" at all.
        if (!bad.draft.empty()) make_preset(dir, bad.draft);
        auto result = import_bgm_resource_preset(dir.string());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(bad.error)) << result.error();
    }
    EXPECT_EQ(read_text_file(bgm_library_index_path()), before);
}

// Twelve paths go in and four items come out: six are refused with a warning, and two repeat
// content the library already holds. Later parts add a device, a clash of names and an edited
// index.
TEST(BgmUserFiles, ImportsAcceptedAudioOnceAndDeletesOnlyInsideTheLibrary) {
    testing::TempDataRoot root;
    const fs::path src = testing::make_temp_dir("music");
    // The content carries the file's own name, so the digests differ. Only copy-of-a.mp3, written
    // below, repeats the bytes of A.MP3 under another name.
    for (const char* name : {"A.MP3", "b.Wav", "c.m4a", "d.aac", "e.flac", "f.mp3x", "g"}) {
        write_text_file(src / name, std::string("content of ") + name);
    }
    fs::create_directories(src / "h.mp3");
    write_text_file(src / "copy-of-a.mp3", "content of A.MP3");
    // Opening a FIFO for reading blocks until someone opens it for writing, so the import has to
    // look at the file type before it opens anything.
    ASSERT_EQ(::mkfifo((src / "pipe.mp3").c_str(), 0644), 0);

    std::vector<std::string> paths;
    for (const char* name : {"A.MP3", "b.Wav", "c.m4a", "d.aac", "e.flac", "f.mp3x", "g", "h.mp3", "copy-of-a.mp3",
                             "A.MP3", "pipe.mp3", "missing.mp3"}) {
        paths.push_back((src / name).string());
    }
    // Blanks around a path are trimmed, so b.Wav is still imported.
    paths[1] = "  " + paths[1] + " ";
    // A FIFO is passed over without waiting for a writer.
    auto imported = std::async(std::launch::async, [&] { return import_user_bgm_files(paths); });
    ASSERT_EQ(imported.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = imported.get();
    ASSERT_TRUE(reply) << reply.error();
    const auto& items = reply->at("items").as_array();
    ASSERT_EQ(items.size(), 4u);
    const std::string digest = sha256_hex("content of A.MP3");
    // The id comes from the content's digest and not from the path, which is how a copy under
    // another name is recognised as the same music.
    EXPECT_EQ(items[0].at("bgm_id").as_string(), "bgm_" + digest.substr(0, 24));
    EXPECT_EQ(items[0].at("sha256").as_string(), digest);
    EXPECT_EQ(items[0].at("size_bytes").to_number<std::size_t>(), std::string("content of A.MP3").size());
    // Stored files keep the name and the letter case they came with.
    EXPECT_EQ(names_in(bgm_library_dir() / "files"), (std::vector<std::string>{"A.MP3", "b.Wav", "c.m4a", "d.aac"}));
    // Each path passed over is named; what the library already holds is not.
    const auto skipped = [&](const char* name, const char* why) {
        return json::Value("未导入：" + (src / name).string() + "（" + why + "）");
    };
    // Warnings follow the order of the paths given, not the kind of refusal.
    EXPECT_EQ(reply->at("warnings"),
              (json::Array{skipped("e.flac", "不支持的音频格式"), skipped("f.mp3x", "不支持的音频格式"),
                           skipped("g", "不支持的音频格式"), skipped("h.mp3", "不是普通文件"),
                           skipped("pipe.mp3", "不是普通文件"), skipped("missing.mp3", "文件不存在")}));
    // /dev/zero can be read without end. It has no extension either, yet the reason given is the
    // file type, so that check comes before the one for the format.
    auto device = import_user_bgm_files({"/dev/zero"});
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->at("items").as_array().size(), 4u);
    EXPECT_EQ(device->at("warnings"), (json::Array{"未导入：/dev/zero（不是普通文件）"}));

    // Same name, other content: stored under a free name.
    const fs::path other = testing::make_temp_dir("other");
    write_text_file(other / "A.MP3", "different");
    reply = import_user_bgm_files({(other / "A.MP3").string()});
    ASSERT_TRUE(reply);
    const auto& clash = reply->at("items").as_array();
    ASSERT_EQ(clash.size(), 5u);
    // Searched by file name, since the place in the list depends on the import times.
    auto added = std::find_if(clash.begin(), clash.end(), [](const json::Value& v) { return v.at("file_name") == "A (2).MP3"; });
    ASSERT_NE(added, clash.end());
    // The shown name stays as the user had it; only the stored file name carries the number.
    EXPECT_EQ(added->at("name"), "A.MP3");

    // A file name edited to climb out of "files" reaches only "files".
    write_text_file(bgm_library_dir() / "x.mp3", "outside");
    auto index = load_bgm_library_index().value();
    index.items[0].file_name = "../x.mp3";
    const std::string id = index.items[0].bgm_id;
    // Saved first, because delete_user_bgm takes only an id and works from the stored index.
    ASSERT_TRUE(save_bgm_library_index(index));
    ASSERT_TRUE(delete_user_bgm(id));
    // The record goes, five items becoming four, but the file beside "files" is untouched.
    EXPECT_TRUE(fs::exists(bgm_library_dir() / "x.mp3"));
    EXPECT_EQ(stored_index().at("items").as_array().size(), 4u);
    EXPECT_EQ(delete_user_bgm("bgm_unknown").error(), "要删除的 BGM 不存在，请刷新后重试。");
}

// The first listing installs the built-in package. The second runs after the package was switched
// off and three items were added by hand, and shows what a listing keeps, renames and drops.
TEST(BgmListing, InstallsTheBuiltInPackageKeepsItsSwitchAndTidiesItems) {
    testing::TempDataRoot root;
    const fs::path resources = testing::make_temp_dir("res");
    make_preset(resources / "bgm-presets" / kBuiltinBgmFolder, kMusicDraft);

    auto first = list_user_bgm_library(resources);
    ASSERT_TRUE(first) << first.error();
    const fs::path copy = bgm_library_dir() / "packages" / kBuiltinBgmFolder;
    EXPECT_TRUE(fs::exists(copy / "preset_draft" / "draft_content.json"));
    const auto& packages = first->at("resource_packages").as_array();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].at("package_id"), kBuiltinBgmPackageId);
    EXPECT_EQ(packages[0].at("source_type"), "builtin");
    // The recorded path is that of the copy in the library, not that of the resource folder it was
    // copied from.
    EXPECT_EQ(packages[0].at("preset_path").as_string(), display_path(copy));
    EXPECT_EQ(first->at("index_file").as_string(), display_path(bgm_library_index_path()));

    const fs::path user = make_preset(testing::make_temp_dir("u") / "mine", kMusicDraft);
    ASSERT_TRUE(import_bgm_resource_preset(user.string()));
    // Switched off so that the second listing, which reads the built-in package again, can show
    // that the switch is kept.
    ASSERT_TRUE(set_bgm_resource_package_enabled(kBuiltinBgmPackageId, false));

    // An item still named by its digest gets its readable name; one whose file is gone leaves.
    const fs::path files = bgm_library_dir() / "files";
    // As long as a SHA-256 in hex but made up: it does not match the content "x", and the listing
    // is expected to rename the file all the same.
    const std::string digest(64, 'a');
    write_text_file(files / (digest + ".mp3"), "x");
    // No item refers to this file, but it takes the readable name, so the renamed one becomes "My
    // Song (2).mp3".
    write_text_file(files / "My Song.mp3", "taken");
    // A folder in place of the audio file counts as no file, so item bgm_3 has to leave the index
    // just as bgm_2 does.
    fs::create_directories(files / "folder.mp3");
    auto index = load_bgm_library_index().value();
    index.items.push_back({.bgm_id = "bgm_1", .name = "My Song.mp3", .file_name = digest + ".mp3",
                           .file_path = display_path(files / (digest + ".mp3")), .sha256 = digest});
    index.items.push_back({.bgm_id = "bgm_2", .file_name = "gone.mp3", .file_path = display_path(files / "gone.mp3")});
    index.items.push_back({.bgm_id = "bgm_3", .file_name = "folder.mp3", .file_path = display_path(files / "folder.mp3")});
    ASSERT_TRUE(save_bgm_library_index(index));

    auto second = list_user_bgm_library(resources);
    ASSERT_TRUE(second) << second.error();
    const auto& after = second->at("resource_packages").as_array();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].at("package_id"), kBuiltinBgmPackageId);
    EXPECT_EQ(after[1].at("enabled"), false);
    const auto& items = second->at("items").as_array();
    // Only bgm_1 still has a regular file behind it. Its shown name follows the new file name,
    // number included.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("file_name"), "My Song (2).mp3");
    EXPECT_EQ(items[0].at("name"), "My Song (2).mp3");
    EXPECT_TRUE(fs::exists(files / "My Song (2).mp3"));
}

// The resource folder passed in is empty, yet the listing must still answer with the built-in
// package.
TEST(BgmListing, TheShippedBuiltInPresetIsAValidPackage) {
    testing::TempDataRoot root;
    auto reply = list_user_bgm_library(testing::make_temp_dir("empty-resources"));
    ASSERT_TRUE(reply) << reply.error();
    const auto& packages = reply->at("resource_packages").as_array();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].at("name"), kBuiltinBgmName);
    // Only the presence of music is required, so the preset may gain or lose songs without a
    // change here.
    EXPECT_GE(packages[0].at("resources").as_array().size(), 1u);
}

// A listing on a data root that cannot be written (read-only, or full) shows
// what the stored index holds, changes nothing, and says it was not updated.
TEST(BgmListing, ADataRootThatCannotBeWrittenIsListedAsItStandsAndSaysSo) {
    testing::TempDataRoot root;
    const fs::path resources = testing::make_temp_dir("res");
    make_preset(resources / "bgm-presets" / kBuiltinBgmFolder, kMusicDraft);
    const fs::path src = testing::make_temp_dir("music");
    write_text_file(src / "Song.mp3", "song");
    ASSERT_TRUE(import_user_bgm_files({(src / "Song.mp3").string()}));
    ASSERT_TRUE(list_user_bgm_library(resources));  // stores the built-in package
    // An item still named by its digest: the listing would rename its file.
    const fs::path files = bgm_library_dir() / "files";
    const std::string digest(64, 'b');
    write_text_file(files / (digest + ".mp3"), "x");
    auto index = load_bgm_library_index().value();
    // The early import time sorts this item after Song.mp3, which was imported just now. The
    // expected lists below rely on that order.
    index.items.push_back({.bgm_id = "bgm_1", .name = "Named.mp3", .file_name = digest + ".mp3",
                           .file_path = display_path(files / (digest + ".mp3")), .sha256 = digest, .imported_at = 1});
    ASSERT_TRUE(save_bgm_library_index(index));
    // Copies the names into strings, since the callers pass a temporary value that is gone when
    // the comparison runs.
    const auto names = [](const json::Value& reply) {
        std::vector<std::string> out;
        for (const auto& item : reply.at("items").as_array()) out.emplace_back(item.at("file_name").as_string());
        return out;
    };
    const std::string not_updated = "音乐库索引未能更新，列表按磁盘上已有的内容显示：";

    // A full disk: the index cannot be written, so the renamed file is put back.
    tarvo::detail::set_atomic_write_fault(bgm_library_index_path(), AtomicWriteStep::write, "No space left on device (os error 28)");
    auto full = list_user_bgm_library(resources);
    tarvo::detail::clear_atomic_write_fault();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(names(json::Value(*full)), (std::vector<std::string>{"Song.mp3", digest + ".mp3"}));
    // Checked first, as back() needs at least one element.
    ASSERT_FALSE(full->at("warnings").as_array().empty());
    EXPECT_EQ(full->at("warnings").as_array().back(),
              json::Value(not_updated + "写入 BGM 索引失败：No space left on device (os error 28)"));
    // Had the file kept its new name, the stored index would point to one that is gone, and a
    // later listing would drop the item.
    EXPECT_TRUE(fs::exists(files / (digest + ".mp3")));
    EXPECT_FALSE(fs::exists(files / "Named.mp3"));

    // A read-only data root: nothing in it changes, and the list still shows it.
    const auto before = testing::snapshot_tree(root.data_root());
    {
        testing::UnwritableTree frozen(root.data_root());
        ASSERT_EQ(frozen.failure(), "") << "the data root cannot be made unwritable";
        auto listed = list_user_bgm_library(resources);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(names(json::Value(*listed)), (std::vector<std::string>{"Song.mp3", digest + ".mp3"}));
        EXPECT_EQ(listed->at("resource_packages").as_array().size(), 1u);
        // Exactly one warning: the several steps that cannot write must not each add their own.
        // Its ending depends on what the system reports, so only the beginning is compared.
        ASSERT_EQ(listed->at("warnings").as_array().size(), 1u) << json::write_compact(json::Value(*listed));
        EXPECT_TRUE(std::string(listed->at("warnings").as_array()[0].as_string()).starts_with(not_updated))
            << json::write_compact(json::Value(*listed));
    }
    EXPECT_EQ(testing::snapshot_tree(root.data_root()), before);

    // Writable again: the listing brings the index up to date, without a warning.
    auto again = list_user_bgm_library(resources);
    ASSERT_TRUE(again) << again.error();
    // The rename held back twice now goes through, and the item keeps its place because its import
    // time has not changed.
    EXPECT_EQ(names(json::Value(*again)), (std::vector<std::string>{"Song.mp3", "Named.mp3"}));
    EXPECT_EQ(again->at("warnings"), json::Value(json::Array{}));
}

}  // namespace
}  // namespace tarvo::bgm_packaging
