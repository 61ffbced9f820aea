#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "runtime/ffmpeg_runtime.h"
#include "templates/index_store.h"
#include "template_import/preset_files.h"
#include "template_import/template_import.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

std::mutex g_fault_mutex;
std::optional<std::string> g_report_fault;

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

json::Array text_array(const std::vector<std::string>& texts) {
    json::Array out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

std::vector<std::string> without_repeats(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

Status rewrite_config_file(const fs::path& file, std::string_view old_prefix, std::string_view new_prefix) {
    const std::string text = TRY(read_file(file));
    auto document = json::parse(text);
    if (!document) return fail(std::move(document).error());
    rewrite_path_prefix(*document, old_prefix, new_prefix);
    if (document->is_object() && document->as_object().contains("source_preset_dir")) {
        document->as_object()["source_preset_dir"] = std::string(new_prefix);
    }
    return write_file_atomic(file, json::write_pretty(*document));
}

Status write_import_report(const fs::path& folder, const LocalHotTemplateRecord& record) {
    json::Object report;
    report["imported_at"] = record.updated_at;
    report["template_slug"] = record.slug;
    report["warnings"] = text_array(record.import_warnings);
    {
        std::lock_guard lock(g_fault_mutex);
        if (g_report_fault) return fail("写入导入报告失败：" + *g_report_fault);
    }
    auto written = write_file_atomic(folder / "import-report.json", json::write_pretty(report));
    if (!written) return fail("写入导入报告失败：" + written.error());
    return {};
}

Result<LocalHotTemplateRecord> install_steps(const ImportContext& context, const std::vector<std::string>& warnings,
                                             const std::optional<std::string>& template_name, bool is_hot,
                                             const fs::path& copy_root) {
    const std::string old_prefix = display_path(copy_root);
    LocalHotTemplateRecord record =
        TRY(context.neighbours.import_preset_as_local_template(context.app, is_hot, old_prefix, template_name));
    record.import_warnings = warnings;
    const fs::path config_file(record.template_config_file);
    const fs::path folder = config_file.parent_path();
    if (folder.empty() || folder == config_file) return fail("模板路径无效。");
    const fs::path permanent = folder / record.slug;
    ImportTotals totals;
    // The template library keeps its own copy of the preset under the same
    // name; the packed copy takes its place.
    if (exists_no_follow(permanent)) {
        std::error_code ec;
        fs::remove_all(permanent, ec);
        if (ec) return fail(os_error_text(ec));
    }
    TRY(copy_preset_tree_checked(copy_root, permanent, totals, 0));
    const std::string new_prefix = display_path(permanent);
    for (const std::string suffix : {".template.json", ".assembly.json"}) {
        TRY(rewrite_config_file(folder / (record.slug + suffix), old_prefix, new_prefix));
    }
    record.template_dir = display_path(folder);
    for (auto* url : {&record.cover_url, &record.preview_url}) {
        if (*url && url->value().starts_with(old_prefix)) *url = new_prefix + url->value().substr(old_prefix.size());
    }
    rewrite_path_prefix(record.template_config, old_prefix, new_prefix);
    TRY(write_import_report(folder, record));
    const auto library = is_hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video;
    TRY(templates::update_local_template_index(library, [&](templates::LocalHotTemplateIndex& index) -> Result<bool> {
        std::erase_if(index.templates, [&](const auto& r) { return r.slug == record.slug; });
        index.templates.push_back(record);
        templates::sort_by_updated_at(index.templates);
        return true;
    }));
    return record;
}

}  // namespace

json::Object TemplateImportEntry::to_json() const {
    json::Object out;
    out["source_path"] = source_path;
    out["name"] = name;
    out["ok"] = ok;
    out["message"] = message;
    out["warnings"] = text_array(warnings);
    if (template_record) out["template"] = template_record->to_json();
    return out;
}

json::Object KeySubtitleImportEntry::to_json() const {
    json::Object out;
    out["source_path"] = source_path;
    out["name"] = name;
    out["folder_name"] = folder_name;
    out["ok"] = ok;
    out["message"] = message;
    out["warnings"] = text_array(warnings);
    if (preset_path) out["preset_path"] = *preset_path;
    if (cover_path) out["cover_path"] = *cover_path;
    if (preview_path) out["preview_path"] = *preview_path;
    if (analysis) out["analysis"] = *analysis;
    return out;
}

Result<LibraryReplacement> prepare_library_replacement(const fs::path& library, const std::string& folder_name) {
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return fail(os_error_text(ec));
    TRY(reject_links_on_path(library));
    LibraryReplacement replacement;
    replacement.target = library / folder_name;
    replacement.backup = library / (".import-backup-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(next_import_sequence()));
    replacement.index_path = library / "index.json";
    if (exists_no_follow(replacement.index_path)) {
        replacement.index_snapshot = TRY(read_file(replacement.index_path));
    }
    if (exists_no_follow(replacement.target)) {
        TRY(reject_links_on_path(replacement.target));
        fs::rename(replacement.target, replacement.backup, ec);
        if (ec) return fail("备份已有模板失败：" + os_error_text(ec));
        replacement.backup_made = true;
    }
    return replacement;
}

void finish_library_replacement(const LibraryReplacement& replacement) {
    if (!replacement.backup_made) return;
    std::error_code ec;
    fs::remove_all(replacement.backup, ec);
}

std::string restore_library_replacement(const LibraryReplacement& replacement, const std::string& error) {
    std::vector<std::string> problems;
    std::error_code ec;
    if (exists_no_follow(replacement.target)) {
        fs::remove_all(replacement.target, ec);
        if (ec) problems.push_back(os_error_text(ec));
    }
    if (replacement.backup_made) {
        ec.clear();
        fs::rename(replacement.backup, replacement.target, ec);
        if (ec) problems.push_back(os_error_text(ec));
    }
    if (replacement.index_snapshot) {
        if (auto written = write_file_atomic(replacement.index_path, *replacement.index_snapshot); !written) {
            problems.push_back(written.error());
        }
    } else if (exists_no_follow(replacement.index_path)) {
        ec.clear();
        fs::remove(replacement.index_path, ec);
        if (ec) problems.push_back(os_error_text(ec));
    }
    if (problems.empty()) return error;
    return error + "；恢复原模板失败：" + join_texts(problems, "；");
}

void rewrite_path_prefix(json::Value& value, std::string_view old_prefix, std::string_view new_prefix) {
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        if (text.size() >= old_prefix.size() && text.substr(0, old_prefix.size()) == old_prefix &&
            (text.size() == old_prefix.size() || text[old_prefix.size()] == '/' || text[old_prefix.size()] == '\\')) {
            value = std::string(new_prefix) + std::string(text.substr(old_prefix.size()));
        }
    } else if (value.is_array()) {
        for (auto& element : value.get_array()) rewrite_path_prefix(element, old_prefix, new_prefix);
    } else if (value.is_object()) {
        for (auto& member : value.get_object()) rewrite_path_prefix(member.value(), old_prefix, new_prefix);
    }
}

Result<LocalHotTemplateRecord> install_packed_template(const ImportContext& context, const fs::path& library,
                                                       const std::string& folder_name,
                                                       const std::vector<std::string>& warnings,
                                                       const std::optional<std::string>& template_name, bool is_hot,
                                                       const fs::path& copy_root) {
    const LibraryReplacement replacement = TRY(prepare_library_replacement(library, folder_name));
    auto record = install_steps(context, warnings, template_name, is_hot, copy_root);
    if (!record) return fail(restore_library_replacement(replacement, record.error()));
    finish_library_replacement(replacement);
    return record;
}

Result<LocalHotTemplateRecord> pack_preset_as_template(const ImportContext& context, const fs::path& preset_dir,
                                                       const fs::path& work_dir, bool is_hot,
                                                       const std::optional<std::string>& custom_dir,
                                                       const std::optional<std::string>& template_name) {
    TRY(reject_links_on_path(preset_dir));
    const std::string raw = preset_dir.filename().native();
    if (raw.empty() || !is_valid_utf8(raw)) return fail("预设名称无效。");
    const std::string folder_name = TRY(validate_folder_name(raw, "模板"));
    TRY(check_safe_relative_path(folder_name));
    const fs::path copy_root = work_dir / "preset" / raw;
    ImportTotals totals;
    TRY(copy_preset_tree_checked(preset_dir, copy_root, totals, 0));
    TRY(complete_preset_timeline(copy_root));
    TRY(read_preset_json_checked(copy_root));
    TRY(copy_preset_side_files(preset_dir, copy_root, totals));
    std::vector<std::string> warnings = TRY(remove_official_audio_cache(preset_dir, copy_root));
    const auto resource_root = find_preset_resource_root(preset_dir, custom_dir);
    if (resource_root) TRY(reject_links_on_path(*resource_root));
    if (is_hot) {
        const auto tool = [](std::string_view name) -> json::Value {
            const auto found = runtime::find_ffmpeg_tools(name);
            return found ? json::Value(display_path(*found)) : json::Value(nullptr);
        };
        json::Object request;
        request["ffmpeg"] = tool("ffmpeg");
        request["ffprobe"] = tool("ffprobe");
        request["output_dir"] = display_path(work_dir / "preset" / "_packed");
        request["preset_draft"] = display_path(copy_root);
        request["resource_root"] = display_path(resource_root ? *resource_root : copy_root / "Resources");
        const fs::path request_file = work_dir / "pack-request.json";
        TRY(write_file_atomic(request_file, json::write_compact(request)));
        const json::Value result = TRY(context.neighbours.run_preset_packer(context.app, request_file));
        const json::Value* inner = result.is_object() ? result.as_object().if_contains("result") : nullptr;
        const json::Value* list = inner && inner->is_object() ? inner->as_object().if_contains("warnings") : nullptr;
        if (list && list->is_array()) {
            for (const auto& item : list->as_array()) {
                if (item.is_string()) warnings.emplace_back(item.get_string());
            }
        }
    } else {
        const auto more = TRY(copy_preset_materials(copy_root, resource_root, totals));
        warnings.insert(warnings.end(), more.begin(), more.end());
    }
    const fs::path library =
        templates::local_library_dir(is_hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video);
    return install_packed_template(context, library, folder_name, without_repeats(warnings), template_name, is_hot,
                                   copy_root);
}

namespace detail {
void set_import_report_fault(std::string message) {
    std::lock_guard lock(g_fault_mutex);
    g_report_fault = std::move(message);
}
void clear_import_report_fault() {
    std::lock_guard lock(g_fault_mutex);
    g_report_fault.reset();
}
}  // namespace detail

}  // namespace tarvo::template_import
