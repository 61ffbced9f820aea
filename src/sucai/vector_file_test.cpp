// The client's vector file beside the shared database: a start maps it
// instead of reading every stored vector, yet every search answers from the
// rows the database holds now, whoever wrote them, however the file was left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/fs.h"
#include "platform/process.h"
#include "sucai/candidate_file.h"
#include "sucai/db.h"
#include "sucai/fixtures_test.h"
#include "sucai/search.h"
#include "sucai/search_rows.h"
#include "sucai/storage.h"
#include "sucai/vector_file.h"
#include "sucai/vector_set.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

constexpr int kDimension = 24;
constexpr int kMaterials = 30;
const std::string kFamilyTail = "\x1fp\x1fm";

std::string family() { return sucai_db_file_path().string() + kFamilyTail; }

std::string vector_text(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1, 1);
    std::string out = "[";
    for (int i = 0; i < kDimension; ++i) out += (i ? "," : "") + std::to_string(d(rng));
    return out + "]";
}

std::string embedding_insert(const std::string& id, int material, const std::string& vector,
                             const std::string& model = "m") {
    return "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
           "embedding_json, dimension, created_at, updated_at) VALUES ('" + id + "', 'm" + std::to_string(material) +
           "', 'p', '" + model + "', 's" + std::to_string(material) + "', 'h', '" + vector + "', " +
           std::to_string(kDimension) + ", 1, 1);";
}

// A library whose materials each have one vector, written as the agent's
// skill writes them.
void make_library(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string sql =
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '库', '/lib', 1, 1);";
    for (int i = 0; i < kMaterials; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
               "analysis_status, embedding_status, created_at, updated_at) VALUES ('m" + n + "', 'lib_001', '/lib/" +
               n + ".mp4', '" + n + ".mp4', '" + n + ".mp4', 'video', 's" + n +
               "', '[]', 'completed', 'completed', 1, " + n + ");";
        sql += embedding_insert("emb_" + n, i, vector_text(rng));
    }
    test::exec_sql(sql);
}

// Another process writing the file, waiting for the client's read locks.
void second_writer(const std::string& sql) {
    platform::ProcessRequest request;
    request.program = "/usr/bin/sqlite3";
    request.args = {"-batch", "-cmd", ".timeout 10000", sucai_db_file_path().string(), sql};
    request.timeout = std::chrono::seconds(30);
    auto result = platform::run_process(request);
    ASSERT_TRUE(result && result->success()) << (result ? result->stderr_text : result.error());
}

SearchRequest semantic_request(const std::vector<double>& q) {
    SearchRequest r;
    r.query = "xyz";  // no keyword hit: the page is the vectors'
    r.query_embedding = q;
    r.embedding_provider = "p";
    r.embedding_model = "m";
    r.limit = 120;
    return r;
}

std::vector<double> query_vector(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> q(kDimension);
    for (auto& x : q) x = d(rng);
    return q;
}

std::string page_text(const json::Value& result) {
    std::string out = std::string(result.at("mode").as_string()) + " " +
                      std::to_string(result.at("total").to_number<std::int64_t>()) + ":";
    for (const auto& m : result.at("materials").as_array()) {
        char score[40];
        std::snprintf(score, sizeof score, "%.17g", m.at("score").to_number<double>());
        out += " " + std::string(m.at("id").as_string()) + "=" + score;
    }
    return out;
}

std::string search_page(const std::vector<double>& q) {
    auto result = search_sucai_store(semantic_request(q));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? page_text(*result) : "";
}

// What a search answers with nothing kept anywhere: every vector read from
// its stored text. The vector file stays as it was.
std::string reference_page(const std::vector<double>& q) {
    clear_sucai_vector_cache();
    const fs::path file = vector_file_path(family());
    const fs::path aside = file.string() + ".aside";
    std::error_code ec;
    fs::rename(file, aside, ec);
    auto result = search_sucai_store(semantic_request(q));
    detail::wait_for_sucai_vector_files();
    fs::remove(file, ec);
    fs::rename(aside, file, ec);
    clear_sucai_vector_cache();
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? page_text(*result) : "";
}

// A start: nothing in memory, the vector file on disk.
std::string page_after_start(const std::vector<double>& q) {
    clear_sucai_vector_cache();
    const std::string page = search_page(q);
    detail::wait_for_sucai_vector_files();
    return page;
}

std::size_t stored_rows() {
    auto stored = load_vector_file(family());
    if (!stored) return 0;
    std::size_t n = 0;
    for (const auto& g : stored->set->groups) n += g.rows;
    return n;
}

