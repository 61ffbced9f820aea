/*
 * Tests recording, statistics and clearing against a database under a temporary data root. Plans
 * are passed as JSON text to the fixture's record(), and the stored rows are read back with the
 * sqlite3 tool instead of the code under test. Statistics and clearing are called as commands
 * through the harness, so the handling of their libraryId argument is covered as well.
 */
#include "sucai/usage.h"

#include <gtest/gtest.h>

#include "app/digest.h"
#include "sucai/fixtures_test.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::TempDataRoot;

// Each test starts with m1 and m2 in lib_001, m3 in lib_002 and no usage rows. root_ is declared
// before harness_, so the temporary folder exists before the harness is built and is removed after
// it is gone.
class SucaiUsage : public ::testing::Test {
protected:
    void SetUp() override {
        test::exec_sql(
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '/l', 1, 1),"
            "('lib_002', 'M', '/m', 1, 1);"
            "INSERT INTO materials (id, library_id, path, file_name, created_at, updated_at) VALUES "
            "('m1', 'lib_001', '/l/a.mp4', 'a.mp4', 1, 1), ('m2', 'lib_001', '/l/b.mp4', 'b.mp4', 1, 1),"
            "('m3', 'lib_002', '/m/c.jpg', 'c.jpg', 1, 1);");
    }
    std::string sql(const std::string& query) {
        return test::sqlite3_tool(root_.data_root() / "sucai" / "tarvo-sucai.db", query);
    }
    // Takes `result` by value and returns it with the outcome noted. The default draft name is
    // padded with spaces, so the expected "/drafts/草稿" also shows the trimming.
    json::Value record(const std::string& plan, const std::string& task = "task-1",
                       json::Value result = json::Object{{"draft_name", " 草稿 "}}) {
        record_sucai_material_usage(result, parse_json(plan), task, "/drafts");
        return result;
    }

    TempDataRoot root_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiUsage, SlotsOfLibraryMaterialsAreRecordedOncePerTaskAndSlot) {
    // The items sit at positions 0 to 8. Position 2 drops out for its source, position 4 because
    // its null selected_material_id hides the other key, and position 7 because it is no object.
    // Position 3 passes, as a source that is no string is ignored, and position 6 falls back to
    // its position because 2.0 is no integer.
    const std::string plan = R"({"generation_plan":{"batch_id":" b7 ","script_lines":[{"text":"你好","b":1,"a":2}],
        "material_plan":{"items":[
          {"selected_material_id":" m1 ","slot_id":" s1 "},
          {"source":"sucai_library","source_material_id":"m2","line_id":"L2"},
          {"source":"upload","selected_material_id":"m2","slot_id":"x"},
          {"source":5,"selected_material_id":"m3","segment_index":-1},
          {"selected_material_id":null,"source_material_id":"m1"},
          {"selected_material_id":"ghost","slot_id":"g"},
          {"source_material_id":"m2","segment_index":2.0},
          7,
          {"selected_material_id":"m1","slot_id":"s1"}]}}})";
    // The number counts writes, not rows: s1 is inserted and then refreshed, which makes 5 writes
    // for the 4 rows read below.
    auto result = record(plan);
    // s1 twice (the later wins), L2:1, line:-1, line:6; the ghost adds nothing.
    EXPECT_EQ(result.at("material_usage_recorded").as_int64(), 5);
    // Sorted by bytes, the capital L comes before the small l, and "-" before "6".
    EXPECT_EQ(sql("SELECT slot_id, material_id, library_id, batch_key, draft_path FROM material_usage_events ORDER BY "
                  "slot_id"),
              "L2:1|m2|lib_001|b7|/drafts/草稿\nline:-1|m3|lib_002|b7|/drafts/草稿\nline:6|m2|lib_001|b7|/drafts/草稿\n"
              "s1|m1|lib_001|b7|/drafts/草稿\n");
    // The plan has its keys in the order text, b, a, but the hash is taken over sorted keys, so
    // their order in the plan does not change the fingerprint.
    const std::string fingerprint = sha256_hex(R"([{"a":2,"b":1,"text":"你好"}])");
    EXPECT_EQ(sql("SELECT DISTINCT script_fingerprint FROM material_usage_events"), fingerprint + "\n");

    // The same task again: the rows are refreshed, not added.
    const std::string first_used = sql("SELECT used_at FROM material_usage_events WHERE slot_id = 's1'");
    // This plan is the request itself, without generation_plan. The padded task id must trim to
    // the same "task-1" to hit the old row, the given fingerprint replaces a computed one, and
    // draft_dir wins over draft_name.
    auto again = record(R"({"batch_key":"","script_fingerprint":" fp ","material_plan":{"items":[
        {"selected_material_id":"m2","slot_id":"s1"}]}})", " task-1 ", json::Object{{"draft_dir", " /x/d "}, {"draft_name", "n"}});
    EXPECT_EQ(again.at("material_usage_recorded").as_int64(), 1);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM material_usage_events"), "4\n");
    EXPECT_EQ(sql("SELECT material_id, batch_key, script_fingerprint, draft_path FROM material_usage_events WHERE "
                  "slot_id = 's1'"),
              "m2||fp|/x/d\n");
    // Compared as text, which works because both times have the same number of digits. Equal
    // values are allowed, as the two calls may fall in the same microsecond.
    EXPECT_GE(sql("SELECT used_at FROM material_usage_events WHERE slot_id = 's1'"), first_used);
}

