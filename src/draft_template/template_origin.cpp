/*
 * Keeps a small JSON record in a template folder and reads back from it whether home files still
 * need the user's consent. Marking an outside template writes the flag as false, allowing rewrites
 * it as true, and marking an own template deletes the record. No state is held in memory, so each
 * question reads the folder again.
 */
#include "draft_template/template_origin.h"

#include <cerrno>
#include <unistd.h>

#include "app/fs.h"
#include "app/json.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;

namespace {

Status write_origin(const fs::path& template_dir, bool allowed) {
    json::Object record{{"origin", "outside"}, {"home_files_allowed", allowed}};
    if (auto r = write_file_atomic(template_dir / kTemplateOriginFileName, json::write_pretty(json::Value(std::move(record))));
        !r) {
        return fail("写入模板来源记录失败：" + r.error());
    }
    return {};
}

}  // namespace

Status mark_template_origin(const fs::path& template_dir, bool from_outside) {
    if (from_outside) return write_origin(template_dir, false);
    const fs::path path = template_dir / kTemplateOriginFileName;
    // ENOENT counts as success: having no record is the state wanted here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("清理模板来源记录失败：" + last_os_error_text());
    return {};
}

bool asks_for_home_files(const fs::path& template_dir) {
    const fs::path path = template_dir / kTemplateOriginFileName;
    if (!exists_no_follow(path)) return false;
    auto text = read_file(path);
    if (!text) return true;
    auto record = json::parse(*text);
    if (!record || !record->is_object()) return true;
    const json::Value* allowed = record->as_object().if_contains("home_files_allowed");
    return allowed == nullptr || !allowed->is_bool() || !allowed->as_bool();
}

Status allow_template_home_files(const fs::path& template_dir) {
    // Without this check a template that has no record would gain one saying "outside".
    if (!asks_for_home_files(template_dir)) return {};
    return write_origin(template_dir, true);
}

}  // namespace tarvo::draft_template
