// The library while the agent's skill writes the same database file on a
// connection of its own: short write transactions of every kind it makes,
// beside the client's concurrent searches, imports, edits, vector saves and
// deletions; and beside them another program that changes the client's own
// files, copies the database back in place, stores BLOBs, makes aliases of
// files and holds the write lock for ten seconds. TARVO_STRESS_SECONDS sets
// how long each runs (default 8 s).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/sqlite.h"
#include "sucai/delete.h"
#include "sucai/edits.h"
#include "sucai/embeddings.h"
#include "sucai/fixtures_test.h"
#include "sucai/import.h"
#include "sucai/library.h"
#include "sucai/search.h"
#include "sucai/storage.h"
#include "sucai/vector_file.h"
#include "sucai/vector_text.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDimension = 8;
constexpr int kMaterials = 40;

std::chrono::milliseconds stress_duration() {
    const char* text = std::getenv("TARVO_STRESS_SECONDS");
    const long seconds = text != nullptr ? std::atol(text) : 0;
    return std::chrono::milliseconds(seconds > 0 ? seconds * 1000 : 8000);
}

std::string vector_json(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1, 1);
    std::string out = "[";
    for (int i = 0; i < kDimension; ++i) out += (i ? "," : "") + std::to_string(d(rng));
    return out + "]";
}

// What went wrong on any thread, reported once the threads have ended.
class Faults {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 20) list_.push_back(std::move(what));
        ++count_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& f : list_) out += f + "\n";
        return out;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
    int count_ = 0;
};

// Every writer and reader of the test holds it shared for each operation;
// the checker below holds it alone while it changes files under the client
// and compares its answers with a reference, so both see one state.
using Gate = std::shared_mutex;

// The skill's side: a connection of its own that commits short
// transactions of every kind the skill makes.
class SkillWriter {
public:
    SkillWriter(fs::path root, std::string library, Faults& faults, Gate& gate)
        : root_(std::move(root)), library_(std::move(library)), faults_(faults), gate_(gate), rng_(7) {}