// A plan that names library files by path alone (as the video skill's
// material plan does) records their materials; a file of no material, or of
// two, records nothing.
TEST_F(SucaiUsage, ItemsNamingALibraryFileByPathRecordItsMaterial) {
    // The stored path of m4 lies elsewhere, so only its library root joined with its relative path
    // can match, and that root ends in a slash. m5 and m6 share one path across two libraries to
    // make it ambiguous.
    test::exec_sql(
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_003', 'N', '/n/', 1, 1);"
        "INSERT INTO materials (id, library_id, path, relative_path, file_name, created_at, updated_at) VALUES "
        "('m4', 'lib_003', '/old/base/d.mp4', 'clips/d.mp4', 'd.mp4', 1, 1),"
        "('m5', 'lib_001', '/l/twice.mp4', '', 'twice.mp4', 1, 1), ('m6', 'lib_002', '/l/twice.mp4', '', 'twice.mp4', 1, 1);");
    // L1 matches m2 by its stored path once trimmed, and L2 matches m4 by the joined path. L3
    // finds two materials and L4 none. L5 is dropped for its source before its path is looked at,
    // and L6 keeps m1 because a material id goes before a path.
    auto result = record(R"({"material_plan":{"items":[
          {"file_path":" /l/b.mp4 ","line_id":"L1"},
          {"file_path":"/n/clips/d.mp4","line_id":"L2","segment_index":1},
          {"file_path":"/l/twice.mp4","line_id":"L3"},
          {"file_path":"/elsewhere/e.mp4","line_id":"L4"},
          {"source":"upload","file_path":"/l/a.mp4","line_id":"L5"},
          {"selected_material_id":"m1","file_path":"/l/b.mp4","line_id":"L6"}]}})");
    EXPECT_EQ(result.at("material_usage_recorded").as_int64(), 3);
    // L6 has the suffix 5 although three items before it recorded nothing, since the position
    // counts those too.
    EXPECT_EQ(sql("SELECT slot_id, material_id FROM material_usage_events ORDER BY slot_id"),
              "L1:0|m2\nL2:1|m4\nL6:5|m1\n");
}

TEST_F(SucaiUsage, NothingToRecordAndFailuresBecomeTheOutcome) {
    // Each plan leaves at a different early return of the recording, and each has to report 0
    // rather than a warning.
    const std::vector<std::pair<std::string, std::string>> zero{
        {R"({})", "no material plan"},
        {R"({"material_plan":{"items":{}}})", "items not an array"},
        {R"({"material_plan":{"items":[{"source":"x","selected_material_id":"m1"}]}})", "nothing yields"},
    };
    for (const auto& [plan, why] : zero) {
        EXPECT_EQ(record(plan).at("material_usage_recorded").as_int64(), 0) << why;
    }
    // The plan is empty too, but the task id is checked first, so this is a warning and not a 0.
    EXPECT_EQ(record(R"({})", "  ").at("material_usage_warning").as_string(), "记录素材使用历史时缺少 task_id。");
    // A result that is no object is left as it is.
    EXPECT_EQ(record(R"({"material_plan":{"items":[{"selected_material_id":"m1"}]}})", "t", json::Array{}),
              json::Value(json::Array{}));
    // The one row comes from the call above with the array result: the use is stored even though
    // its outcome could not be noted. The earlier calls wrote nothing.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM material_usage_events"), "1\n");
    // A plan whose first script key is null has no fingerprint; no draft names give no path.
    record(R"({"script_lines":null,"subtitles":[1],"material_plan":{"items":[{"selected_material_id":"m2"}]}})", "t2",
           json::Object{});
    // Two empty columns print as a lone separator. The null script_lines ends the search for a
    // script, so the filled subtitles are not hashed.
    EXPECT_EQ(sql("SELECT script_fingerprint, draft_path FROM material_usage_events WHERE task_id = 't2'"), "|\n");
}

