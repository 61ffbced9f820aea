// `prepare`: fills a fresh data root with <count> analysed materials, each
// with a whole-material vector of <dim> numbers (a fixed pseudo-random
// sequence), written straight into the tables as the agent's skill writes
// them (so the first search meets a library without the client's vector
// file), and writes the same vectors as raw doubles (vectors.f64, row i =
// material m<i>) and the query vector (query.json) beside the data root for
// the peers.
// `query`: runs <runs> semantic searches with one query vector in one process,
// as the search command runs them, and prints the first (cold) and the median
// of the rest (warm) in milliseconds, the growth of the resident set over the
// searches and its peak growth in bytes, then the ids of the first page. It
// waits for the vector file to be written before it exits (not timed).
// With <commit-before> k (1 <= k < runs), another writer (a connection of
// its own, as the agent's skill writes) rewrites one stored vector text
// before the k-th search (white space added: the same vector, another text),
// and that search's time is printed fifth, the peak growth over all the
// searches sixth (the fourth figure is then the peak before the commit).
// `list`: the same for the first page of the library (no query, limit 24).
// `keyword`: the same for a keyword filter without a query vector ("clip 5",
// limit 24), as the library's search box asks.
// `plain-list`: the floor of `list`: a plain count(*) of the materials and a
// read of their newest 24 rows through the index on (updated_at DESC, id)
// that the client's open makes, on a connection of its own, timed the same way.
// `plain-keyword`: the floor of `keyword`: the same filter done by plain
// SQLite over the same rows (the analysed materials of readable libraries,
// a term found by instr() in the lower-cased file name, summary, keywords and
// library name), its newest 24 rows read whole and its count, on a connection
// of its own.
// `keyword` and `plain-keyword` print the total as a third line.
// Usage: sucai_search_driver prepare <data-root-parent> <count> <dim>
//        sucai_search_driver query <data-root-parent> <dim> <runs> [<commit-before>]
//        sucai_search_driver list|keyword|plain-list|plain-keyword <data-root-parent> <runs> 0

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/sqlite.h"
#include "sucai/db.h"
#include "sucai/embeddings.h"
#include "sucai/search.h"
#include "sucai/storage.h"

namespace {

// Four decimals keep the database near 7 bytes a number.
std::vector<double> vector_of(std::uint64_t seed, int dim) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> dist(-10000, 10000);
    std::vector<double> v(static_cast<std::size_t>(dim));
    for (auto& x : v) x = dist(gen) / 10000.0;
    return v;
}

// Every 50th material leans towards the query (seed 0), so the first page
// holds real hits above the similarity floor.
std::vector<double> material_vector(int i, int dim) {
    auto v = vector_of(static_cast<std::uint64_t>(i) + 1, dim);
    if (i % 50 != 0) return v;
    const auto q = vector_of(0, dim);
    const double k = (i / 50 % 7) / 7.0;
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::round((q[j] + v[j] * k) / (1 + k) * 10000) / 10000;
    return v;
}

