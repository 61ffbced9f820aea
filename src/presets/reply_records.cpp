/*
 * Turns the install and scan replies into JSON objects, adding members in declaration order so
 * that an ordered writer keeps it.
 */
#include "presets/reply_records.h"

namespace tarvo::presets {

json::Value PresetInstallResult::to_json() const {
    json::Object o;
    o["installed"] = installed;
    o["message"] = message;
    o["target_path"] = target_path;
    // An absent path is written as null, so the member is present in every reply.
    o["cache_path"] = cache_path ? json::Value(*cache_path) : json::Value(nullptr);
    o["backup_path"] = backup_path ? json::Value(*backup_path) : json::Value(nullptr);
    return o;
}

json::Value PresetScanReply::to_json() const {
    json::Object o;
    o["preset_dir"] = preset_dir;
    o["store_path"] = store_path;
    o["exists"] = exists;
    o["categories"] = categories;
    o["presets"] = presets;
    o["warnings"] = json::text_array(warnings);
    return o;
}

}  // namespace tarvo::presets
