/*
 * Files an installed preset in JianyingPro's category index: the JSON is read, edited in memory,
 * its old bytes are saved as a numbered backup, and the new text then replaces it. The public
 * entry takes the index's lock and hands it to the locked variant, where the whole sequence runs.
 * Reading, parsing and editing come before the first write, so a refused index costs no backup and
 * stays as it was. The backup functions share one name format, from which both the next number and
 * the oldest copies are worked out.
 */
#include "presets/virtual_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

// Only a number written as an integer counts: 0.0 and 1e0 are not group types.
std::optional<std::int64_t> group_type(const json::Value& group) {
    const auto* object = group.if_object();
    if (object == nullptr) return std::nullopt;
    const auto it = object->find("type");
    if (it == object->end() || !it->value().is_int64()) return std::nullopt;
    return it->value().get_int64();
}

// A missing key, a value that is no string and an entry that is no object all count as no match,
// so odd entries are passed over instead of failing the registration.
bool text_member_is(const json::Value& entry, std::string_view key, std::string_view expected) {
    const auto* object = entry.if_object();
    if (object == nullptr) return false;
    const auto it = object->find(key);
    if (it == object->end() || !it->value().is_string()) return false;
    return std::string_view(it->value().get_string()) == expected;
}

json::Object link(std::string_view child, std::string_view parent) {
    json::Object o;
    o["child_id"] = child;
    o["parent_id"] = parent;
    return o;
}

json::Object group(std::int64_t type) {
    json::Object o;
    o["type"] = type;
    o["value"] = json::Array{};
    return o;
}

// Fails only for a root that is neither null nor an object, before anything is changed. A store or
// a `value` that is no array is replaced by one. Repeating a registration adds no second item or
// link.
Status edit_store(json::Value& root, const PresetRegistration& r, const UnixTime& now) {
    if (root.is_null()) root = json::Object{};
    auto* object = root.if_object();
    if (object == nullptr) return fail("官方 JSON 缺少 preset_virtual_store 数组。");
    auto& store_value = (*object)["preset_virtual_store"];
    if (!store_value.is_array()) {
        json::Array fresh;
        fresh.emplace_back(group(0));
        fresh.emplace_back(group(1));
        store_value = std::move(fresh);
    }
    auto& store = store_value.as_array();
    bool has_items = false;
    bool has_links = false;
    for (const auto& g : store) {
        const auto type = group_type(g);
        // Comparing an empty optional with a number gives false, so a group without an integer
        // type counts as neither kind.
        has_items = has_items || type == 0;
        has_links = has_links || type == 1;
    }
    // Both groups are appended before the loop below takes references into the array, since
    // growing it there could move its elements.
    if (!has_items) store.emplace_back(group(0));
    if (!has_links) store.emplace_back(group(1));

    for (auto& g : store) {
        const auto type = group_type(g);
        if (!type) continue;
        // `group_type` gave a number, so the group is an object. Groups of other integer types are
        // repaired too: {"type":2,"value":"x"} comes out with an empty array.
        auto& value = g.as_object()["value"];
        if (!value.is_array()) value = json::Array{};
        auto& entries = value.as_array();
        if (*type == 1) {
            // Only a link with an empty parent counts, so a category that hangs below another one
            // keeps that link and gains a second.
            bool category_linked = false;
            for (const auto& e : entries) {
                if (text_member_is(e, "child_id", r.category_id) && text_member_is(e, "parent_id", "")) {
                    category_linked = true;
                }
            }
            if (!category_linked) entries.emplace_back(link(r.category_id, ""));
            // Dropping every link of the preset and adding one at the end both moves it and clears
            // duplicates: with P under A and under B, registering it in C leaves the single link
            // from P to C.
            json::Array kept;
            for (auto& e : entries) {
                if (!text_member_is(e, "child_id", r.preset_id)) kept.emplace_back(std::move(e));
            }
            kept.emplace_back(link(r.preset_id, r.category_id));
            entries = std::move(kept);
        } else if (*type == 0) {
            // Items are matched by id alone, and an existing one is left as it is, whatever name
            // or user the registration brings.
            bool has_category = false;
            bool has_preset = false;
            for (const auto& e : entries) {
                has_category = has_category || text_member_is(e, "id", r.category_id);
                has_preset = has_preset || text_member_is(e, "id", r.preset_id);
            }
            if (!has_category) {
                json::Object c;
                c["create_time"] = now.seconds;
                c["id"] = r.category_id;
                c["import_time"] = now.seconds;
                c["import_time_us"] = now.micros;
                c["name"] = r.category_name;
                c["type"] = 0;
                entries.emplace_back(std::move(c));
            }
            if (!has_preset) {
                json::Object p;
                p["copyright_type"] = "";
                p["enterprise_id"] = "";
                p["id"] = r.preset_id;
                p["is_enterprise_edition"] = false;
                p["name"] = r.preset_name;
                p["save_from"] = 0;
                p["subsystem_id"] = "";
                p["type"] = 1;
                p["user_id"] = r.user_id;
                entries.emplace_back(std::move(p));
            }
        }
    }
    return {};
}

constexpr std::string_view kBackupStem = "CombinationPresetVirtualStore_";

// (seconds, number) of a backup name "CombinationPresetVirtualStore_<s>.json"
// or "..._<s>-<n>.json"; nothing for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> backup_order(std::string_view name) {
    if (!name.starts_with(kBackupStem) || !name.ends_with(".json")) return std::nullopt;
    name = name.substr(kBackupStem.size(), name.size() - kBackupStem.size() - 5);
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        // Nineteen digits keep the value in range: 9999999999999999999 is below 2^64, while twenty
        // digits could overflow.
        if (digits.empty() || digits.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    const auto dash = name.find('-');
    const auto seconds = number(name.substr(0, dash));
    if (!seconds) return std::nullopt;
    // A name without a number is the first of its second: "..._100.json" gives (100, 1) and sorts
    // before "..._100-2.json" with (100, 2).
    if (dash == std::string_view::npos) return std::pair{*seconds, std::uint64_t{1}};
    const auto n = number(name.substr(dash + 1));
    if (!n) return std::nullopt;
    return std::pair{*seconds, *n};
}

