#pragma once
// What the material library's tests share: the sqlite3 tool, rows written the
// way the agent's skill writes them, and a harness over the commands.

#include <filesystem>
#include <optional>
#include <string>

#include "app/json.h"
#include "sucai/db.h"
#include "support/fake_invoke.h"

namespace tarvo::sucai::test {

// Output of the sqlite3 command-line tool on the database file.
std::string sqlite3_tool(const std::filesystem::path& db, const std::string& sql);

// Runs SQL on a connection of open_sucai_db; the test fails on an error.
void exec_sql(const std::string& sql);

struct MaterialRow {
    std::string id;
    std::string library_id;
    std::string path;
    std::string relative_path;
    std::string file_name;
    std::string analysis_status = "pending";
    std::int64_t updated_at = 1;
};
// A `materials` row as the skill inserts it.
void insert_material(const MaterialRow& row);

testing::CommandHarness sucai_harness();

// The thumbnail job's snapshot once it has ended (a failed test after 60 s).
json::Value wait_for_thumbnail_job(testing::CommandHarness& harness);

// The library of the status with this id (a failed test when missing).
json::Object library_of(const json::Value& status, const std::string& id);

}  // namespace tarvo::sucai::test