// A row whose text changed in any byte (or whose dimension did) must not be
// taken for the floats made from its earlier text: every length around the
// hash's 32- and 8-byte steps, each byte changed in turn.
TEST(SucaiVectorContent, EveryByteAndTheDimensionChangeTheRowHash) {
    for (std::size_t length : {0, 1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 100, 7565}) {
        SCOPED_TRACE(length);
        std::string text(length, '0');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('0' + i * 7 % 10);
        const std::uint64_t base = row_content_hash(text, 1024);
        EXPECT_EQ(row_content_hash(std::string(text), 1024), base);
        EXPECT_NE(row_content_hash(text, 1023), base);
        EXPECT_NE(row_content_hash(text + " ", 1024), base);
        std::set<std::uint64_t> seen{base};
        for (std::size_t i = 0; i < length; ++i) {
            std::string changed = text;
            changed[i] = static_cast<char>(changed[i] ^ 0x01);
            EXPECT_TRUE(seen.insert(row_content_hash(changed, 1024)).second) << "byte " << i;
        }
    }
}

TEST(SucaiVectorFile, AStartMapsTheRowsAndDecodesOnlyWhatAnotherWriterChanged) {
    TempDataRoot root;
    make_library(7);
    const auto q = query_vector(1);
    const std::string expected = reference_page(q);
    ASSERT_NE(expected.find("semantic"), std::string::npos) << expected;

    // The first search after a start builds the file; the next start decodes nothing.
    EXPECT_EQ(page_after_start(q), expected);
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));
    std::size_t before = decoded_vector_rows();
    EXPECT_EQ(page_after_start(q), expected);
    EXPECT_EQ(decoded_vector_rows(), before);

    // Another process rewrites three vectors, deletes two rows, adds two and
    // makes one material's vector stale; a start then decodes the five new
    // texts only, and both a warm search and a start answer the rows there are.
    std::mt19937 rng(99);
    std::string change;
    for (int i : {0, 1, 2}) {
        change += "UPDATE material_embeddings SET embedding_json = '" + vector_text(rng) + "' WHERE id = 'emb_" +
                  std::to_string(i) + "';";
    }
    change += "DELETE FROM material_embeddings WHERE id IN ('emb_3', 'emb_4');";
    change += embedding_insert("emb_new3", 3, vector_text(rng)) + embedding_insert("emb_new4", 4, vector_text(rng));
    change += "UPDATE materials SET summary = 'edited' WHERE id = 'm5';";
    second_writer(change);
    const std::string changed = reference_page(q);
    EXPECT_NE(changed, expected);
    before = decoded_vector_rows();
    EXPECT_EQ(page_after_start(q), changed);
    EXPECT_EQ(decoded_vector_rows() - before, 5u);
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials - 1));

    // Warm: the kept set follows a further write without a start.
    EXPECT_EQ(search_page(q), changed);
    second_writer("UPDATE material_embeddings SET embedding_json = '" + vector_text(rng) + "' WHERE id = 'emb_9';"
                  "DELETE FROM material_embeddings WHERE id = 'emb_10';");
    const std::string warm = search_page(q);
    detail::wait_for_sucai_vector_files();
    EXPECT_EQ(warm, reference_page(q));
    EXPECT_EQ(page_after_start(q), warm);
}

// A file that is short, cut or changed anywhere is never taken for the rows
// it names: the start reads the texts and writes it whole again.
TEST(SucaiVectorFile, ADamagedFileIsReadAgainFromTheDatabase) {
    TempDataRoot root;
    make_library(11);
    const auto q = query_vector(2);
    const std::string expected = reference_page(q);
    EXPECT_EQ(page_after_start(q), expected);
    const fs::path file = vector_file_path(family());
    const auto size = fs::file_size(file);
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    auto flip = [&](std::uintmax_t at) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(c ^ 0x40));
    };
    const std::vector<Damage> damages = {
        {"empty", [&] { fs::resize_file(file, 0); }},
        {"shorter than its header", [&] { fs::resize_file(file, 20); }},
        {"its last rows cut off", [&] { fs::resize_file(file, size - 256); }},
        {"longer than it says", [&] { fs::resize_file(file, size + 4096); }},
        {"a byte of the magic", [&] { flip(0); }},
        {"a byte of a row id", [&] { flip(120); }},
        {"a byte of the floats", [&] { flip(size - 10); }},
        {"a directory in its place", [&] { fs::remove(file); fs::create_directory(file); }},
    };
    for (const auto& d : damages) {
        d.apply();
        EXPECT_EQ(stored_rows(), 0u) << d.what;
        const std::size_t before = decoded_vector_rows();
        // A directory cannot be replaced by a rename; the search still answers.
        EXPECT_EQ(page_after_start(q), expected) << d.what;
        EXPECT_EQ(decoded_vector_rows() - before, static_cast<std::size_t>(kMaterials)) << d.what;
        if (fs::is_directory(file)) {
            fs::remove(file);
            EXPECT_EQ(page_after_start(q), expected);
        }
        EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials)) << d.what;
        ASSERT_EQ(fs::file_size(file), size) << d.what;
    }
}