TEST_F(SucaiUsage, AnUnopenableDatabaseIsReportedBeforeTheMissingTask) {
    const fs::path db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    // The file has to go first, because a folder cannot be created where a regular file stands.
    fs::remove(db);
    fs::create_directories(db);  // a folder where the database should be
    auto result = record(R"({})", "");
    ASSERT_TRUE(result.as_object().contains("material_usage_warning"));
    // The text of the open error is left unpinned. With a blank task id this message would appear
    // if the database had opened, so its absence shows which check ran first.
    EXPECT_NE(result.at("material_usage_warning").as_string(), "记录素材使用历史时缺少 task_id。");
    EXPECT_FALSE(result.as_object().contains("material_usage_recorded"));
}

TEST_F(SucaiUsage, StatsCountPerMaterialAndClearingRemovesRecords) {
    // Gives m1 two uses, the last at 20, m2 one use at 30, and m3 two uses, the last at 40. The
    // ids t1 to t3 with their slots keep each pair of task and slot distinct, as the table
    // requires.
    test::exec_sql(
        "INSERT INTO material_usage_events (library_id, material_id, task_id, slot_id, used_at) VALUES "
        "('lib_001', 'm1', 't1', 'a', 10), ('lib_001', 'm1', 't2', 'a', 20), ('lib_001', 'm2', 't1', 'b', 30),"
        "('lib_002', 'm3', 't1', 'c', 5), ('lib_002', 'm3', 't3', 'c', 40);");
    // A libraryId of spaces counts as none: all libraries are summed and the reply's library_id is
    // null.
    auto all = harness_.invoke("get_sucai_usage_stats", json::Object{{"libraryId", "   "}});
    ASSERT_TRUE(all.ok) << all.text;
    EXPECT_TRUE(all.value().at("library_id").is_null());
    EXPECT_EQ(all.value().at("total_usage_count").as_int64(), 5);
    EXPECT_EQ(all.value().at("used_material_count").as_int64(), 3);
    // Kept as a copy of its own, so that the `items` reference stays valid through the checks
    // below.
    const json::Value stats = all.value();
    const auto& items = stats.at("items").as_array();
    // Stops the test here if the size is wrong, as the lines below index into the array.
    ASSERT_EQ(items.size(), 3u);
    // Equal counts: the latest use first.
    EXPECT_EQ(items[0].at("material_id").as_string(), "m3");
    EXPECT_EQ(items[0].at("last_used_at").as_int64(), 40);
    EXPECT_EQ(items[1].at("material_id").as_string(), "m1");
    EXPECT_EQ(items[1].at("usage_count").as_int64(), 2);
    EXPECT_EQ(items[1].at("path").as_string(), "/l/a.mp4");
    EXPECT_EQ(items[1].at("file_name").as_string(), "a.mp4");

    // The padded id is trimmed for the filter and in the reply. The total is 2 uses of m1 plus 1
    // of m2.
    auto one = harness_.invoke("get_sucai_usage_stats", json::Object{{"libraryId", " lib_001 "}});
    EXPECT_EQ(one.value().at("library_id").as_string(), "lib_001");
    EXPECT_EQ(one.value().at("total_usage_count").as_int64(), 3);
    // An unknown library gives an empty list, not an error.
    auto none = harness_.invoke("get_sucai_usage_stats", json::Object{{"libraryId", "lib_404"}});
    EXPECT_EQ(none.value().at("used_material_count").as_int64(), 0);
    EXPECT_TRUE(none.value().at("items").as_array().empty());

    auto cleared = harness_.invoke("clear_sucai_usage_history", json::Object{{"libraryId", "lib_002"}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_EQ(cleared.value().at("deleted_count").as_int64(), 2);
    // Without an argument whatever is left goes: the 3 rows of lib_001, after the 2 of lib_002
    // were removed above.
    auto rest = harness_.invoke("clear_sucai_usage_history");
    EXPECT_TRUE(rest.value().at("library_id").is_null());
    EXPECT_EQ(rest.value().at("deleted_count").as_int64(), 3);
    // Clearing the history leaves the materials themselves in place.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM materials"), "3\n");
}

}  // namespace
}  // namespace tarvo::sucai
