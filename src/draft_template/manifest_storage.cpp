#include "draft_template/manifest_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;

namespace {

// Earlier versions wrote through <name>.tmp and <name>.bak. Whatever stands
// there now is a leftover of an interrupted write: a file or a link goes, a
// folder (someone's content, and one that would never go away by itself) is
// set aside.
void clear_fixed_name_leftovers(const fs::path& path) {
    for (const char* extension : {".json.tmp", ".json.bak"}) {
        fs::path leftover = path;
        leftover.replace_extension(extension);
        struct stat st{};
        if (::lstat(leftover.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlink(leftover.c_str());
            continue;
        }
        if (const auto aside = set_aside_broken(leftover)) {
            std::cerr << "模板文件的临时位置被目录占用，已移到：" << display_path(*aside) << "\n";
        } else {
            std::cerr << "模板文件的临时位置被目录占用，无法移开（" << display_path(leftover)
                      << "）：" << aside.error() << "\n";
        }
    }
}

std::string step_message(AtomicWriteStep step, const std::string& error) {
    switch (step) {
        case AtomicWriteStep::write: return "写入临时文件失败：" + error;
        case AtomicWriteStep::backup: return "备份旧文件失败：" + error;
        case AtomicWriteStep::commit: break;
    }
    return "提交模板文件失败：" + error;
}

// What a write left behind for a caller that may still have to undo it.
struct WrittenDocument {
    fs::path target;
    std::optional<fs::path> backup;  // the previous document, hard-linked aside
    FileIdentity placed;
};

// Every name this write uses beside the document is its own (see
// unique_sibling_path), so two clients writing one document never take each
// other's temporary file or backup, and a link planted beside it is never
// followed. Success means this write's text was renamed into place.
Result<WrittenDocument> write_document(const fs::path& path, const json::Value& value, bool keep_backup) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("输出路径缺少父目录。");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建模板目录失败：" + os_error_text(ec));

    clear_fixed_name_leftovers(path);
    remove_leftover_siblings(path);

    WrittenDocument written{path, std::nullopt, {}};
    if (keep_backup) written.backup = unique_sibling_path(path, "bak");
    AtomicWriteStep failed_step = AtomicWriteStep::write;
    AtomicWriteOptions options{.backup = written.backup, .placed = &written.placed, .failed_step = &failed_step};
    // Written as it is made: a manifest's text is as large as the draft.
    const auto write = [&value](const PutPiece& put) -> Status {
        Status sent;
        json::write_in_pieces(value, json::WriteOptions{.pretty = true}, 64 << 10, [&](std::string_view piece) {
            if (sent) sent = put(piece);
        });
        if (sent) sent = put("\n");
        return sent;
    };
    if (auto status = write_file_atomic(path, write, options); !status) {
        if (written.backup) ::unlink(written.backup->c_str());
        return fail(step_message(failed_step, status.error()));
    }
    return written;
}

}  // namespace

Result<LocalVideoTemplate> resolve_local_video_template(std::string_view slug) {
    std::string trimmed = TRY(validate_folder_name(slug, "视频模板"));
    fs::path dir = app_data_dir() / data_root::kLocalVideoTemplates / trimmed;
    if (!is_dir_at(dir)) return fail("未找到本地 AI 剪辑模板：" + trimmed);
    return LocalVideoTemplate{std::move(trimmed), std::move(dir)};
}

Result<StoreLock> lock_local_video_template(std::string_view slug) {
    const LocalVideoTemplate local = TRY(resolve_local_video_template(slug));
    return StoreLock::acquire(local.dir);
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

namespace {

// UTF-8 checked a piece at a time as is_valid_utf8() checks the whole: a
// sequence cut between two pieces is held back and checked whole.
class Utf8Pieces {
public:
    void add(std::string_view piece) {
        if (!valid_) return;
        if (!held_.empty()) {
            // The cut sequence, completed with the bytes it lacks.
            const std::size_t wanted = std::min(sequence_length(held_.front()) - held_.size(), piece.size());
            held_.append(piece.substr(0, wanted));
            piece.remove_prefix(wanted);
            if (held_.size() < sequence_length(held_.front())) return;
            valid_ = is_valid_utf8(held_);
            held_.clear();
            if (!valid_) return;
        }
        std::size_t cut = piece.size();
        for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
            const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            if (sequence_length(static_cast<char>(c)) > back) cut = piece.size() - back;
            break;
        }
        valid_ = is_valid_utf8(piece.substr(0, cut));
        held_.assign(piece.substr(cut));
    }
    // After the last piece: a sequence still held was cut short.
    bool valid() const { return valid_ && held_.empty(); }

private:
    // The length a lead byte announces; 1 for any other byte.
    static std::size_t sequence_length(char lead) {
        const auto c = static_cast<unsigned char>(lead);
        return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }

    std::string held_;
    bool valid_ = true;
};

}  // namespace

Result<json::Document> read_template_json_document(const fs::path& path) {
    const std::string shown = display_path(path);
    json::DocumentBuilder builder;
    Utf8Pieces utf8;
    bool parsing = true;
    // The whole file is read, as read_template_json_file() reads it: a
    // fault of its UTF-8 is told before one of its syntax.
    const Status read = read_file_in_pieces(path, 64 << 10, [&](std::string_view piece) {
        utf8.add(piece);
        if (parsing) parsing = builder.add(piece);
    });
    if (!read) return fail("读取模板文件失败（" + shown + "）：" + read.error());
    if (!utf8.valid()) return fail("读取模板文件失败（" + shown + "）：stream did not contain valid UTF-8");
    auto document = std::move(builder).finish();
    if (!document) return fail("解析模板文件失败（" + shown + "）：" + document.error());
    return std::move(*document);
}

std::optional<json::Value> read_template_json_filtered(const fs::path& path, const json::Keep& keep,
                                                       json::bj::storage_ptr storage) {
    // The reader refuses bad UTF-8 as parse() does, so no check of its own.
    json::FilteredBuilder builder(keep, std::move(storage));
    bool parsing = true;
    const Status read = read_file_in_pieces(path, 64 << 10, [&](std::string_view piece) {
        if (parsing) parsing = builder.add(piece);
    });
    if (!read || !parsing) return std::nullopt;
    return std::move(builder).finish();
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
        // Only our own manifest is taken back; one another client wrote since stays.
        if (auto restored = restore_backup(manifest_written.target, *manifest_written.backup, manifest_written.placed);
            !restored) {
            std::cerr << "恢复模板清单失败（" << display_path(manifest_written.target) << "）：" << restored.error()
                      << "\n";
        }
        return analysis_written;
    }
    ::unlink(manifest_written.backup->c_str());
    return {};
}

}  // namespace tarvo::draft_template