// A vector so short that only its text gives its cosine is read from its
// text again whenever the rows are read again (after another writer's
// commit, or at a start), never dropped as a row without floats.
TEST(SucaiVectorFile, AVectorOnlyItsTextCarriesSurvivesEveryRead) {
    TempDataRoot root;
    make_library(23);
    std::string tiny = "[1e-160";
    for (int i = 1; i < kDimension; ++i) tiny += ",0";
    tiny += "]";
    second_writer("UPDATE material_embeddings SET embedding_json = '" + tiny + "' WHERE id = 'emb_8';");
    std::vector<double> q(kDimension, 0.0);
    q[0] = 1;
    auto top = [&] {
        auto result = search_sucai_store(semantic_request(q));
        EXPECT_TRUE(result) << (result ? "" : result.error());
        if (!result || result->at("materials").as_array().empty()) return std::string();
        return std::string(result->at("materials").as_array()[0].at("id").as_string());
    };
    EXPECT_EQ(top(), "m8");
    second_writer("UPDATE material_embeddings SET updated_at = 2 WHERE id = 'emb_1';");
    EXPECT_EQ(top(), "m8");
    detail::wait_for_sucai_vector_files();
    clear_sucai_vector_cache();
    EXPECT_EQ(top(), "m8");
}

std::vector<std::string> vector_folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vector_file_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writing the file in use removes the files that no search of this database
// takes any more (another model's, one of a database no longer there), and
// nothing else: not another database's, not a write still in progress, not
// a file that is no vector file.
TEST(SucaiVectorFile, WritingTheFileInUseRemovesStaleOnes) {
    TempDataRoot root;
    make_library(29);
    std::mt19937 rng(5);
    std::string second_model;
    for (int i = 0; i < kMaterials; ++i) {
        second_model += embedding_insert("emb_m2_" + std::to_string(i), i, vector_text(rng), "m2");
    }
    second_writer(second_model);
    const auto q = query_vector(4);
    const std::string expected = reference_page(q);
    auto other_model = semantic_request(q);
    other_model.embedding_model = "m2";
    clear_sucai_vector_cache();
    auto result = search_sucai_store(other_model);
    ASSERT_TRUE(result) << result.error();
    detail::wait_for_sucai_vector_files();
    const std::string db = sucai_db_file_path().string();
    const fs::path stale_model = vector_file_path(db + "\x1fp\x1fm2");
    ASSERT_TRUE(fs::is_regular_file(stale_model));

    // Another database's file, one of a database moved away, a write in
    // progress and a file of another kind.
    const fs::path other_db = root.base() / "other.db";
    std::ofstream(other_db) << "";
    const VectorSet none;
    ASSERT_TRUE(write_vector_file(other_db.string() + kFamilyTail, "t", none));
    const std::string gone_family = (root.base() / "moved" / "tarvo-sucai.db").string() + kFamilyTail;
    ASSERT_TRUE(write_vector_file(gone_family, "t", none));
    const fs::path writing = unique_sibling_path(vector_file_path(family()), "writing");
    std::ofstream(writing) << "half";
    const fs::path foreign = vector_file_dir() / "vectors-0000000000000000.f32";
    std::ofstream(foreign) << "not a vector file";
    ASSERT_EQ(vector_folder_names().size(), 5u);

    EXPECT_EQ(page_after_start(q), expected);
    std::vector<std::string> kept = {vector_file_path(family()).filename().string(),
                                     vector_file_path(other_db.string() + kFamilyTail).filename().string(),
                                     writing.filename().string(), foreign.filename().string()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(vector_folder_names(), kept);
    // The next start takes the file in use as it is.
    const std::size_t before = decoded_vector_rows();
    EXPECT_EQ(page_after_start(q), expected);
    EXPECT_EQ(decoded_vector_rows(), before);
}

// A FIFO at the file's name (another program's, or left by one) neither
// holds the search command nor any command after it: it is set aside, the
// search answers from the stored texts and the file is written again.
TEST(SucaiVectorFile, AFifoAtItsNameIsSetAside) {
    TempDataRoot root;
    make_library(31);
    const auto q = query_vector(6);
    const std::string expected = reference_page(q);
    const fs::path file = vector_file_path(family());
    fs::create_directories(file.parent_path());
    std::error_code ec;
    fs::remove(file, ec);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    clear_sucai_vector_cache();
    auto harness = test::sucai_harness();
    json::Array embedding;
    for (double x : q) embedding.emplace_back(x);
    auto answer = std::async(std::launch::async, [&] {
        return harness.invoke("search_sucai_materials", json::Object{{"query", "xyz"},
                                                                     {"queryEmbedding", embedding},
                                                                     {"embeddingProvider", "p"},
                                                                     {"embeddingModel", "m"},
                                                                     {"limit", 120}});
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A reader waits at the FIFO: a writer's open lets it go.
        const int unblock = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
        ADD_FAILURE() << "the search waits at the FIFO";
    }
    const auto out = answer.get();
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(page_text(out.value()), expected);
    detail::wait_for_sucai_vector_files();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));
    EXPECT_EQ(page_after_start(q), expected);
}