    void run(Clock::time_point until) {
        auto db = sqlite::Database::open(sucai_db_file_path());
        if (!db) return faults_.add("skill open: " + db.error());
        // Longer than the agent's own long transaction below.
        (void)db->busy_timeout(15000);
        (void)db->exec("PRAGMA foreign_keys = ON");
        for (int round = 0; Clock::now() < until; ++round) {
            std::shared_lock open(gate_);
            const auto r = write_once(*db, round);
            open.unlock();
            if (!r) faults_.add("skill write " + std::to_string(round % 6) + ": " + r.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    int rounds() const { return rounds_; }

private:
    Status write_once(sqlite::Database& db, int round) {
        auto tx = TRY(sqlite::Transaction::begin(db, true));
        const std::string m = "m" + std::to_string(rng_() % kMaterials);
        switch (round % 6) {
            case 0:  // an edit of the analysis, as the skill makes after a look at the file
                TRY(db.exec("UPDATE materials SET keywords_json = '[\"海\",\"" + std::to_string(round) +
                            "\"]', updated_at = " + std::to_string(round + 10) + " WHERE id = '" + m + "'"));
                break;
            case 1: {  // vectors rewritten in place
                for (int i = 0; i < 20; ++i) {
                    TRY(db.exec("UPDATE material_embeddings SET embedding_json = '" + vector_json(rng_) +
                                "' WHERE material_id = 'm" + std::to_string(rng_() % kMaterials) + "'"));
                }
                break;
            }
            case 2:  // a vector replaced whole
                TRY(db.exec("INSERT OR REPLACE INTO material_embeddings (id, material_id, provider, model, "
                            "source_text, source_hash, embedding_json, dimension, created_at, updated_at) "
                            "SELECT id, material_id, provider, model, source_text, source_hash, '" +
                            vector_json(rng_) + "', dimension, created_at, " + std::to_string(round) +
                            " FROM material_embeddings WHERE material_id = '" + m + "'"));
                break;
            case 3: {  // a second material naming a deletable file by another spelling
                const int d = static_cast<int>(rng_() % kMaterials);
                const std::string file = "d" + std::to_string(d) + ".mp4";
                const std::string spellings[] = {root_.string() + "/./del/" + file, root_.string() + "//del/" + file,
                                                 root_.string() + "-link/del/" + file};
                const std::string relatives[] = {"./del/" + file, "del//" + file, ""};
                const int k = static_cast<int>(rng_() % 3);
                // Only while the material that owns the file is still there.
                TRY(db.exec("INSERT OR IGNORE INTO materials (id, library_id, path, relative_path, file_name, "
                            "analysis_status, created_at, updated_at) SELECT 'alias" + std::to_string(round) +
                            "', '" + library_ + "', '" + spellings[k] + "', '" + relatives[k] +
                            "', 'other.mp4', 'completed', 1, 1 WHERE EXISTS (SELECT 1 FROM materials WHERE id = "
                            "'d" + std::to_string(d) + "')"));
                break;
            }
            case 4:  // the skill drops one of its rows
                TRY(db.exec("DELETE FROM materials WHERE id IN (SELECT id FROM materials WHERE id LIKE 'alias%' "
                            "ORDER BY random() LIMIT 1)"));
                break;
            case 5:  // a library of its own, made and deleted again
                TRY(db.exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('agent_" +
                            std::to_string(round) + "', '临时', '/nowhere/" + std::to_string(round) + "', 1, 1)"));
                TRY(db.exec("DELETE FROM libraries WHERE id LIKE 'agent_%' AND id <> 'agent_" +
                            std::to_string(round) + "'"));
                break;
        }
        // The skill holds its transaction for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        TRY(tx.commit());
        ++rounds_;
        return {};
    }

    fs::path root_;
    std::string library_;
    Faults& faults_;
    Gate& gate_;
    std::mt19937 rng_;
    int rounds_ = 0;
    int pages_with_hits_ = 0;
};

// A library of kMaterials videos and as many files to delete, each with a
// vector, and a link to its folder (another spelling of every file in it).
struct StressLibrary {
    std::string id;
    fs::path root;

    StressLibrary() {
        auto created = create_sucai_library("压力");
        EXPECT_TRUE(created) << created.error();
        if (!created) return;
        id = std::string(created->at("library_id").as_string());
        root = fs::path(std::string(created->at("root_path").as_string()));
        fs::create_symlink(root, root.string() + "-link");
        std::string rows;
        for (int i = 0; i < kMaterials; ++i) {
            const std::string n = std::to_string(i);
            testing::write_text_file(root / "videos" / ("m" + n + ".mp4"), "video " + n);
            testing::write_text_file(root / "del" / ("d" + n + ".mp4"), "delete me " + n);
            for (const auto& [mid, rel] :
                 {std::pair{"m" + n, "videos/m" + n + ".mp4"}, {"d" + n, "del/d" + n + ".mp4"}}) {
                rows += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, "
                        "analysis_status, created_at, updated_at) VALUES ('" + mid + "', '" + id + "', '" +
                        (root / rel).string() + "', '" + rel + "', '" + fs::path(rel).filename().string() +
                        "', 'video', '海边 " + n + "', 'completed', 1, " + n + ");";
            }
        }
        test::exec_sql(rows);
        std::mt19937 rng(1);
        EXPECT_TRUE(embed_all(rng));
    }

    // Vectors for every material that has none (or a stale one), as the page builds them.
    static Status embed_all(std::mt19937& r) {
        auto items = TRY(list_sucai_embedding_items("", "", 500));
        std::vector<EmbeddingSaveItem> save;
        for (const auto& item : items.at("items").as_array()) {
            std::vector<double> v;
            for (int k = 0; k < kDimension; ++k) v.push_back(std::uniform_real_distribution<double>(-1, 1)(r));
            save.push_back({std::string(item.at("id").as_string()), std::string(item.at("source_hash").as_string()),
                            v});
        }
        TRY(save_sucai_embeddings("p", "m", save));
        return {};
    }
};

struct Counts {
    std::atomic<int> searches{0}, semantic{0}, imports{0}, deletions{0}, refusals{0}, edits{0};
};

SearchRequest stress_request(std::string query, std::mt19937& r) {
    SearchRequest req;
    req.query = std::move(query);
    std::vector<double> q;
    for (int k = 0; k < kDimension; ++k) q.push_back(std::uniform_real_distribution<double>(-1, 1)(r));
    req.query_embedding = q;
    req.embedding_provider = "p";
    req.embedding_model = "m";
    req.limit = 120;
    return req;
}

// The client's side: searches of every kind, imports of new files, the
// user's edits with the vectors built after them, and deletions (some of
// files another row names), each operation under the gate.
void start_client(std::vector<std::thread>& threads, const testing::TempDataRoot& data, const StressLibrary& lib,
                  Faults& faults, Counts& counts, Gate& gate, Clock::time_point until) {
    fs::create_directories(data.base() / "incoming");
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t, until] {
            std::mt19937 r(100 + t);
            while (Clock::now() < until) {
                SearchRequest req = stress_request(t == 2 ? "海边" : "海", r);
                if (t == 2) req.query_embedding.reset();
                std::shared_lock open(gate);
                // The command's own search (a kept connection), or one on a fresh connection.
                auto out = t == 0 ? search_sucai_store(req) : [&]() -> Result<json::Value> {
                    auto db = TRY(open_sucai_db());
                    return search_sucai_library(db, req);
                }();
                open.unlock();
                if (!out) {
                    faults.add("search: " + out.error());
                    continue;
                }
                ++counts.searches;
                if (out->at("mode").as_string() == "semantic") ++counts.semantic;
            }
        });
    }
    threads.emplace_back([&, until] {
        for (int i = 0; Clock::now() < until; ++i) {
            const fs::path file = data.base() / "incoming" / ("new" + std::to_string(i) + ".mp4");
            testing::write_text_file(file, "new");
            std::shared_lock open(gate);
            auto out = run_sucai_import(lib.id, {file.string()});
            open.unlock();
            if (!out) {
                faults.add("import: " + out.error());
            } else {
                ++counts.imports;
            }
        }
    });
    threads.emplace_back([&, until] {
        std::mt19937 r(5);
        for (int i = 0; Clock::now() < until; ++i) {
            const std::string id = "m" + std::to_string(r() % kMaterials);
            std::shared_lock open(gate);
            auto out = update_sucai_material(id, "海边 改 " + std::to_string(i), {"海"}, std::nullopt);
            if (!out) faults.add("edit: " + out.error());
            if (auto built = StressLibrary::embed_all(r); !built) faults.add("vectors: " + built.error());
            open.unlock();
            ++counts.edits;
        }
    });
    threads.emplace_back([&, until] {
        const auto duration = until - Clock::now();
        for (int i = 0; i < kMaterials && Clock::now() < until; ++i) {
            std::this_thread::sleep_for(duration / (kMaterials + 1));
            std::shared_lock open(gate);
            auto out = delete_sucai_material("d" + std::to_string(i));
            open.unlock();
            if (out) {
                ++counts.deletions;
            } else if (out.error().starts_with("其他素材记录仍引用同一个本地文件")) {
                ++counts.refusals;
            } else {
                faults.add("delete: " + out.error());
            }
        }
    });
}

