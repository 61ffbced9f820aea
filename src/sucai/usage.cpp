/*
 * Writes, sums up and clears the usage rows of the material_usage_events table. Recording goes
 * through record(): it picks the slots out of a plan's items, resolves those that name only a file
 * to a material id, and upserts them in one transaction. record_sucai_material_usage then turns
 * its Result into a member of the result object, so an error ends up as text there. The statistics
 * and the clearing work on the same rows and take a library id, where a missing or blank one means
 * every library.
 */
#include "sucai/usage.h"

#include <vector>

#include "app/clock.h"
#include "app/digest.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/columns.h"
#include "sucai/db.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// As slot_of returns it, exactly one of material_id and file_path is filled. record() fills in
// material_id from the path and drops the slot if it is still empty after that.
struct Slot {
    std::string material_id;
    std::string slot_id;
    // An item that names no material but a file: its material is looked up
    // by the file's path when the slot is recorded.
    std::string file_path;
};

// `position` is the item's index in the whole items array and serves as the fallback part of the
// slot id. An item that yields nothing is passed over without an error.
std::optional<Slot> slot_of(const json::Value& item, std::size_t position) {
    if (!item.is_object()) return std::nullopt;
    // Only a string source other than sucai_library rules an item out. A missing source, or one
    // that is no string, lets it through.
    if (const json::Value* source = json::member(item, "source");
        source != nullptr && source->is_string() && source->get_string() != "sucai_library") {
        return std::nullopt;
    }
    const json::Value* material = json::member(item, "selected_material_id");
    // The second key is read only when the first is absent. A selected_material_id of null counts
    // as present, so it hides a filled source_material_id.
    if (material == nullptr) material = json::member(item, "source_material_id");
    Slot slot;
    if (material != nullptr && material->is_string() && !is_blank(material->get_string())) {
        slot.material_id = trim_unicode_copy(material->get_string());
    } else if (material != nullptr) {
        // A material member that is there but null, blank or no string ends the item, even when it
        // also carries a file_path.
        return std::nullopt;
    } else if (auto path = json::filled_member(item, "file_path")) {
        slot.file_path = std::move(*path);
    } else {
        return std::nullopt;
    }
    if (auto id = json::filled_member(item, "slot_id")) {
        slot.slot_id = std::move(*id);
    } else {
        // Without a slot_id the key is built from line and index: line_id "L2" at position 1 gives
        // "L2:1", and an item with neither line_id nor segment_index at position 6 gives "line:6".
        const std::string line = json::filled_member(item, "line_id").value_or("line");
        std::string index = std::to_string(position);
        if (const json::Value* s = json::member(item, "segment_index")) {
            if (s->is_int64()) index = std::to_string(s->get_int64());
            // An index that does not fit a signed 64-bit integer leaves the position in place, as
            // does one that is no integer, such as 2.0.
            if (s->is_uint64() && s->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
                index = std::to_string(s->get_uint64());
            }
        }
        slot.slot_id = line + ":" + index;
    }
    return slot;
}

// The one material of any library whose file is at `path` (its stored path,
// or its library's folder joined with its relative path), by the path as
// given and in resolved form; nothing when no material or several are there.
Result<std::optional<std::string>> material_at(sqlite::Database& db, const std::string& path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    // If resolving fails, both parameters hold the path as given and the query still works.
    const std::string canonical = ec ? path : display_path(resolved);
    // A root of "/n/" and a relative path of "clips/d.mp4" compare as "/n/clips/d.mp4", as RTRIM
    // takes off the root's own slash first. A blank relative path is left out, or it would match
    // the library folder itself. Two rows are enough to tell that the path is ambiguous, hence the
    // limit.
    auto stmt = TRY(db.prepare(
        "SELECT DISTINCT m.id FROM materials m JOIN libraries l ON l.id = m.library_id WHERE m.path IN (?1, ?2) OR "
        "(TRIM(m.relative_path) != '' AND RTRIM(l.root_path, '/') || '/' || TRIM(m.relative_path) IN (?1, ?2)) "
        "LIMIT 2"));
    TRY(stmt.bind(1, path));
    TRY(stmt.bind(2, canonical));
    std::vector<std::string> found;
    while (TRY(stmt.step()) == sqlite::Step::row) found.push_back(TRY(text_column(stmt, 0, "id")));
    if (found.size() != 1) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(found.front()));
}

