/*
 * Keeps a small JSON map from library id to the folder text the client made for it, and answers
 * whether a given pair is in it. Changes go through change_record, which holds the store lock
 * across load, edit and save, so that two writers cannot drop each other's entries. Reading takes
 * the same lock, because load_record may itself move a broken file aside.
 */
#include "sucai/made_folders.h"

#include <filesystem>
#include <utility>

#include "app/fs.h"
#include "app/json.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// The record as it stands; one that cannot be read is set aside (the user
// told) and counts as empty, so its folders are kept, never removed.
std::map<std::string, std::string> load_record(const fs::path& path) {
    std::map<std::string, std::string> out;
    if (!exists_no_follow(path)) return out;
    auto text = read_file(path);
    // A failed read becomes a failed parse result, so both problems take the one branch below.
    auto doc = text ? json::parse(*text) : Result<json::Value>(fail(text.error()));
    if (!doc || !doc->is_object()) {
        if (auto moved = set_aside_broken(path)) {
            tell_store_notice(path, "客户端创建的素材库目录记录无法读取，已另存为 " + display_path(*moved) +
                                        "；删除这些素材库时将保留其目录。");
        }
        return out;
    }
    for (const auto& [id, root] : doc->as_object()) {
        // An entry whose value is not text is left out, and is gone from the file after the next
        // save.
        if (root.is_string()) out.emplace(std::string(id), std::string(root.as_string()));
    }
    return out;
}

Status save_record(const fs::path& path, const std::map<std::string, std::string>& record) {
    json::Object doc;
    for (const auto& [id, root] : record) doc[id] = root;
    return write_file_atomic(path, json::write_pretty(json::Value(std::move(doc))));
}

template <class Change>
Status change_record(Change change) {
    const fs::path path = made_library_folders_path();
    auto lock = StoreLock::acquire(path);
    if (!lock) return fail("保存素材库目录记录失败：" + lock.error());
    auto record = load_record(path);
    // `change` returns whether it altered the map; on false the file is not written.
    if (!change(record)) return {};
    if (auto r = save_record(path, record); !r) return fail("保存素材库目录记录失败：" + r.error());
    return {};
}

}  // namespace

fs::path made_library_folders_path() { return sucai_root_dir() / "client-library-folders.json"; }

Status record_made_library_folder(std::string_view library_id, std::string_view root_path) {
    return record_made_library_folders({{std::string(library_id), std::string(root_path)}});
}

bool is_made_library_folder(std::string_view library_id, std::string_view root_path) {
    const fs::path path = made_library_folders_path();
    auto lock = StoreLock::acquire(path);
    // Without the lock the answer is no, which makes the folder count as the user's.
    if (!lock) return false;
    const auto record = load_record(path);
    const auto it = record.find(std::string(library_id));
    // The texts must match exactly: with "/a/x" noted for an id, asking about "/b/x" gives false.
    return it != record.end() && it->second == root_path;
}

Status forget_made_library_folder(std::string_view library_id) {
    return change_record([&](std::map<std::string, std::string>& record) {
        return record.erase(std::string(library_id)) > 0;
    });
}

Status record_made_library_folders(const std::map<std::string, std::string>& new_roots) {
    return change_record([&](std::map<std::string, std::string>& record) {
        // An id already present gets the new root, so a moved library keeps one entry.
        for (const auto& [id, root] : new_roots) record[id] = root;
        return !new_roots.empty();
    });
}

}  // namespace tarvo::sucai