// After the threads: the counts, and no material names a file that is
// gone, by whatever spelling.
void check_outcome(Faults& faults, const Counts& counts, const SkillWriter& skill) {
    EXPECT_EQ(faults.count(), 0) << faults.text();
    EXPECT_GT(skill.rounds(), 0);
    EXPECT_GT(counts.searches.load(), 0);
    EXPECT_GT(counts.semantic.load(), 0);
    EXPECT_GT(counts.imports.load(), 0);
    EXPECT_GT(counts.edits.load(), 0);
    EXPECT_GT(counts.deletions.load() + counts.refusals.load(), 0);
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare(
        "SELECT m.id, m.path, m.relative_path, l.root_path FROM materials m JOIN libraries l ON l.id = m.library_id");
    ASSERT_TRUE(stmt) << stmt.error();
    int named = 0;
    while (*stmt->step() == sqlite::Step::row) {
        const auto path = resolve_material_path(stmt->column_text(3), stmt->column_text(2), stmt->column_text(1));
        EXPECT_TRUE(fs::exists(path)) << stmt->column_text(0) << " names " << path << ", which is gone";
        ++named;
    }
    EXPECT_GT(named, 0);
}

TEST(SucaiSharedWriterStress, ClientAndSkillWriteOneDatabase) {
    testing::TempDataRoot data;
    StressLibrary lib;
    ASSERT_FALSE(lib.id.empty());
    Faults faults;
    Counts counts;
    Gate gate;
    const auto until = Clock::now() + stress_duration();
    SkillWriter skill(lib.root, lib.id, faults, gate);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { skill.run(until); });
    start_client(threads, data, lib, faults, counts, gate, until);
    for (auto& t : threads) t.join();
    check_outcome(faults, counts, skill);
}

