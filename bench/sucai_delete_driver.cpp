// Fills a fresh data root with <count> materials of one library (each with a
// segment, a vector and a usage record, as analysed materials have), then
// deletes <deletions> of them spread over the library one at a time, and
// <deletions> more as one batch, each as the commands do (own connection,
// one transaction). Prints the count, then the milliseconds per single
// deletion (median) and per material of the batch. Only the materials to be
// deleted have files: the others are looked at through the database alone.
// The status read the commands answer afterwards is not part of the timing.
// Usage: sucai_delete_driver <data-root-parent> <count> <deletions>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sucai/db.h"
#include "sucai/delete.h"
#include "sucai/storage.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

std::string id_of(int i) { return "m" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return std::fprintf(stderr, "usage: %s <root> <count> <deletions>\n", argv[0]), 2;
    ::setenv("LOCALAPPDATA", argv[1], 1);
    const int count = std::atoi(argv[2]);
    const int deletions = std::atoi(argv[3]);
    if (count < 2 * deletions || deletions < 1) return fail("count must be at least twice the deletions");
    const fs::path library = fs::path(argv[1]) / "library";
    fs::create_directories(library / "clips");
    const int stride = count / (2 * deletions);
    std::vector<int> doomed;
    for (int k = 0; k < 2 * deletions; ++k) doomed.push_back(k * stride);
    {
        auto db = tarvo::sucai::open_sucai_db();
        if (!db) return fail(db.error());
        (void)db->exec("BEGIN");
        (void)db->exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', "
                       "'bench', '" + library.string() + "', 1, 1)");
        auto material = db->prepare(
            "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, fingerprint, "
            "analysis_status, embedding_status, created_at, updated_at) VALUES (?1, 'lib_001', ?2, ?3, ?4, "
            "'video', ?1, 'completed', 'completed', 1, 1)");
        auto segment = db->prepare(
            "INSERT INTO material_segments (id, material_id, created_at, updated_at) VALUES (?1, ?2, 1, 1)");
        auto embedding = db->prepare(
            "INSERT INTO material_embeddings (id, material_id, segment_id, provider, model, source_text, "
            "source_hash, embedding_json, dimension, created_at, updated_at) VALUES (?1, ?2, ?3, 'p', 'm', 't', "
            "'h', '[0.1,0.2]', 2, 1, 1)");
        auto usage = db->prepare(
            "INSERT INTO material_usage_events (library_id, material_id, task_id, slot_id, used_at) VALUES "
            "('lib_001', ?1, ?1, 's', 1)");
        if (!material || !segment || !embedding || !usage) return fail("prepare failed");
        for (int i = 0; i < count; ++i) {
            const std::string id = id_of(i);
            const std::string name = "clip " + std::to_string(i) + ".mp4";
            const std::string relative = "clips/" + name;
            (void)material->reset();
            (void)material->bind(1, id);
            (void)material->bind(2, (library / relative).string());
            (void)material->bind(3, relative);
            (void)material->bind(4, name);
            if (auto r = material->run(); !r) return fail(r.error());
            (void)segment->reset();
            (void)segment->bind(1, "seg_" + id);
            (void)segment->bind(2, id);
            if (auto r = segment->run(); !r) return fail(r.error());
            (void)embedding->reset();
            (void)embedding->bind(1, "emb_" + id);
            (void)embedding->bind(2, id);
            (void)embedding->bind(3, "seg_" + id);
            if (auto r = embedding->run(); !r) return fail(r.error());
            (void)usage->reset();
            (void)usage->bind(1, id);
            if (auto r = usage->run(); !r) return fail(r.error());
        }
        if (auto r = db->exec("COMMIT"); !r) return fail(r.error());
    }
    for (int i : doomed) std::ofstream(library / "clips" / ("clip " + std::to_string(i) + ".mp4")) << "v";
    const fs::path thumbnails = tarvo::sucai::sucai_root_dir() / "thumbnails";

    using clock = std::chrono::steady_clock;
    std::vector<double> singles;
    for (int k = 0; k < deletions; ++k) {
        const auto t0 = clock::now();
        auto db = tarvo::sucai::open_sucai_db();
        if (!db) return fail(db.error());
        auto done = tarvo::sucai::delete_sucai_material_safely(*db, id_of(doomed[k]), thumbnails);
        if (!done) return fail(done.error());
        singles.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    std::sort(singles.begin(), singles.end());

    std::vector<std::string> batch;
    for (int k = deletions; k < 2 * deletions; ++k) batch.push_back(id_of(doomed[k]));
    const auto t0 = clock::now();
    {
        auto db = tarvo::sucai::open_sucai_db();
        if (!db) return fail(db.error());
        auto done = tarvo::sucai::delete_sucai_materials_safely(*db, batch, thumbnails);
        if (!done) return fail(done.error());
        if (!done->failed.empty()) return fail(done->failed.front().error);
    }
    const double batch_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    for (int i : doomed) {
        if (fs::exists(library / "clips" / ("clip " + std::to_string(i) + ".mp4"))) return fail("a file was kept");
    }
    std::printf("%d %.3f %.3f\n", count, singles[singles.size() / 2], batch_ms / deletions);
    return 0;
}
