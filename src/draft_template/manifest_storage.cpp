#include "draft_template/manifest_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path sibling_with_extension(const fs::path& path, const char* extension) {
    fs::path sibling = path;
    sibling.replace_extension(extension);
    return sibling;
}

Status write_temp_file(const fs::path& temp, std::string_view content) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error_text());
    Status status;
    while (status && !content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            status = fail(last_os_error_text());
            break;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (status && ::fsync(fd) != 0) status = fail(last_os_error_text());
    if (::close(fd) != 0 && status) status = fail(last_os_error_text());
    return status;
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What a write left behind for a caller that may still have to undo it.
struct WrittenDocument {
    fs::path target;
    fs::path backup;
    bool had_previous = false;
};

Result<WrittenDocument> write_document(const fs::path& path, const json::Value& value, bool keep_backup) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("输出路径缺少父目录。");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建模板目录失败：" + os_error_text(ec));

    std::string text = json::write_pretty(value);
    text.push_back('\n');

    const fs::path temp = sibling_with_extension(path, ".json.tmp");
    const fs::path backup = sibling_with_extension(path, ".json.bak");
    if (auto written = write_temp_file(temp, text); !written) {
        return fail("写入临时文件失败：" + written.error());
    }

    const bool had_previous = path_exists(path);
    if (had_previous) {
        if (path_exists(backup) && ::unlink(backup.c_str()) != 0) {
            return fail("清理旧备份失败：" + last_os_error_text());
        }
        // A hard link keeps the document readable at its path until the rename
        // below replaces it in one step; moving it aside is the fallback.
        if (::link(path.c_str(), backup.c_str()) != 0 && ::rename(path.c_str(), backup.c_str()) != 0) {
            return fail("备份旧文件失败：" + last_os_error_text());
        }
    } else if (keep_backup && path_exists(backup)) {
        // A backup left by an interrupted write is not this document's past.
        ::unlink(backup.c_str());
    }

    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string error = last_os_error_text();
        if (path_exists(backup)) ::rename(backup.c_str(), path.c_str());
        return fail("提交模板文件失败：" + error);
    }
    if (!keep_backup && path_exists(backup)) ::unlink(backup.c_str());
    sync_dir(parent);
    return WrittenDocument{path, backup, had_previous};
}

// Puts the document back as it was before write_document(keep_backup).
void undo_write(const WrittenDocument& written) {
    if (written.had_previous) {
        ::rename(written.backup.c_str(), written.target.c_str());
    } else {
        ::unlink(written.target.c_str());
    }
    sync_dir(written.target.parent_path());
}

}  // namespace

Result<LocalVideoTemplate> resolve_local_video_template(std::string_view slug) {
    std::string trimmed = TRY(validate_folder_name(slug, "视频模板"));
    fs::path dir = app_data_dir() / "video-templates-local" / trimmed;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("未找到本地 AI 剪辑模板：" + trimmed);
    return LocalVideoTemplate{std::move(trimmed), std::move(dir)};
}

Result<json::Value> read_template_json_file(const fs::path& path) {
    const std::string shown = display_path(path);
    auto text = read_file(path);
    if (!text) return fail("读取模板文件失败（" + shown + "）：" + text.error());
    if (!is_valid_utf8(*text)) return fail("读取模板文件失败（" + shown + "）：stream did not contain valid UTF-8");
    auto value = json::parse(*text);
    if (!value) return fail("解析模板文件失败（" + shown + "）：" + value.error());
    return std::move(*value);
}

Status write_json_file_atomically(const fs::path& path, const json::Value& value) {
    TRY(write_document(path, value, false));
    return {};
}

Status save_template_manifest_file(const fs::path& template_dir, const json::Value& manifest) {
    return write_json_file_atomically(template_dir / kManifestFileName, manifest);
}

Status save_template_manifest_and_analysis(const fs::path& template_dir, const json::Value& manifest,
                                           const json::Value& analysis) {
    const auto manifest_written = TRY(write_document(template_dir / kManifestFileName, manifest, true));
    if (auto analysis_written = write_json_file_atomically(template_dir / kAnalysisFileName, analysis);
        !analysis_written) {
        undo_write(manifest_written);
        return analysis_written;
    }
    if (manifest_written.had_previous) ::unlink(manifest_written.backup.c_str());
    return {};
}

}  // namespace tarvo::draft_template