int prepare(const char* root, int count, int dim) {
    {
        tarvo::json::Array q;
        for (double x : vector_of(0, dim)) q.emplace_back(x);
        std::FILE* f = std::fopen((std::string(root) + "/query.json").c_str(), "w");
        if (f == nullptr) return std::fprintf(stderr, "cannot write the query vector\n"), 1;
        std::fputs(tarvo::json::write_compact(tarvo::json::Value(std::move(q))).c_str(), f);
        std::fclose(f);
    }
    std::FILE* matrix = std::fopen((std::string(root) + "/vectors.f64").c_str(), "wb");
    if (matrix == nullptr) return std::fprintf(stderr, "cannot write the vector matrix\n"), 1;
    auto db = tarvo::sucai::open_sucai_db();
    if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
    (void)db->exec("BEGIN");
    (void)db->exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) "
                   "VALUES ('lib_001', 'bench', '/bench', 1, 1)");
    auto material = db->prepare(
        "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
        "analysis_status, embedding_status, created_at, updated_at) VALUES (?1, 'lib_001', ?2, ?3, ?3, 'video', "
        "?4, ?5, 'completed', 'completed', 1, ?6)");
    auto embedding = db->prepare(
        "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
        "embedding_json, dimension, created_at, updated_at) VALUES (?1, ?2, 'bench', 'bench-model', ?3, 'h', ?4, "
        "?5, 1, 1)");
    if (!material || !embedding) return std::fprintf(stderr, "prepare failed\n"), 1;
    for (int i = 0; i < count; ++i) {
        const std::string id = "m" + std::to_string(i);
        const std::string summary = "第" + std::to_string(i) + "段 海边 city walk";
        const std::string keywords = R"(["海边","日落","clip )" + std::to_string(i % 97) + R"("])";
        (void)material->reset();
        (void)material->bind(1, id);
        (void)material->bind(2, "/bench/" + id + ".mp4");
        (void)material->bind(3, id + ".mp4");
        (void)material->bind(4, summary);
        (void)material->bind(5, keywords);
        (void)material->bind(6, static_cast<std::int64_t>(i));
        if (auto r = material->run(); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        const auto values = material_vector(i, dim);
        std::fwrite(values.data(), sizeof(double), values.size(), matrix);
        tarvo::json::Array v;
        for (double x : values) v.emplace_back(x);
        (void)embedding->reset();
        (void)embedding->bind(1, "emb_" + std::to_string(i));
        (void)embedding->bind(2, id);
        (void)embedding->bind(3, tarvo::sucai::material_source_text(summary, keywords));
        (void)embedding->bind(4, tarvo::json::write_compact(tarvo::json::Value(std::move(v))));
        (void)embedding->bind(5, static_cast<std::int64_t>(dim));
        if (auto r = embedding->run(); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    }
    if (auto r = db->exec("COMMIT"); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    if (std::fclose(matrix) != 0) return std::fprintf(stderr, "cannot write the vector matrix\n"), 1;
    return 0;
}

// VmRSS or VmHWM of this process in bytes.
long long status_bytes(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long long kb = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atoll(line + n + 1);
    }
    std::fclose(f);
    return kb * 1024;
}

// A plain read's answer: its page, every column as text, and the count.
tarvo::Result<tarvo::json::Value> page_answer(tarvo::sqlite::Statement& rows, std::int64_t total) {
    tarvo::json::Array page;
    while (TRY(rows.step()) == tarvo::sqlite::Step::row) {
        tarvo::json::Object m;
        for (int c = 0; c < rows.column_count(); ++c) m[std::to_string(c)] = rows.column_text(c);
        m["id"] = rows.column_text(0);
        page.emplace_back(std::move(m));
    }
    tarvo::json::Object out;
    out["materials"] = std::move(page);
    out["total"] = total;
    return tarvo::json::Value(std::move(out));
}

// The plain read a first page is measured against, through the index.
tarvo::Result<tarvo::json::Value> plain_list() {
    auto db = TRY(tarvo::sqlite::Database::open_existing_read_only(tarvo::sucai::sucai_db_file_path()));
    auto count = TRY(db.prepare("SELECT count(*) FROM materials"));
    (void)TRY(count.step());
    const auto total = count.column_int64(0);
    auto rows = TRY(db.prepare("SELECT * FROM materials ORDER BY updated_at DESC, id LIMIT 24"));
    return page_answer(rows, total);
}

// The plain read a keyword filter is measured against: SQLite's own
// lower() and instr() over the text the search looks in, one term of the
// query ("clip 5") after the other, the page and its count.
tarvo::Result<tarvo::json::Value> plain_keyword() {
    auto db = TRY(tarvo::sqlite::Database::open_existing_read_only(tarvo::sucai::sucai_db_file_path()));
    const std::string from =
        " FROM materials m JOIN libraries l ON l.id = m.library_id WHERE m.analysis_status = 'completed' "
        "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2) AND ("
        "instr(lower(m.file_name || ' ' || m.summary || ' ' || m.keywords_json || ' ' || l.name), ?3) > 0 OR "
        "instr(lower(m.file_name || ' ' || m.summary || ' ' || m.keywords_json || ' ' || l.name), ?4) > 0)";
    auto bind = [](tarvo::sqlite::Statement& stmt) -> tarvo::Status {
        TRY(stmt.bind(1, ""));
        TRY(stmt.bind(2, ""));
        TRY(stmt.bind(3, "clip"));
        TRY(stmt.bind(4, "5"));
        return {};
    };
    auto count = TRY(db.prepare("SELECT count(*)" + from));
    TRY(bind(count));
    (void)TRY(count.step());
    const auto total = count.column_int64(0);
    auto rows = TRY(db.prepare("SELECT m.*, l.name, l.root_path" + from + " ORDER BY m.updated_at DESC, m.id LIMIT 24"));
    TRY(bind(rows));
    return page_answer(rows, total);
}

// The other writer's commit: one stored vector in another text, the same
// numbers.
int second_writer_commit() {
    auto db = tarvo::sqlite::Database::open(tarvo::sucai::sucai_db_file_path());
    if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
    (void)db->busy_timeout(10000);
    auto r = db->exec("UPDATE material_embeddings SET embedding_json = embedding_json || ' ' "
                      "WHERE rowid = (SELECT min(rowid) FROM material_embeddings)");
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    return 0;
}

int query(const std::string& mode, int dim, int runs, int commit_before = 0) {
    tarvo::sucai::SearchRequest request;
    if (mode == "query") {
        request.query = "sunset";  // no keyword hit: the ranking is the vectors'
        request.query_embedding = vector_of(0, dim);
        request.embedding_provider = "bench";
        request.embedding_model = "bench-model";
        request.limit = 10;
    } else if (mode == "keyword") {
        request.query = "clip 5";
    }
    std::vector<double> times;
    std::string ids;
    std::int64_t total = 0;
    const long long rss_before = status_bytes("VmRSS");
    const long long peak_before = status_bytes("VmHWM");
    double after_commit = 0;
    long long peak_before_commit = 0;
    for (int i = 0; i < runs; ++i) {
        if (i > 0 && i == commit_before) {
            peak_before_commit = status_bytes("VmHWM");
            if (second_writer_commit() != 0) return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto result = mode == "plain-list"      ? plain_list()
                      : mode == "plain-keyword" ? plain_keyword()
                                                : tarvo::sucai::search_sucai_store(request);
        if (!result) return std::fprintf(stderr, "%s\n", result.error().c_str()), 1;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (i > 0 && i == commit_before) {
            after_commit = times.back();
            times.pop_back();  // not one of the warm searches of one state
        }
        total = result->at("total").as_int64();
        ids.clear();
        for (const auto& m : result->at("materials").as_array()) {
            ids += std::string(m.at("id").as_string()) + " ";
        }
    }
    const long long rss_growth = status_bytes("VmRSS") - rss_before;
    tarvo::sucai::detail::wait_for_sucai_vector_files();
    const long long peak_end = status_bytes("VmHWM");
    // The peak of the searches of one state, and the one of all of them.
    const long long peak_growth = (peak_before_commit ? peak_before_commit : peak_end) - peak_before;
    const long long peak_with_commit = peak_end - peak_before;
    const double cold = times.front();
    std::vector<double> warm(times.begin() + 1, times.end());
    std::sort(warm.begin(), warm.end());
    std::printf("%.3f %.3f %lld %lld %.3f %lld\n%s\n", cold, warm.empty() ? cold : warm[warm.size() / 2], rss_growth,
                peak_growth, after_commit, peak_with_commit, ids.c_str());
    if (mode == "keyword" || mode == "plain-keyword") std::printf("%lld\n", static_cast<long long>(total));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "prepare" || mode == "query" || mode == "list" || mode == "keyword" || mode == "plain-list" ||
           mode == "plain-keyword") &&
          (argc == 5 || (mode == "query" && argc == 6)))) {
        std::fprintf(stderr,
                     "usage: %s prepare <root> <count> <dim> | query <root> <dim> <runs> [<commit-before>] | "
                     "list|keyword|plain-list|plain-keyword <root> <runs> 0\n",
                     argv[0]);
        return 2;
    }
    ::setenv("LOCALAPPDATA", argv[2], 1);
    if (mode == "prepare") return prepare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "query") return query(mode, std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 0);
    return query(mode, 0, std::atoi(argv[3]));
}
