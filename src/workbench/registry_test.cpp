/*
 * Runs the task registry against an index file in a temporary data root and checks both the
 * replies and what is left on disk. The fixture's `open` posts a folder through
 * `open_workbench_task`, `tasks` reads the index back from the file, and some tests write the
 * index themselves to set up states a registration must cope with. Registration reads, changes and
 * rewrites one shared file, so threads and whole processes are set against each other to show that
 * no entry is lost. The hash, the id rules and the JSON writer are tested without the fixture.
 */
#include "workbench/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "app/fs.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// The path goes through the JSON writer, so quotes and backslashes in it are escaped.
std::string body_for(const fs::path& dir) {
    json::Object o;
    o["task_dir"] = dir.string();
    return json::write_compact(o);
}

// Gives "<absent>" for a missing key and for a value that is not a string, so a check can tell a
// field left out from one that is there but empty.
std::string text(const json::Object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

class Registry : public ::testing::Test {
protected:
    // Must stay above `index`: members are initialised in the order they are declared, and
    // `workbench_task_index_path()` has to run with the temporary root already in place.
    testing::TempDataRoot root;
    fs::path index = workbench_task_index_path();

    // The base URL ends in a slash, yet the url expected in the reply has a single one before
    // `tarvo`: joining must not double it.
    WorkbenchReply open(const fs::path& dir) { return open_workbench_task(body_for(dir), "http://127.0.0.1:17651/", index); }
    json::Object tasks() { return load_workbench_tasks(index); }
};

TEST(SipHash, MatchesTheReferenceVectorOfTwoFour) {
    // Key 00..0f of the reference implementation's test vectors.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    // Both halves take the key bytes lowest first: 08 is the last byte written in this number and
    // 0f the first, as 00 and 07 are in `k0`.
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(detail::siphash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
    std::string fifteen;
    // Bytes 00 to 0e make one full 8-byte word and a tail of seven, the longest there is: SipHash
    // puts the length in the eighth byte of the last word.
    for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
    EXPECT_EQ(detail::siphash(k0, k1, fifteen, 2, 4), 0xa129ca6149be45e5ULL);
}

// Over pieces it is the hash of their bytes one after another, wherever the
// cuts fall: inside a word, on a word's edge, empty pieces.
TEST(SipHash, OverPiecesIsTheHashOfTheirBytesJoined) {
    std::string data;
    // The cast keeps the low eight bits. As 37 is odd, 256 bytes in a row all differ, and those
    // from 0x80 up (the fifth is 4 * 37 + 11 = 159) would show a sign-extended char.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    // Sizes on both sides of the 8-byte word, and 299, too long for the one length byte SipHash
    // mixes in: 299 mod 256 = 43.
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 64u, 299u}) {
        const std::string_view whole = std::string_view(data).substr(0, size);
        const std::uint64_t expected = detail::siphash(1, 2, whole, 1, 3);
        for (std::size_t step : {1u, 3u, 8u, 13u}) {
            std::vector<std::string_view> pieces{std::string_view()};
            // `substr` cuts the last piece short. For size 9 a step of 3 gives bytes 0-2, 3-5 and
            // 6-8, the last lying across the word's edge at 8, while 13 gives one piece of nine.
            // Size 0 leaves just the two empty pieces.
            for (std::size_t at = 0; at < size; at += step) pieces.push_back(whole.substr(at, step));
            pieces.emplace_back();
            EXPECT_EQ(detail::siphash(1, 2, pieces, 1, 3), expected) << size << " " << step;
        }
    }
}