// What a running client keeps of the file is its own: the file cut short or
// rewritten in place by another program after the start neither crashes the
// next search nor changes its ranking, and the start after it does not take
// the changed file.
TEST(SucaiVectorFile, ARunningClientSurvivesItsFileChangedInPlace) {
    TempDataRoot root;
    make_library(37);
    const auto q = query_vector(8);
    const std::string expected = reference_page(q);
    const fs::path file = vector_file_path(family());
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    auto rewrite_floats = [&](char byte) {
        const auto size = fs::file_size(file);
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        const std::string other(size - size / 2, byte);
        f.write(other.data(), static_cast<std::streamsize>(other.size()));
    };
    const std::vector<Change> changes = {
        {"cut to its header", [&] { fs::resize_file(file, 64); }},
        {"cut to half", [&] { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"emptied", [&] { fs::resize_file(file, 0); }},
        {"floats rewritten", [&] { rewrite_floats('\x3f'); }},
        {"floats zeroed", [&] { rewrite_floats('\0'); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(page_after_start(q), expected);
        ASSERT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));
        c.apply();
        EXPECT_EQ(search_page(q), expected);
        EXPECT_EQ(page_after_start(q), expected);
    }
}

// An agent that copies the database, changes the copy and copies it back
// in place leaves the same inode, size and change counter: the search
// answers the new rows all the same, running and after a start.
TEST(SucaiVectorFile, ACopyBackInPlaceIsANewState) {
    TempDataRoot root;
    make_library(41);
    const auto q = query_vector(10);
    const std::string expected = reference_page(q);
    EXPECT_EQ(page_after_start(q), expected);
    const fs::path db = sucai_db_file_path();
    const fs::path copy = root.base() / "copy.db";
    fs::copy_file(db, copy);
    // Each material takes its neighbour's vector: the same bytes in all.
    ASSERT_EQ(test::sqlite3_tool(copy,
                                 "CREATE TEMP TABLE v AS SELECT material_id, embedding_json FROM material_embeddings;"
                                 "UPDATE material_embeddings SET embedding_json = (SELECT v.embedding_json FROM v "
                                 "WHERE v.material_id = 'm' || ((CAST(substr(material_embeddings.material_id, 2) AS "
                                 "INTEGER) + 1) % 30));"),
              "");
    std::string bytes = read_file(copy).value();
    const std::string before = read_file(db).value();
    ASSERT_EQ(bytes.size(), before.size());
    // The counter as it was (a writer in WAL mode leaves it so).
    bytes.replace(24, 4, before.substr(24, 4));
    bytes.replace(92, 4, before.substr(92, 4));
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string running = search_page(q);
    const std::string changed = reference_page(q);
    EXPECT_NE(changed, expected);
    EXPECT_EQ(running, changed);
    EXPECT_EQ(page_after_start(q), changed);
}

// Another program switches the file out of WAL mode while the client runs:
// the connections the searches keep are closed once idle, so the switch
// gets the file to itself.
TEST(SucaiSearchConnections, IdleOnesAreClosedForAnotherProgram) {
    TempDataRoot root;
    make_library(47);
    ASSERT_EQ(test::sqlite3_tool(sucai_db_file_path(), "PRAGMA journal_mode = WAL;"), "wal\n");
    auto harness = test::sucai_harness();
    json::Array embedding;
    for (double x : query_vector(12)) embedding.emplace_back(x);
    for (int i = 0; i < 3; ++i) {
        const auto out = harness.invoke("search_sucai_materials", json::Object{{"query", "xyz"},
                                                                               {"queryEmbedding", embedding},
                                                                               {"embeddingProvider", "p"},
                                                                               {"embeddingModel", "m"}});
        ASSERT_TRUE(out.ok) << out.text;
    }
    std::string mode;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mode != "delete" && std::chrono::steady_clock::now() < until) {
        auto other = sqlite::Database::open(sucai_db_file_path());
        ASSERT_TRUE(other) << other.error();
        auto stmt = other->prepare("PRAGMA journal_mode = DELETE");
        ASSERT_TRUE(stmt) << stmt.error();
        auto step = stmt->step();
        mode = step && *step == sqlite::Step::row ? stmt->column_text(0) : "";
        if (mode != "delete") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(mode, "delete");
    // The next search opens the file anew.
    EXPECT_EQ(page_after_start(query_vector(12)), reference_page(query_vector(12)));
}

// The page's statement a kept connection keeps prepared holds no read of the
// file once the search is done: another process (without a busy timeout)
// writes at once after a semantic search and after a first page, and the
// next search reads what it wrote.
TEST(SucaiSearchConnections, KeptStatementsLeaveTheFileToOtherWriters) {
    TempDataRoot root;
    make_library(48);
    const auto q = query_vector(13);
    for (const bool first_page : {false, true}) {
        SCOPED_TRACE(first_page ? "first page" : "semantic");
        const SearchRequest request = first_page ? SearchRequest{} : semantic_request(q);
        auto before = search_sucai_store(request);
        ASSERT_TRUE(before) << before.error();
        ASSERT_FALSE(before->at("materials").as_array().empty());
        const std::string id(before->at("materials").as_array()[0].at("id").as_string());
        EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                     "UPDATE materials SET quality_score = 0.5 WHERE id = '" + id + "'; SELECT changes();"),
                  "1\n");
        auto after = search_sucai_store(request);
        ASSERT_TRUE(after) << after.error();
        ASSERT_FALSE(after->at("materials").as_array().empty());
        EXPECT_EQ(after->at("materials").as_array()[0].at("quality_score"), 0.5);
    }
}