// Only the newest copies stay; names of any other shape are not ours to remove.
void prune_backups(const fs::path& dir) {
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, fs::path>> backups;
    for (const auto& entry : list_dir_sorted(dir)) {
        if (const auto order = backup_order(entry.path().filename().string())) backups.emplace_back(*order, entry.path());
    }
    if (backups.size() <= kKeptVirtualStoreBackups) return;
    // Seconds and numbers compare as integers; as text, "-10" would sort before "-9".
    std::sort(backups.begin(), backups.end());
    // With five copies and three to keep, i takes 0 and 1, the two oldest. A copy that cannot be
    // removed does not fail the registration.
    for (std::size_t i = 0; i + kKeptVirtualStoreBackups < backups.size(); ++i) {
        std::error_code ec;
        fs::remove(backups[i].second, ec);
    }
}

// The old index's bytes under a name no earlier backup has: two registrations
// in one second keep both copies (the name is taken with O_EXCL, so writers
// of other editor folders sharing the backup folder never share a name).
Result<fs::path> write_backup(std::string_view bytes, std::uint64_t seconds) {
    const fs::path dir = virtual_store_backup_dir();
    if (auto made = create_private_directories(dir); !made) return fail("创建备份目录失败：" + made.error());
    // Numbered past every copy of the same second still there, so a name
    // that pruning freed is never taken again by a newer copy (which would
    // then sort as the oldest and go at once).
    std::uint64_t first = 1;
    for (const auto& entry : list_dir_sorted(dir)) {
        const auto order = backup_order(entry.path().filename().string());
        // With -2, -3 and -4 of second 100 still there, `first` becomes 5. Starting from 1 would
        // take the freed "..._100.json", which sorts first and would be pruned at once.
        if (order && order->first == seconds) first = std::max(first, order->second + 1);
    }
    const std::string stem = std::string(kBackupStem) + std::to_string(seconds);
    for (std::uint64_t n = first;; ++n) {
        const fs::path path = dir / (n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json");
        auto fd = create_file_exclusive(path, 0600);
        if (!fd) {
            // A name that is taken only moves on to the next number. If nothing is there, the
            // cause is something else, and trying on might never end.
            if (exists_no_follow(path)) continue;
            return fail("备份官方 JSON 失败：" + fd.error());
        }
        Status written = write_all(fd->get(), bytes);
        // Each step runs only if the one before succeeded, so the first error is the one reported.
        // The sync and the close count too, because a write can fail as late as that.
        if (written && ::fsync(fd->get()) != 0) written = fail(last_os_error_text());
        if (written && fd->close() != 0) written = fail(last_os_error_text());
        if (!written) {
            std::error_code ec;
            fs::remove(path, ec);
            return fail("备份官方 JSON 失败：" + written.error());
        }
        // Pruning waits until the new copy is complete, so a failed backup costs no older one.
        prune_backups(dir);
        return path;
    }
}

}  // namespace

fs::path virtual_store_backup_dir() { return app_data_dir() / data_root::kBackups / "virtual-store"; }

Result<std::optional<fs::path>> register_preset_in_virtual_store(const fs::path& index_path,
                                                                const PresetRegistration& registration) {
    auto lock = StoreLock::acquire(index_path);
    if (!lock) return fail("读取官方 JSON 失败：" + lock.error());
    return register_preset_while_locked(*lock, registration);
}

Result<std::optional<fs::path>> register_preset_while_locked(const StoreLock& index_lock,
                                                            const PresetRegistration& registration) {
    const fs::path& index_path = index_lock.document();
    std::error_code ec;
    const auto st = fs::symlink_status(index_path, ec);
    // The link itself is looked at, not its target, so a dangling link is not taken for a missing
    // index.
    const bool exists = !ec && st.type() != fs::file_type::not_found;
    std::string original = "{}";
    if (exists) {
        auto text = read_file(index_path);
        if (!text) return fail("读取官方 JSON 失败：" + text.error());
        if (!is_valid_utf8(*text)) {
            return fail("读取官方 JSON 失败：剪映的预设索引 " + to_valid_utf8(display_path(index_path)) +
                        " 不是有效的 UTF-8 文本，文件未作改动（stream did not contain valid UTF-8）。");
        }
        original = std::move(*text);
    }
    // JianyingPro's own file: one it wrote that we cannot parse is not ours to
    // replace, so the registration stops before anything is written.
    auto root = json::parse(original);
    if (!root) {
        return fail("解析官方 JSON 失败：剪映的预设索引 " + to_valid_utf8(display_path(index_path)) +
                    " 无法读取，文件未作改动。请打开一次剪映让它重写该文件后再试（" + root.error() + "）。");
    }

    const UnixTime now = unix_time_now();
    TRY(edit_store(*root, registration, now));
    const std::string text = json::write_pretty(*root);

    std::optional<fs::path> backup;
    // `original` still holds the bytes as read, so the copy matches the old file and not the
    // reformatted text.
    if (exists) backup = TRY(write_backup(original, now.seconds));
    if (auto written = write_file_atomic(index_path, text); !written) {
        // The index is as it was, so its copy is of no use.
        std::error_code ignored;
        if (backup) fs::remove(*backup, ignored);
        return fail("写入官方 JSON 失败：" + written.error());
    }
    return backup;
}

}  // namespace tarvo::presets