std::string batch_key_of(const json::Value& plan) {
    // The first key that holds a string decides, even a blank one: an empty batch_key gives an
    // empty result and batch_id is not asked.
    for (const char* key : {"batch_key", "batch_id"}) {
        const json::Value* v = json::member(plan, key);
        if (v != nullptr && v->is_string()) return trim_unicode_copy(v->get_string());
    }
    return {};
}

std::string script_fingerprint_of(const json::Value& plan) {
    // A fingerprint given by the plan wins. Otherwise the first script key present is hashed as
    // compact JSON, and a null there gives an empty fingerprint without trying the later keys.
    if (auto given = json::filled_member(plan, "script_fingerprint")) return *given;
    for (const char* key : {"script_lines", "subtitles", "script", "segments"}) {
        const json::Value* v = json::member(plan, key);
        if (v == nullptr) continue;
        return v->is_null() ? std::string() : sha256_hex(json::write_compact(*v));
    }
    return {};
}

std::string draft_path_of(const json::Value& result, const fs::path& draft_output_dir) {
    if (auto dir = json::filled_member(result, "draft_dir")) return *dir;
    if (auto name = json::filled_member(result, "draft_name")) return display_path(draft_output_dir / *name);
    return {};
}

// Returns how many row writes took place, which can exceed the rows left behind, since a slot id
// repeated in the plan is written twice. A plan with nothing to record is a success with 0.
Result<std::int64_t> record(const json::Value& result, const json::Value& request, std::string_view task_id,
                            const fs::path& draft_output_dir) {
    const std::string draft_path = draft_path_of(result, draft_output_dir);
    // Opened before the task id is checked, so a database that cannot be opened is the error
    // reported even when the task id is missing too.
    auto db = TRY(open_sucai_db());
    // Taken once, so the rows of one call share the same time.
    const std::int64_t used_at = unix_micros_now();
    const std::string task = trim_unicode_copy(task_id);
    if (task.empty()) return fail("记录素材使用历史时缺少 task_id。");
    const json::Value* nested = json::member(request, "generation_plan");
    // The plan may be nested under generation_plan or be the request itself. A generation_plan
    // that is no object is ignored.
    const json::Value& plan = nested != nullptr && nested->is_object() ? *nested : request;
    const json::Value* material_plan = json::member(plan, "material_plan");
    const json::Value* items = material_plan ? json::member(*material_plan, "items") : nullptr;
    if (items == nullptr || !items->is_array()) return 0;
    std::vector<Slot> slots;
    std::size_t position = 0;
    for (const auto& item : items->get_array()) {
        if (auto slot = slot_of(item, position)) slots.push_back(std::move(*slot));
        // Counts skipped items too, so a fallback slot id does not depend on which items before it
        // were recorded.
        ++position;
    }
    if (slots.empty()) return 0;
    const std::string batch_key = batch_key_of(plan);
    const std::string script_fingerprint = script_fingerprint_of(plan);
    // The paths are looked up before the write transaction begins, so it spans only the inserts. A
    // failed lookup ends the whole call, while a path without a single match only loses its slot.
    for (auto& slot : slots) {
        if (!slot.material_id.empty()) continue;
        auto found = material_at(db, slot.file_path);
        if (!found) return fail("读取素材使用记录失败：" + found.error());
        if (*found) slot.material_id = std::move(**found);
    }
    std::erase_if(slots, [](const Slot& slot) { return slot.material_id.empty(); });
    if (slots.empty()) return 0;

    auto tx = begin_sucai_write(db, "打开素材使用记录事务失败：");
    if (!tx) return fail(tx.error());
    auto write_all = [&]() -> Result<std::int64_t> {
        // Selecting from materials supplies the library id and makes an unknown material id insert
        // nothing. A task and slot already recorded have their row overwritten, so recording a
        // task again does not inflate its counts.
        auto stmt = TRY(db.prepare(
            "INSERT INTO material_usage_events (library_id, material_id, task_id, slot_id, batch_key, "
            "script_fingerprint, draft_path, used_at) SELECT library_id, id, ?2, ?3, ?4, ?5, ?6, ?7 FROM materials "
            "WHERE id = ?1 ON CONFLICT(task_id, slot_id) DO UPDATE SET library_id = excluded.library_id, "
            "material_id = excluded.material_id, batch_key = excluded.batch_key, script_fingerprint = "
            "excluded.script_fingerprint, draft_path = excluded.draft_path, used_at = excluded.used_at"));
        std::int64_t total = 0;
        for (const auto& slot : slots) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            TRY(stmt.reset());
            TRY(stmt.bind(1, slot.material_id));
            TRY(stmt.bind(2, task));
            TRY(stmt.bind(3, slot.slot_id));
            TRY(stmt.bind(4, batch_key));
            TRY(stmt.bind(5, script_fingerprint));
            TRY(stmt.bind(6, draft_path));
            TRY(stmt.bind(7, used_at));
            TRY(stmt.run());
            // Adds 1 for an insert or a refresh and 0 for a material id that is not in the table.
            total += db.changes();
        }
        return total;
    };
    auto total = write_all();
    if (!total) return fail("写入素材使用记录失败：" + total.error());
    if (auto r = tx->commit(); !r) return fail("提交素材使用记录失败：" + r.error());
    return *total;
}