// A search that fails inside its read transaction (the agent holds the file
// for longer than the busy wait) ends it: the kept connection's next search,
// a first page and a semantic one, answers once the lock is gone, and another
// process writes right after it.
TEST(SucaiSearchConnections, AFailedSearchEndsItsReadTransaction) {
    TempDataRoot root;
    make_library(48);
    const auto q = query_vector(13);
    for (const bool first_page : {false, true}) {
        SCOPED_TRACE(first_page ? "first page" : "semantic");
        const SearchRequest request = first_page ? SearchRequest{} : semantic_request(q);
        ASSERT_TRUE(search_sucai_store(request));  // the connection is kept
        auto holder = sqlite::Database::open(sucai_db_file_path());
        ASSERT_TRUE(holder && holder->exec("BEGIN EXCLUSIVE"));
        detail::set_sucai_busy_wait(20, nullptr);
        auto locked = search_sucai_store(request);
        detail::clear_sucai_busy_wait();
        ASSERT_FALSE(locked);
        ASSERT_TRUE(holder->exec("COMMIT"));
        auto after = search_sucai_store(request);
        ASSERT_TRUE(after) << after.error();
        EXPECT_FALSE(after->at("materials").as_array().empty());
        EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                     "UPDATE materials SET quality_score = 0.5; SELECT changes() > 0;"),
                  "1\n");
    }
}

// A vector or a material's keywords stored as a BLOB (as Python's sqlite3
// stores bytes) is passed over and named in the warnings: every other row
// still ranks, at the first search, after a start and while running.
TEST(SucaiVectorFile, ABlobRowIsPassedOverAndNamed) {
    TempDataRoot root;
    make_library(53);
    second_writer(
        "UPDATE material_embeddings SET embedding_json = CAST(embedding_json AS BLOB) WHERE material_id = 'm3';"
        "UPDATE materials SET keywords_json = CAST(keywords_json AS BLOB) WHERE id = 'm5';");
    auto harness = test::sucai_harness();
    json::Array embedding;
    for (double x : query_vector(14)) embedding.emplace_back(x);
    auto search = [&] {
        return harness.invoke("search_sucai_materials", json::Object{{"query", "xyz"},
                                                                     {"queryEmbedding", embedding},
                                                                     {"embeddingProvider", "p"},
                                                                     {"embeddingModel", "m"},
                                                                     {"limit", 120}});
    };
    const json::Array warnings{"已跳过无法读取的素材向量 emb_3（素材 m3）：列 embedding_json 不是文本",
                               "已跳过无法读取的素材向量 emb_5（素材 m5）：列 keywords_json 不是文本"};
    std::vector<std::string> pages;
    for (const char* when : {"first", "after a start", "running"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "running") clear_sucai_vector_cache();
        const auto out = search();
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.value().at("mode").as_string(), "semantic");
        EXPECT_EQ(out.value().at("warnings").as_array(), warnings);
        pages.push_back(page_text(out.value()));
        detail::wait_for_sucai_vector_files();
    }
    EXPECT_EQ(pages[1], pages[0]);
    EXPECT_EQ(pages[2], pages[0]);
    // The same page as a library without the two rows.
    second_writer("DELETE FROM material_embeddings WHERE material_id IN ('m3', 'm5'); DELETE FROM materials WHERE id = 'm5';");
    EXPECT_EQ(reference_page(query_vector(14)), pages[0]);
}