// The page of a semantic search with no keyword hit ("xyz"), from the rows
// as they stand: every usable vector read on a fresh connection, its
// cosine in double precision, the best of each material, newest first
// among equal scores.
std::string reference_page(const SearchRequest& req) {
    auto db = sqlite::Database::open(sucai_db_file_path());
    if (!db) return "open: " + db.error();
    (void)db->busy_timeout(15000);
    auto stmt = db->prepare(
        "SELECT m.id, m.updated_at, e.embedding_json, e.source_text, m.summary, m.keywords_json "
        "FROM material_embeddings e JOIN materials m ON m.id = e.material_id WHERE e.provider = 'p' AND "
        "e.model = 'm' AND e.segment_id IS NULL AND m.analysis_status = 'completed' AND m.embedding_status = "
        "'completed' AND typeof(e.embedding_json) = 'text' AND typeof(e.source_text) = 'text' AND "
        "typeof(m.summary) = 'text' AND typeof(m.keywords_json) = 'text'");
    if (!stmt) return "prepare: " + stmt.error();
    std::map<std::string, std::pair<double, std::int64_t>> best;
    while (*stmt->step() == sqlite::Step::row) {
        if (!is_material_source_text(stmt->column_text(3), stmt->column_text(4), stmt->column_text(5))) continue;
        const auto v = parse_vector_text(stmt->column_text(2));
        const auto sim = v ? cosine_similarity(*req.query_embedding, *v) : std::nullopt;
        if (!sim) continue;
        auto [it, fresh] = best.try_emplace(stmt->column_text(0), *sim, stmt->column_int64(1));
        if (!fresh) it->second.first = std::max(it->second.first, *sim);
    }
    struct Hit {
        std::string id;
        double score;
        std::int64_t updated_at;
    };
    std::vector<Hit> hits;
    for (const auto& [id, b] : best) {
        if (b.first > 0.25) hits.push_back({id, b.first * 0.75, b.second});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    std::string out = std::to_string(hits.size()) + ":";
    for (const auto& h : hits) out += " " + h.id + "=" + std::to_string(h.score);
    return out;
}

std::string page_of(const json::Value& result) {
    std::string out = std::to_string(result.at("total").to_number<std::int64_t>()) + ":";
    for (const auto& m : result.at("materials").as_array()) {
        out += " " + std::string(m.at("id").as_string()) + "=" + std::to_string(m.at("score").to_number<double>());
    }
    return out;
}

// What another program does to the client's files and the rows it reads,
// one change a round, each followed by a search of the running client and
// one after a start, both compared with the reference.
class OutsideChanges {
public:
    OutsideChanges(const StressLibrary& lib, const testing::TempDataRoot& data, Faults& faults)
        : lib_(lib), data_(data), faults_(faults), rng_(11) {}

    int rounds() const { return rounds_; }
    int pages_with_hits() const { return pages_with_hits_; }

    void round(int n) {
        static const char* const kChanges[] = {"fifo",     "truncated", "rewritten", "swapped",
                                               "copy-back", "blob",      "aliases"};
        const std::string change = kChanges[n % std::size(kChanges)];
        detail::wait_for_sucai_vector_files();
        const auto req = [&] {
            SearchRequest r = stress_request("xyz", rng_);
            return r;
        }();
        (void)search("before " + change, req);  // the running client holds the vectors
        detail::wait_for_sucai_vector_files();
        apply(change);
        compare(change + ", running", req);
        detail::wait_for_sucai_vector_files();
        clear_sucai_vector_cache();
        compare(change + ", after a start", req);
        ++rounds_;
    }

private:
    fs::path vector_file() const {
        return vector_file_path(sucai_db_file_path().string() + "\x1fp\x1fm");
    }

    void apply(const std::string& change) {
        const fs::path file = vector_file();
        std::error_code ec;
        if (change == "fifo") {
            fs::remove(file, ec);
            fs::create_directories(file.parent_path(), ec);
            if (::mkfifo(file.c_str(), 0600) != 0) faults_.add("mkfifo: " + os_error_text(errno));
        } else if (change == "truncated" && fs::is_regular_file(file)) {
            fs::copy_file(file, old_file(), fs::copy_options::overwrite_existing, ec);
            fs::resize_file(file, fs::file_size(file) / 2, ec);
        } else if (change == "rewritten" && fs::is_regular_file(file)) {
            const auto size = fs::file_size(file);
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(size / 2));
            const std::string other(size - size / 2, '\x3f');
            f.write(other.data(), static_cast<std::streamsize>(other.size()));
        } else if (change == "swapped" && fs::exists(old_file())) {
            const fs::path beside = file.string() + ".swap";
            fs::copy_file(old_file(), beside, fs::copy_options::overwrite_existing, ec);
            fs::rename(beside, file, ec);
        } else if (change == "copy-back") {
            copy_back();
        } else if (change == "blob") {
            const std::string a = "m" + std::to_string(rng_() % kMaterials), b = "m" + std::to_string(rng_() % kMaterials);
            write("UPDATE material_embeddings SET embedding_json = CAST(embedding_json AS BLOB) WHERE material_id = '" +
                  a + "'; UPDATE materials SET keywords_json = CAST(keywords_json AS BLOB) WHERE id = '" + b + "'");
        } else if (change == "aliases") {
            add_aliases();
        }
    }

    fs::path old_file() const { return data_.base() / "older-vector-file"; }

    // The file copied, the copy changed (each vector moved to the next row)
    // and written back over the file in place with the change counter it had.
    void copy_back() {
        const fs::path db = sucai_db_file_path();
        const fs::path copy = data_.base() / "copy.db";
        std::error_code ec;
        fs::copy_file(db, copy, fs::copy_options::overwrite_existing, ec);
        {
            auto c = sqlite::Database::open(copy);
            if (!c) return faults_.add("copy open: " + c.error());
            auto changed = c->exec(
                "CREATE TEMP TABLE v AS SELECT rowid AS r, embedding_json AS j FROM material_embeddings;"
                "UPDATE material_embeddings SET embedding_json = (SELECT j FROM v WHERE v.r = coalesce((SELECT "
                "min(r) FROM v WHERE r > material_embeddings.rowid), (SELECT min(r) FROM v)))");
            if (!changed) return faults_.add("copy change: " + changed.error());
        }
        auto bytes = read_file(copy);
        auto before = read_file(db);
        if (!bytes || !before || bytes->size() < 100) return faults_.add("copy read");
        bytes->replace(24, 4, before->substr(24, 4));
        bytes->replace(92, 4, before->substr(92, 4));
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    }

    // A link of another name to a file that a deletable material owns, and
    // a row naming that material's file with white space the resolution
    // trims, both by relative path.
    void add_aliases() {
        static const char* const kSpaces[] = {" ", "\u3000", "\t"};
        const std::string d = std::to_string(rng_() % kMaterials);
        const std::string link = "lnk" + std::to_string(rounds_) + ".mp4";
        std::error_code ec;
        if (!fs::exists(lib_.root / "del" / ("d" + d + ".mp4"))) return;
        fs::create_symlink(lib_.root / "del" / ("d" + d + ".mp4"), lib_.root / link, ec);
        const std::string n = std::to_string(rounds_);
        for (const auto& [id, rel] : {std::pair<std::string, std::string>{"alias_l" + n, link},
                                      {"alias_w" + n, "del/d" + d + ".mp4" + kSpaces[rounds_ % 3]}}) {
            write("INSERT INTO materials (id, library_id, path, relative_path, file_name, analysis_status, "
                  "created_at, updated_at) SELECT '" + id + "', '" + lib_.id + "', '', '" + rel +
                  "', 'other.mp4', 'completed', 1, 1 WHERE EXISTS (SELECT 1 FROM materials WHERE id = 'd" + d + "')");
        }
    }

    void write(const std::string& sql) {
        auto db = sqlite::Database::open(sucai_db_file_path());
        if (!db) return faults_.add("outside open: " + db.error());
        (void)db->busy_timeout(15000);
        if (auto r = db->exec(sql); !r) faults_.add("outside write: " + r.error());
    }

    // The search command's own search; one that waits (at a FIFO) past a
    // minute is let go and counted.
    std::optional<std::string> search(const std::string& when, const SearchRequest& req) {
        auto answer = std::async(std::launch::async, [&] { return search_sucai_store(req); });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            faults_.add(when + ": the search hangs");
            const int unblock = ::open(vector_file().c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
        }
        auto out = answer.get();
        if (!out) {
            faults_.add(when + ": " + out.error());
            return std::nullopt;
        }
        return page_of(*out);
    }

    void compare(const std::string& when, const SearchRequest& req) {
        const auto page = search(when, req);
        const std::string expected = reference_page(req);
        if (page && *page != expected) faults_.add(when + ": ranked " + *page + ", the rows give " + expected);
        if (!expected.starts_with("0:")) ++pages_with_hits_;
    }

    const StressLibrary& lib_;
    const testing::TempDataRoot& data_;
    Faults& faults_;
    std::mt19937 rng_;
    int rounds_ = 0;
    int pages_with_hits_ = 0;
};

