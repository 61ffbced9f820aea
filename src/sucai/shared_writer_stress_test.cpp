// The library while the agent's skill writes the same database file on a
// connection of its own: short write transactions of every kind it makes,
// beside the client's concurrent searches, imports, edits, vector saves and
// deletions. TARVO_STRESS_SECONDS sets how long it runs (default 8 s).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/digest.h"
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

// The skill's side: a connection of its own that commits short
// transactions of every kind the skill makes.
class SkillWriter {
public:
    SkillWriter(fs::path root, std::string library, Faults& faults)
        : root_(std::move(root)), library_(std::move(library)), faults_(faults), rng_(7) {}

    void run(Clock::time_point until) {
        auto db = sqlite::Database::open(sucai_db_file_path());
        if (!db) return faults_.add("skill open: " + db.error());
        (void)db->busy_timeout(5000);
        (void)db->exec("PRAGMA foreign_keys = ON");
        for (int round = 0; Clock::now() < until; ++round) {
            const auto r = write_once(*db, round);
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
    std::mt19937 rng_;
    int rounds_ = 0;
};

TEST(SucaiSharedWriterStress, ClientAndSkillWriteOneDatabase) {
    testing::TempDataRoot data;
    auto created = create_sucai_library("压力");
    ASSERT_TRUE(created) << created.error();
    const std::string library(created->at("library_id").as_string());
    const fs::path root(std::string(created->at("root_path").as_string()));
    // A link to the library folder: another spelling of every file in it.
    fs::create_symlink(root, root.string() + "-link");
    std::string rows;
    for (int i = 0; i < kMaterials; ++i) {
        const std::string n = std::to_string(i);
        testing::write_text_file(root / "videos" / ("m" + n + ".mp4"), "video " + n);
        testing::write_text_file(root / "del" / ("d" + n + ".mp4"), "delete me " + n);
        for (const auto& [id, rel] : {std::pair{"m" + n, "videos/m" + n + ".mp4"}, {"d" + n, "del/d" + n + ".mp4"}}) {
            rows += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, "
                    "analysis_status, created_at, updated_at) VALUES ('" + id + "', '" + library + "', '" +
                    (root / rel).string() + "', '" + rel + "', '" + fs::path(rel).filename().string() +
                    "', 'video', '海边 " + n + "', 'completed', 1, " + n + ");";
        }
    }
    test::exec_sql(rows);
    std::mt19937 rng(1);
    auto embed_all = [&](std::mt19937& r) -> Status {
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
    };
    ASSERT_TRUE(embed_all(rng));
    fs::create_directories(data.base() / "incoming");

    Faults faults;
    std::atomic<int> searches{0}, semantic{0}, imports{0}, deletions{0}, refusals{0}, edits{0};
    const auto until = Clock::now() + stress_duration();
    SkillWriter skill(root, library, faults);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { skill.run(until); });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 r(100 + t);
            while (Clock::now() < until) {
                SearchRequest req;
                req.query = t == 2 ? "海边" : "海";
                if (t != 2) {
                    std::vector<double> q;
                    for (int k = 0; k < kDimension; ++k) q.push_back(std::uniform_real_distribution<double>(-1, 1)(r));
                    req.query_embedding = q;
                    req.embedding_provider = "p";
                    req.embedding_model = "m";
                }
                auto db = open_sucai_db();
                if (!db) {
                    faults.add("search open: " + db.error());
                    continue;
                }
                auto out = search_sucai_library(*db, req);
                if (!out) {
                    faults.add("search: " + out.error());
                    continue;
                }
                ++searches;
                if (out->at("mode").as_string() == "semantic") ++semantic;
            }
        });
    }
    threads.emplace_back([&] {  // imports of new files
        for (int i = 0; Clock::now() < until; ++i) {
            const fs::path file = data.base() / "incoming" / ("new" + std::to_string(i) + ".mp4");
            testing::write_text_file(file, "new");
            auto out = run_sucai_import(library, {file.string()});
            if (!out) {
                faults.add("import: " + out.error());
            } else {
                ++imports;
            }
        }
    });
    threads.emplace_back([&] {  // the user's edits and the vectors built after them
        std::mt19937 r(5);
        for (int i = 0; Clock::now() < until; ++i) {
            const std::string id = "m" + std::to_string(r() % kMaterials);
            auto out = update_sucai_material(id, "海边 改 " + std::to_string(i), {"海"}, std::nullopt);
            if (!out) faults.add("edit: " + out.error());
            if (auto built = embed_all(r); !built) faults.add("vectors: " + built.error());
            ++edits;
        }
    });
    threads.emplace_back([&] {  // deletions, some of files another row names
        for (int i = 0; i < kMaterials && Clock::now() < until; ++i) {
            std::this_thread::sleep_for(stress_duration() / (kMaterials + 1));
            auto out = delete_sucai_material("d" + std::to_string(i));
            if (out) {
                ++deletions;
            } else if (out.error().starts_with("其他素材记录仍引用同一个本地文件")) {
                ++refusals;
            } else {
                faults.add("delete: " + out.error());
            }
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(faults.count(), 0) << faults.text();
    EXPECT_GT(skill.rounds(), 0);
    EXPECT_GT(searches.load(), 0);
    EXPECT_GT(semantic.load(), 0);
    EXPECT_GT(imports.load(), 0);
    EXPECT_GT(edits.load(), 0);
    EXPECT_GT(deletions.load() + refusals.load(), 0);
    // No material names a file that is gone, by whatever spelling.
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

}  // namespace
}  // namespace tarvo::sucai