// The child processes of the tests below: the test binary run again with
// TARVO_VECTOR_FILE_CHILD set to the parent's data root; skipped in an
// ordinary run.
bool in_child() {
    const char* root = std::getenv("TARVO_VECTOR_FILE_CHILD");
    if (root == nullptr) return false;
    ::setenv("LOCALAPPDATA", root, 1);
    return true;
}

TEST(SucaiVectorFileChild, WritesTheFileUntilKilled) {
    if (!in_child()) GTEST_SKIP() << "a child of KilledWhileWritingLeavesAWholeFile";
    auto set = load_vector_file(family());
    ASSERT_TRUE(set);
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(write_vector_file(family(), "child", *set->set));
}

TEST(SucaiVectorFileChild, SearchesAndChecksEveryPage) {
    const char* expected = std::getenv("TARVO_VECTOR_FILE_EXPECTED");
    if (expected == nullptr || !in_child()) GTEST_SKIP() << "a child of TwoClientsShareTheFile";
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(page_after_start(query_vector(3)), expected) << i;
    }
}

platform::ProcessRequest child(const std::string& test, const TempDataRoot& root) {
    platform::ProcessRequest request;
    request.program = fs::read_symlink("/proc/self/exe");
    request.args = {"--gtest_filter=SucaiVectorFileChild." + test};
    request.extra_env = {{"TARVO_VECTOR_FILE_CHILD", root.base().string()}};
    return request;
}

TEST(SucaiVectorFile, KilledWhileWritingLeavesAWholeFile) {
    TempDataRoot root;
    make_library(13);
    const auto q = query_vector(3);
    const std::string expected = reference_page(q);
    EXPECT_EQ(page_after_start(q), expected);
    auto request = child("WritesTheFileUntilKilled", root);
    request.timeout = std::chrono::milliseconds(700);
    auto killed = platform::run_process(request);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(killed->timed_out) << killed->stdout_text;
    // The name in use holds a whole file, the child's or the first.
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));
    EXPECT_EQ(page_after_start(q), expected);
    // The next write removes what the killed one left beside it.
    second_writer("UPDATE libraries SET description = 'x';");
    EXPECT_EQ(page_after_start(q), expected);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vector_file_path(family()).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{vector_file_path(family()).filename().string()});
}

// Two clients on one data root, both starting again and again while the
// file changes under them, each rewriting the vector file: every page of
// both is the one the rows give.
TEST(SucaiVectorFile, TwoClientsShareTheFile) {
    TempDataRoot root;
    make_library(17);
    const auto q = query_vector(3);
    const std::string expected = reference_page(q);
    auto request = child("SearchesAndChecksEveryPage", root);
    request.extra_env.emplace_back("TARVO_VECTOR_FILE_EXPECTED", expected);
    request.timeout = std::chrono::seconds(120);
    std::optional<Result<platform::ProcessResult>> other;
    std::thread client([&] { other.emplace(platform::run_process(request)); });
    for (int i = 0; i < 40; ++i) {
        // A commit that changes no vector still names a new state: both rewrite the file.
        second_writer("UPDATE libraries SET description = '" + std::to_string(i) + "';");
        EXPECT_EQ(page_after_start(q), expected) << i;
    }
    client.join();
    ASSERT_TRUE(other && *other);
    EXPECT_TRUE((*other)->success()) << (*other)->stdout_text;
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));
}

// Another process rotates the vectors in its own transactions while the
// client searches, with and without starts between: each rotation leaves
// exactly one material pointing the query's way, so a page that mixed two
// states would show none or two of them.
TEST(SucaiVectorFile, FollowsASecondWriterDuringTheSearches) {
    TempDataRoot root;
    make_library(19);
    auto basis = [](int k, double scale) {
        std::string out = "[";
        for (int i = 0; i < kDimension; ++i) out += std::string(i ? "," : "") + (i == k ? std::to_string(scale) : "0");
        return out + "]";
    };
    auto rotation = [&](int g) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < kMaterials; ++i) {
            const std::string v = basis((i + g) % kDimension, 1 + i);
            if (i % 2 == 0) {
                sql += "UPDATE material_embeddings SET embedding_json = '" + v + "' WHERE material_id = 'm" +
                       std::to_string(i) + "';";
            } else {
                sql += "DELETE FROM material_embeddings WHERE material_id = 'm" + std::to_string(i) + "';" +
                       embedding_insert("emb_" + std::to_string(i) + "_" + std::to_string(g), i, v);
            }
        }
        return sql + "COMMIT;";
    };
    second_writer(rotation(0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int g = 1; g <= 30; ++g) second_writer(rotation(g));
        done = true;
    });
    std::vector<double> q(kDimension, 0.0);
    q[0] = 1;
    int searches = 0;
    while (!done || searches < 5) {
        if (searches % 3 == 0) clear_sucai_vector_cache();
        auto result = search_sucai_store(semantic_request(q));
        ASSERT_TRUE(result) << result.error();
        const auto& page = result->at("materials").as_array();
        // Materials i with (i + g) % 24 == 0: one of 30 when 24 - g lies past 5, else two.
        ASSERT_FALSE(page.empty()) << page_text(*result);
        const int first = std::stoi(std::string(page[0].at("id").as_string()).substr(1));
        const int g = (kDimension - first % kDimension) % kDimension;
        for (const auto& m : page) {
            EXPECT_EQ(m.at("score").to_number<double>(), 0.75) << page_text(*result);
            EXPECT_EQ((std::stoi(std::string(m.at("id").as_string()).substr(1)) + g) % kDimension, 0)
                << page_text(*result);
        }
        std::size_t pointing = 0;
        for (int i = 0; i < kMaterials; ++i) pointing += (i + g) % kDimension == 0 ? 1 : 0;
        EXPECT_EQ(page.size(), pointing) << page_text(*result);
        ++searches;
    }
    writer.join();
    detail::wait_for_sucai_vector_files();
}