// A run of other characters becomes one underscore, and underscores at the ends are dropped while
// hyphens there stay. So "a#+./:\b" gives "a_b", and the Chinese word and space before "demo"
// leave nothing in front of it.
TEST(SanitizeTaskId, KeepsUrlSafeCharacters) {
    struct Case {
        const char* name;
        const char* id;
    } cases[] = {
        {"My Clip.v2", "My_Clip_v2"}, {"--a--", "--a--"},   {"__x__", "x"},       {"  a  b  ", "a_b"},
        {"a#+./:\\b", "a_b"},         {"剪辑 demo", "demo"}, {"a\u3000b", "a_b"}, {"a\xe4\xb8\xad.b", "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_task_id(c.name), c.id) << c.name;
    // Nothing of this name survives, so the id falls back to "task_" and digits; only that form is
    // checked, not the number.
    EXPECT_TRUE(std::regex_match(sanitize_task_id("中文 名字"), std::regex("task_[0-9]+")));
}

// A missing or non-string `task_dir` is a 400, while a string of blanks counts as given and fails
// as a folder that is not found. An empty body is a missing field, not broken JSON.
TEST_F(Registry, OpenAnswersTheRequestErrors) {
    struct Case {
        std::string body;
        int status;
        const char* error;
    } cases[] = {
        {"", 400, "missing_task_dir"},
        {"[]", 400, "missing_task_dir"},
        {R"({"task_dir": 5})", 400, "missing_task_dir"},
        {"{", 400, "invalid_json"},
        {R"({"task_dir": "   "})", 404, "task_dir_not_found"},
        {R"({"task_dir": "/no/such/folder"})", 404, "task_dir_not_found"},
    };
    for (const auto& c : cases) {
        const auto r = open_workbench_task(c.body, "http://127.0.0.1:17651", index);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(text(r.body, "error"), c.error) << c.body;
        EXPECT_EQ(r.body.at("ok"), json::Value(false));
    }
    // What follows the prefix is the parser's own wording, so it is not compared.
    EXPECT_TRUE(text(open_workbench_task("{", "", index).body, "message").starts_with("解析打开请求失败："));
    // The three blanks come back trimmed to "", and `text` would give "<absent>" had the field
    // been left out.
    EXPECT_EQ(text(open_workbench_task(R"({"task_dir": "   "})", "", index).body, "task_dir"), "");
    EXPECT_FALSE(fs::exists(index)) << "a refused request writes nothing";
}

TEST_F(Registry, RegistersAFolderOnceAndKeepsItsCreationTime) {
    const fs::path dir = make_temp_dir("reg") / "My Clip.v2";
    fs::create_directories(dir);
    const auto first = open(dir);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(text(first.body, "task_id"), "My_Clip_v2");
    EXPECT_EQ(text(first.body, "url"), "http://127.0.0.1:17651/tarvo/My_Clip_v2");
    EXPECT_EQ(text(first.body, "task_dir"), dir.string());

    auto doc = try_read_json_file(index);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->as_object().at("schema_version"), json::Value(1));
    auto entry = tasks().at("My_Clip_v2").as_object();
    // The reply repeats the path as it was sent, but the index holds the canonical one. The two
    // differ when the temporary folder is reached through a link.
    EXPECT_EQ(text(entry, "task_dir"), fs::canonical(dir).string());
    // Pretend the first registration was long ago: a second keeps created_at.
    entry["created_at"] = 100;
    // A low value lets the check below prove a refresh without waiting for the clock to move on.
    entry["updated_at"] = 100;
    json::Object t;
    t["My_Clip_v2"] = entry;
    json::Object index_doc;
    // This document has no `schema_version`; the next registration must still find the entry in
    // it.
    index_doc["tasks"] = t;
    ASSERT_TRUE(write_json_file(index, index_doc));

    // The trailing slash spells the same folder another way; compared as plain text it would look
    // like a second folder of that name.
    const auto again = open(dir.string() + "/");
    EXPECT_EQ(text(again.body, "task_id"), "My_Clip_v2");
    const auto after = tasks().at("My_Clip_v2").as_object();
    EXPECT_EQ(after.at("created_at"), json::Value(100));
    EXPECT_GT(after.at("updated_at").as_int64(), 100);
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(Registry, FoldersOfOneNameGetSuffixesAndAThirdNeverTakesAnEntry) {
    const fs::path base = make_temp_dir("same");
    std::vector<fs::path> dirs;
    for (const char* parent : {"a", "b", "c", "d"}) {
        dirs.push_back(base / parent / "demo");
        fs::create_directories(dirs.back());
    }
    EXPECT_EQ(text(open(dirs[0]).body, "task_id"), "demo");
    const std::string second = text(open(dirs[1]).body, "task_id");
    // The first folder holds the plain id, so the second gets it with eight hex digits added.
    EXPECT_TRUE(std::regex_match(second, std::regex("demo_[0-9a-f]{8}"))) << second;
    EXPECT_EQ(text(open(dirs[1]).body, "task_id"), second) << "the same folder keeps its suffixed id";

    // A third folder whose suffixed id is already held (a hand-edited index
    // or a hash collision) must not replace that entry.
    const std::string canonical2 = fs::canonical(dirs[2]).string();
    auto t = tasks();
    // Works out the id the registry will try for the third folder: SipHash-1-3 over the canonical
    // path and one 0xFF byte, the low 32 bits as hex. This must follow the registry's own recipe,
    // or the entry planted below blocks nothing.
    std::string data = canonical2;
    data.push_back(static_cast<char>(0xFF));
    // Eight digits and the terminator; %08x keeps leading zeros, so the suffix has a fixed width.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(detail::siphash(0, 0, data, 1, 3) & 0xffffffffu));
    const std::string third_suffixed = std::string("demo_") + hex;
    json::Object squatter;
    squatter["task_dir"] = "/somewhere/else/demo";
    squatter["created_at"] = 1;
    squatter["updated_at"] = 1;
    t[third_suffixed] = squatter;
    json::Object doc;
    doc["schema_version"] = 1;
    doc["tasks"] = t;
    ASSERT_TRUE(write_json_file(index, doc));

    const std::string third = text(open(dirs[2]).body, "task_id");
    EXPECT_NE(third, third_suffixed);
    // Also shows that the recipe above still matches: with another hash the id would differ from
    // the planted one but not start with it.
    EXPECT_TRUE(third.starts_with(third_suffixed)) << third;
    EXPECT_EQ(text(tasks().at(third_suffixed).as_object(), "task_dir"), "/somewhere/else/demo");
    // Opening it again must find its own entry instead of making the id longer once more.
    EXPECT_EQ(text(open(dirs[2]).body, "task_id"), third);
    // The plain id, the second folder's, the planted one and the third folder's.
    EXPECT_EQ(tasks().size(), 4u);
}

TEST_F(Registry, AnUnreadableIndexIsSetAsideNotReplaced) {
    // Cut off in the middle, as no JSON parser accepts it.
    write_text_file(index, "{\"tasks\": {\"old\": ");
    const fs::path dir = make_temp_dir("broken") / "clip";
    fs::create_directories(dir);
    ASSERT_EQ(open(dir).status, 200);
    EXPECT_EQ(tasks().size(), 1u);
    bool kept = false;
    // The rest of the name after the prefix is not fixed, so the folder is searched for it.
    for (const auto& e : fs::directory_iterator(index.parent_path())) {
        if (e.path().filename().string().starts_with("tasks.json.broken-")) {
            // Compared byte for byte: the old text must be kept as it was, for someone to rescue
            // entries from.
            kept = read_text_file(e.path()) == "{\"tasks\": {\"old\": ";
        }
    }
    EXPECT_TRUE(kept) << "the unreadable index must be kept beside the new one";
}

// Two registrations that both read the index before either writes it would each write back a
// version without the other's entry, and the count would fall below 16.
TEST_F(Registry, RegistrationsAtOnceAreAllKept) {
    const fs::path base = make_temp_dir("many");
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        const fs::path dir = base / ("clip" + std::to_string(i));
        fs::create_directories(dir);
        // `dir` is captured by value because the loop's variable is gone before the thread may get
        // to it.
        threads.emplace_back([this, dir] { EXPECT_EQ(open(dir).status, 200); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tasks().size(), 16u);
}

// The same race between processes, where a mutex in memory would not help: the registry has to
// lock across them.
TEST_F(Registry, TwoClientsRegisteringAtOnceKeepEveryTask) {
    const fs::path base = make_temp_dir("clients");
    constexpr int kClients = 2;
    constexpr int kEach = 40;
    const auto outcomes = testing::run_in_processes(kClients, [&](int client) {
        int refused = 0;
        for (int i = 0; i < kEach; ++i) {
            const fs::path dir = base / ("client" + std::to_string(client) + "-clip" + std::to_string(i));
            fs::create_directories(dir);
            if (const auto r = open(dir); r.status != 200) {
                std::fprintf(stderr, "%s: %s\n", dir.c_str(), json::write_compact(r.body).c_str());
                ++refused;
            }
        }
        // A child reports through its return value, and the line on stderr above says which folder
        // was refused and why.
        return refused == 0 ? 0 : 1;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    const auto registered = tasks();
    // The count rules out extra suffixed entries, and the loop below rules out lost ones. Letters,
    // digits and hyphens pass unchanged into ids, so each id equals its folder's name.
    EXPECT_EQ(registered.size(), static_cast<std::size_t>(kClients * kEach));
    for (int client = 0; client < kClients; ++client) {
        for (int i = 0; i < kEach; ++i) {
            const std::string id = "client" + std::to_string(client) + "-clip" + std::to_string(i);
            EXPECT_TRUE(registered.contains(id)) << id;
        }
    }
}

TEST_F(Registry, AFailedWriteAnswersRegisterTaskFailed) {
    // A folder where the index's folder should be.
    write_text_file(index.parent_path(), "x");
    const fs::path dir = make_temp_dir("fail") / "clip";
    fs::create_directories(dir);
    const auto r = open(dir);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text(r.body, "error"), "register_task_failed");
    EXPECT_TRUE(text(r.body, "message").starts_with("创建目录失败：")) << text(r.body, "message");
}

TEST_F(Registry, AFolderNameWithANulIsRefusedAndNothingIsRegistered) {
    const fs::path dir = make_temp_dir("nul") / "real";
    fs::create_directories(dir);
    json::Object o;
    // Cut at the NUL, as a C string is, this names the folder that exists; taken whole it leads
    // elsewhere. A 200 would mean that the check and the use could see different paths.
    o["task_dir"] = dir.string() + std::string(1, '\0') + "/../../elsewhere";
    const auto r = open_workbench_task(json::write_compact(o), "http://127.0.0.1:17651/", index);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text(r.body, "error"), "invalid_task_dir");
    EXPECT_EQ(text(r.body, "message"), "路径含有 NUL 字符，已拒绝。");
    EXPECT_TRUE(tasks().empty());
    EXPECT_FALSE(fs::exists(index));
}

TEST_F(Registry, FindsTasksByIdOrFolder) {
    const fs::path dir = make_temp_dir("find") / "demo";
    fs::create_directories(dir);
    ASSERT_EQ(open(dir).status, 200);
    const std::string d = dir.string();
    const std::string gone = (dir.parent_path() / "gone").string();
    struct Case {
        std::string query;
        int status;  // 200: found
        const char* error;
        bool with_id;
    } cases[] = {
        {"task_id=demo", 200, "", true},
        {"task_id=+demo+", 200, "", true},
        {"task_id=&task_dir=" + d, 200, "", false},
        {"task_dir=" + d, 200, "", false},
        {"task_id=other&task_dir=" + d, 404, "task_id_not_found", false},
        {"task_id=de%20mo", 404, "task_id_not_found", false},
        {"task_dir=" + gone, 404, "task_dir_not_found", false},
        // A folder no task names, as a link from a foreign page would give.
        {"task_dir=" + dir.parent_path().string(), 403, "task_dir_not_registered", false},
        // Cut at the NUL this names the registered folder; it is refused whole.
        {"task_dir=" + d + "%00/elsewhere", 400, "invalid_task_dir", false},
        {"", 400, "missing_task_id", false},
        {"task_id=", 400, "missing_task_id", false},
    };
    // A plus sign decodes to a blank, and blanks around an id are trimmed, but "de%20mo" keeps its
    // inner blank and is not turned into an id. An empty `task_id` gives way to `task_dir`; an
    // unknown one is an error even beside a registered folder.
    for (const auto& c : cases) {
        auto found = find_workbench_task(c.query, index);
        if (c.status == 200) {
            ASSERT_TRUE(std::holds_alternative<WorkbenchTaskRef>(found)) << c.query;
            const auto& ref = std::get<WorkbenchTaskRef>(found);
            // The id is set only when the request named one; a lookup by folder leaves it empty,
            // though the folder has an id in the index.
            EXPECT_EQ(ref.task_id.has_value(), c.with_id) << c.query;
            if (ref.task_id) {
                EXPECT_EQ(*ref.task_id, "demo");
            }
            EXPECT_EQ(fs::canonical(ref.task_dir), fs::canonical(dir));
        } else {
            ASSERT_TRUE(std::holds_alternative<WorkbenchReply>(found)) << c.query;
            const auto& r = std::get<WorkbenchReply>(found);
            EXPECT_EQ(r.status, c.status) << c.query;
            EXPECT_EQ(text(r.body, "error"), c.error) << c.query;
        }
    }
    // The folder of a registered task was removed: both keys name it.
    fs::remove_all(dir);
    auto found = find_workbench_task("task_id=demo", index);
    const auto& r = std::get<WorkbenchReply>(found);
    EXPECT_EQ(text(r.body, "error"), "task_dir_not_found");
    EXPECT_EQ(text(r.body, "task_id"), "demo");
    // `weakly_canonical` because the folder is gone by now and `canonical` fails on a path that
    // does not exist.
    EXPECT_EQ(text(r.body, "task_dir"), fs::weakly_canonical(dir).string());
    // The body form names neither.
    auto by_body = resolve_workbench_task_dir(*json::parse(R"({"task_id": "demo"})"), index);
    EXPECT_EQ(text(std::get<WorkbenchReply>(by_body).body, "task_dir"), "<absent>");
}

TEST(WriteJsonFile, WritesPrettySortedJsonWithOneLineFeed) {
    // Neither "deep" nor "er" exists yet, so the writer has to create the folders above the file.
    const fs::path file = make_temp_dir("w") / "deep" / "er" / "x.json";
    // The keys are out of order at both levels. The text must also keep 2.0 as a float, leave the
    // Chinese character unescaped and put empty containers on one line.
    ASSERT_TRUE(write_json_file(file, *json::parse(R"({"b": [], "a": {"z": 2.0, "y": "中"}, "c": {}})")));
    EXPECT_EQ(read_text_file(file), "{\n  \"a\": {\n    \"y\": \"中\",\n    \"z\": 2.0\n  },\n  \"b\": [],\n  \"c\": {}\n}\n");
    write_text_file(file, "\xEF\xBB\xBF{}");
    EXPECT_FALSE(try_read_json_file(file)) << "a byte-order mark is not JSON";
}

}  // namespace
}  // namespace tarvo::workbench