// The agent holds a write transaction for ten seconds (then again every
// half minute of the run) while the page edits a material and asks for
// what it shows: the page's calls answer while the edit waits for the lock.
void hold_agent_lock(Gate& gate, Faults& faults, Clock::time_point until, std::atomic<int>& held) {
    auto harness = test::sucai_harness();
    for (auto next = Clock::now() + std::chrono::milliseconds(500); next < until;
         next += std::chrono::seconds(30)) {
        std::this_thread::sleep_until(next);
        std::shared_lock open(gate);
        auto agent = sqlite::Database::open(sucai_db_file_path());
        if (!agent) return faults.add("agent open: " + agent.error());
        (void)agent->busy_timeout(15000);
        if (auto r = agent->exec("BEGIN IMMEDIATE; UPDATE libraries SET updated_at = updated_at + 1"); !r) {
            faults.add("agent lock: " + r.error());
            continue;
        }
        const auto release = Clock::now() + std::chrono::seconds(10);
        auto edit = std::async(std::launch::async, [&] {
            return harness.invoke("update_sucai_material", json::Object{{"materialId", "m1"},
                                                                        {"summary", "海边 锁"},
                                                                        {"keywords", json::Array{"海"}}});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (Clock::now() + std::chrono::milliseconds(500) < release) {
            for (const char* page : {"get_sucai_storage_status", "get_sucai_db_status"}) {
                auto call = std::async(std::launch::async, [&] { return harness.invoke(page); });
                if (call.wait_until(release) != std::future_status::ready) {
                    faults.add(std::string(page) + " held behind the agent's lock");
                }
                if (const auto out = call.get(); !out.ok) faults.add(std::string(page) + ": " + out.text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::this_thread::sleep_until(release);
        if (edit.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            faults.add("the edit passed the agent's lock");
        }
        (void)agent->exec("COMMIT");
        if (const auto out = edit.get(); !out.ok) faults.add("edit behind the agent's lock: " + out.text);
        ++held;
    }
}

// Beside the skill and the client: a FIFO, a truncated, rewritten and
// swapped vector file, the database copied back in place, BLOB rows, link
// and white-space aliases before deletions, and the agent's long lock.
TEST(SucaiSharedWriterStress, OutsideChangesToFilesRowsAndLocks) {
    testing::TempDataRoot data;
    StressLibrary lib;
    ASSERT_FALSE(lib.id.empty());
    Faults faults;
    Counts counts;
    Gate gate;
    std::atomic<int> held{0};
    const auto until = Clock::now() + stress_duration();
    SkillWriter skill(lib.root, lib.id, faults, gate);
    OutsideChanges outside(lib, data, faults);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { skill.run(until); });
    threads.emplace_back([&] { hold_agent_lock(gate, faults, until, held); });
    threads.emplace_back([&] {
        for (int n = 0; Clock::now() < until || n < 7; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::unique_lock quiet(gate);
            outside.round(n);
        }
    });
    start_client(threads, data, lib, faults, counts, gate, until);
    for (auto& t : threads) t.join();
    check_outcome(faults, counts, skill);
    EXPECT_GE(outside.rounds(), 7);
    EXPECT_GT(outside.pages_with_hits(), 0);
    EXPECT_GT(held.load(), 0);
}

}  // namespace
}  // namespace tarvo::sucai