// The search's rowid ranges side by side, each on a connection of its own:
// after another process rewrote, deleted and added rows, a start takes every
// unchanged row from the vector file and decodes the five new texts only,
// and both it and a warm search after a further write answer what one read
// of the whole table answers.
TEST(SucaiVectorFile, RangesReadSideBySideTakeOnlyWhatDidNotChange) {
    TempDataRoot root;
    make_library(37);
    struct Ranges {
        Ranges() {
            detail::set_sucai_vector_part_rows(4);
            set_candidate_part_rows(3);
        }
        ~Ranges() {
            detail::set_sucai_vector_part_rows(0);
            set_candidate_part_rows(0);
        }
    };
    // One read of everything, on the search's own connection.
    auto one_read = [](const std::vector<double>& q) {
        detail::set_sucai_vector_part_rows(1 << 30);
        const std::string page = reference_page(q);
        detail::set_sucai_vector_part_rows(4);
        return page;
    };
    Ranges ranges;
    const auto q = query_vector(6);
    EXPECT_EQ(page_after_start(q), one_read(q));
    std::mt19937 rng(41);
    std::string change;
    for (int i : {2, 9, 17}) {
        change += "UPDATE material_embeddings SET embedding_json = '" + vector_text(rng) + "' WHERE id = 'emb_" +
                  std::to_string(i) + "';";
    }
    change += "DELETE FROM material_embeddings WHERE id IN ('emb_0', 'emb_21');";
    change += embedding_insert("emb_new0", 0, vector_text(rng)) + embedding_insert("emb_new21", 21, vector_text(rng));
    second_writer(change);
    const std::string changed = one_read(q);
    const std::size_t before = decoded_vector_rows();
    EXPECT_EQ(page_after_start(q), changed);
    EXPECT_EQ(decoded_vector_rows() - before, 5u);
    EXPECT_EQ(stored_rows(), static_cast<std::size_t>(kMaterials));

    second_writer("UPDATE material_embeddings SET embedding_json = '" + vector_text(rng) + "' WHERE id = 'emb_4';"
                  "DELETE FROM material_embeddings WHERE id = 'emb_28';");
    const std::string warm = search_page(q);
    detail::wait_for_sucai_vector_files();
    EXPECT_EQ(warm, one_read(q));
}

// A damaged page that only a later range of the read meets fails the search
// (with the database layer's text), as one read of the whole table does: no
// page is answered from the other ranges' rows alone.
TEST(SucaiVectorFile, ADamagedPageInAnyRangeFailsTheSearch) {
    TempDataRoot root;
    make_library(47);
    // The last leaf of the vector rows: the newest rows, far from the first range.
    const std::string page = test::sqlite3_tool(
        sucai_db_file_path(),
        "SELECT max(pageno) FROM dbstat WHERE name = 'material_embeddings' AND pagetype = 'leaf';");
    const long pgno = std::stol(page);
    ASSERT_GT(pgno, 1);
    {
        std::fstream f(sucai_db_file_path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>((pgno - 1) * 4096));
        f.put(static_cast<char>(0x7F));  // no page type
    }
    detail::remove_sucai_vector_files();
    for (std::int64_t rows : {4, 1 << 30}) {
        SCOPED_TRACE(rows);
        detail::set_sucai_vector_part_rows(rows);
        clear_sucai_vector_cache();
        auto result = search_sucai_store(semantic_request(query_vector(9)));
        detail::set_sucai_vector_part_rows(0);
        ASSERT_FALSE(result) << page_text(*result);
        EXPECT_NE(result.error().find("malformed"), std::string::npos) << result.error();
    }
}