std::string trimmed_id(const std::optional<std::string>& library_id) {
    return library_id ? trim_unicode_copy(*library_id) : std::string();
}

json::Value id_or_null(const std::string& id) { return id.empty() ? json::Value(nullptr) : json::Value(id); }

}  // namespace

void record_sucai_material_usage(json::Value& result, const json::Value& request, std::string_view task_id,
                                 const fs::path& draft_output_dir) {
    // Runs before the type check below, so the rows are written even when `result` has no place to
    // note the outcome.
    auto outcome = record(result, request, task_id, draft_output_dir);
    json::Object* object = result.if_object();
    if (object == nullptr) return;
    if (outcome) {
        object->insert_or_assign("material_usage_recorded", *outcome);
    } else {
        object->insert_or_assign("material_usage_warning", outcome.error());
    }
}

// Events are joined to materials, so one whose material is no longer in that table is not counted.
// The groups include the event's library id, so a material recorded under two libraries would
// appear as two items.
Result<json::Value> get_sucai_usage_stats(const std::optional<std::string>& library_id) {
    auto db = TRY(open_sucai_db());
    const std::string id = trimmed_id(library_id);
    auto read = [&]() -> Result<json::Array> {
        const std::string filter = id.empty() ? "" : " WHERE e.library_id = ?1";
        auto stmt = TRY(db.prepare(
            "SELECT e.material_id, e.library_id, m.file_name, m.path, COUNT(*) AS usage_count, MAX(e.used_at) AS "
            "last_used_at FROM material_usage_events e JOIN materials m ON m.id = e.material_id" +
            filter +
            " GROUP BY e.material_id, e.library_id, m.file_name, m.path ORDER BY usage_count DESC, last_used_at "
            "DESC"));
        // The parameter exists only when the filter is part of the query; binding it without the
        // filter would be an error.
        if (!id.empty()) TRY(stmt.bind(1, id));
        json::Array items;
        while (TRY(stmt.step()) == sqlite::Step::row) {
            json::Object item;
            item["material_id"] = TRY(text_column(stmt, 0, "material_id"));
            item["library_id"] = TRY(text_column(stmt, 1, "library_id"));
            item["file_name"] = TRY(text_column(stmt, 2, "file_name"));
            item["path"] = TRY(text_column(stmt, 3, "path"));
            item["usage_count"] = stmt.column_int64(4);
            item["last_used_at"] = stmt.column_int64(5);
            items.push_back(std::move(item));
        }
        return items;
    };
    auto items = read();
    if (!items) return fail("读取素材使用统计失败：" + items.error());
    std::int64_t total = 0;
    // Summed while the items are still here; they are moved into the reply below.
    for (const auto& item : *items) total += item.at("usage_count").as_int64();
    json::Object out;
    out["library_id"] = id_or_null(id);
    out["total_usage_count"] = total;
    out["used_material_count"] = static_cast<std::int64_t>(items->size());
    out["items"] = std::move(*items);
    return json::Value(std::move(out));
}

Result<json::Value> clear_sucai_usage_history(const std::optional<std::string>& library_id) {
    auto db = TRY(open_sucai_db());
    const std::string id = trimmed_id(library_id);
    // Wrapped in a lambda so that each way it can fail gets the same message prefix.
    auto remove = [&]() -> Status {
        if (id.empty()) return db.exec("DELETE FROM material_usage_events");
        auto stmt = TRY(db.prepare("DELETE FROM material_usage_events WHERE library_id = ?1"));
        TRY(stmt.bind(1, id));
        return stmt.run();
    };
    if (auto r = remove(); !r) return fail("清空素材使用记录失败：" + r.error());
    json::Object out;
    out["ok"] = true;
    out["library_id"] = id_or_null(id);
    // The count belongs to the latest statement on this connection, so no other write may come
    // between the delete and this line.
    out["deleted_count"] = db.changes();
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