std::vector<std::string> keyword_hits(const std::string& query) {
    SearchRequest r;
    r.query = query;
    r.limit = 120;
    auto result = search_sucai_store(r);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    std::vector<std::string> ids;
    if (!result) return ids;
    for (const auto& m : result->at("materials").as_array()) ids.emplace_back(m.at("id").as_string());
    return ids;
}

// The score of one material in a semantic search, or nothing when it is no hit.
std::optional<double> semantic_score(const std::string& query, const std::string& id) {
    auto request = semantic_request(query_vector(8));
    request.query = query;
    auto result = search_sucai_store(request);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return std::nullopt;
    for (const auto& m : result->at("materials").as_array()) {
        if (m.at("id").as_string() == id) return m.at("score").to_number<double>();
    }
    return std::nullopt;
}

std::int64_t first_page_total() {
    SearchRequest r;
    auto result = search_sucai_store(r);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? result->at("total").to_number<std::int64_t>() : -1;
}

// The state the database file is in now, as a search names it.
std::string current_tag() {
    auto db = open_sucai_db();
    EXPECT_TRUE(db) << db.error();
    auto tx = sqlite::Transaction::begin(*db, false);
    EXPECT_TRUE(tx) << tx.error();
    EXPECT_TRUE(db->exec("SELECT COUNT(*) FROM sqlite_master"));
    return snapshot_tag(*db).value_or("");
}

// The candidate list file stands for the materials at a start only in the
// state it was written in: a list planted for the current state is what the
// search answers from, one whose bytes changed is not, and
// after another process's commit (even one that changes no material) the
// materials are read again.
TEST(SucaiCandidateFile, ServesOnlyTheStateItWasWrittenIn) {
    TempDataRoot root;
    make_library(43);
    EXPECT_EQ(keyword_hits("zebra"), std::vector<std::string>{});
    detail::wait_for_sucai_vector_files();
    const std::string tag = current_tag();
    ASSERT_FALSE(tag.empty());
    ASSERT_TRUE(load_candidate_file(tag));
    EXPECT_EQ(load_candidate_file(tag + "x"), nullptr);

    // A list that differs from the rows: one material's text names a zebra,
    // and the oldest material is missing.
    Candidates planted;
    {
        auto db = open_sucai_db();
        ASSERT_TRUE(db) << db.error();
        const auto read = read_candidates(*db, "", "");
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->size(), static_cast<std::size_t>(kMaterials));
        for (const auto& c : *read) {
            if (c.id != "m0") planted.add(c.id, std::string(c.haystack) + (c.id == "m7" ? " zebra" : ""), c.updated_at);
        }
    }
    ASSERT_TRUE(write_candidate_file(candidate_file_path(), tag, planted));
    clear_sucai_vector_cache();
    EXPECT_EQ(keyword_hits("zebra"), std::vector<std::string>{"m7"});
    // The first page reads the rows themselves, through the indexes.
    clear_sucai_vector_cache();
    EXPECT_EQ(first_page_total(), kMaterials);
    // The semantic search takes it beside the vector file: the planted
    // keyword adds its full part (0.25) to m7's score.
    clear_sucai_vector_cache();
    const auto planted_score = semantic_score("zebra", "m7");
    ASSERT_TRUE(planted_score);
    detail::wait_for_sucai_vector_files();
    std::error_code ec;
    fs::remove(candidate_file_path(), ec);
    clear_sucai_vector_cache();
    const auto read_score = semantic_score("zebra", "m7");
    if (read_score) EXPECT_DOUBLE_EQ(*planted_score - *read_score, 0.25);
    detail::wait_for_sucai_vector_files();
    ASSERT_TRUE(write_candidate_file(candidate_file_path(), tag, planted));

    // A byte of the list changed: the materials are read.
    {
        const auto size = fs::file_size(candidate_file_path());
        std::fstream f(candidate_file_path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 3));
        f.put('#');
    }
    clear_sucai_vector_cache();
    EXPECT_EQ(keyword_hits("zebra"), std::vector<std::string>{});
    detail::wait_for_sucai_vector_files();

    // Planted again, then another process commits.
    ASSERT_TRUE(write_candidate_file(candidate_file_path(), tag, planted));
    second_writer("UPDATE libraries SET description = 'changed';");
    clear_sucai_vector_cache();
    EXPECT_EQ(first_page_total(), kMaterials);
    EXPECT_EQ(keyword_hits("zebra"), std::vector<std::string>{});
    detail::wait_for_sucai_vector_files();
    clear_sucai_vector_cache();
    EXPECT_EQ(keyword_hits("zebra"), std::vector<std::string>{});
    EXPECT_EQ(first_page_total(), kMaterials);
    EXPECT_TRUE(load_candidate_file(current_tag()));
}

}  // namespace
}  // namespace tarvo::sucai
