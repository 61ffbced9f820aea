#include "layout_cover/cover_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "app/fs.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_extract.h"
#include "app/zip_reader.h"
#include "app/json_members.h"
#include "draft/side_files.h"
#include "layout_cover/cover_analysis.h"
#include "layout_cover/cover_records.h"

namespace tarvo::layout_cover {

namespace fs = std::filesystem;

namespace {

bool holds_template(const fs::path& folder) {
    return is_regular_file_at(folder / "preset_draft" / "draft_content.json");
}

// Writes the current entry's bytes, never more than its directory record
// declares: the size limit was counted on those numbers.
Status copy_entry_bounded(ZipEntryReader& reader, int out, std::uint64_t declared) {
    auto copied = copy_zip_entry_data(reader, out, declared);
    if (copied) return {};
    const ZipCopyFailure& failure = copied.error();
    if (failure.fault == ZipCopyFault::wrong_size) return fail(std::string("解压封面文件失败：") + kZipEntrySizeDiffers);
    return fail("解压封面文件失败：" + failure.text);
}

Status create_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail("创建封面目录失败：" + os_error_text(ec));
    return {};
}

Status unpack_entries(int fd, const fs::path& staging) {
    const auto entries = read_zip_directory(fd);
    if (!entries) return fail("封面 ZIP 无效：" + entries.error());
    if (entries->size() > kCoverZipMaxEntries) return fail("封面模板文件过多，请检查 ZIP 内容。");
    if (entries->empty()) return {};

    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("读取封面 ZIP 失败：" + last_os_error_text());
    // A few megabytes of archive must not claim the gigabyte of room either;
    // the room itself is the first thing an archive is told it exceeds.
    if (const bool within_room = [&] {
            std::uint64_t declared = 0;
            for (const ZipDirectoryEntry& entry : *entries) {
                if (entry.uncompressed_size > kCoverZipMaxUnpackedBytes - declared) return false;
                declared += entry.uncompressed_size;
            }
            return true;
        }();
        within_room) {
        TRY(check_zip_proportions(*entries, static_cast<std::uint64_t>(st.st_size)));
    }
    ZipEntryReader reader(fd, static_cast<std::uint64_t>(st.st_size));
    if (auto opened = reader.open(); !opened) return fail("封面 ZIP 无效：" + opened.error());

    std::uint64_t declared_total = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ZipDirectoryEntry& entry = (*entries)[i];
        if (auto header = reader.next(*entries, i); !header) return fail("读取封面 ZIP 条目失败：" + header.error());

        const std::uint64_t size = entry.uncompressed_size;
        declared_total = size > std::numeric_limits<std::uint64_t>::max() - declared_total
                             ? std::numeric_limits<std::uint64_t>::max()
                             : declared_total + size;
        if (declared_total > kCoverZipMaxUnpackedBytes) return fail("封面模板解压后超过 1GB，请检查 ZIP 内容。");
        if (entry.is_symlink()) return fail("封面 ZIP 不能包含符号链接。");
        const auto mode = entry.unix_mode();
        const std::uint32_t type = mode ? (*mode & 0170000) : 0;
        // FIFOs, devices and sockets have no place in a template either.
        if (type != 0 && type != 0040000 && type != 0100000) return fail("封面 ZIP 不能包含特殊文件。");

        const auto relative = zip_enclosed_name(entry.name);
        if (!relative) return fail("封面 ZIP 包含不安全路径。");
        const fs::path path = staging / *relative;
        const bool folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
        if (folder) {
            TRY(create_folder(path));
            continue;
        }
        TRY(create_folder(path.parent_path()));
        // Nothing in the staging folder is a link; O_NOFOLLOW keeps it so.
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) return fail("创建封面文件失败：" + last_os_error_text());
        TRY(copy_entry_bounded(reader, out.get(), size));
        if (out.close() != 0) return fail("解压封面文件失败：" + last_os_error_text());
    }
    return {};
}

// The walk saw a regular file; whatever stands there by now is opened
// without blocking and checked again on its descriptor.
Status copy_file_contents(const fs::path& from, const fs::path& to) {
    if (auto copied = copy_outside_file(from, to); !copied) return fail("复制封面模板失败：" + copied.error());
    return {};
}

std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

constexpr const char* kPreviewExtensions[] = {"jpeg", "jpg", "png", "webp"};

// The image named after `name` in `folder`, as the library looks for one.
std::optional<fs::path> named_preview(const fs::path& folder, const std::string& name) {
    for (const char* ext : kPreviewExtensions) {
        const fs::path candidate = folder / (name + "." + ext);
        if (is_regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// The library finds a template's preview by the template's own id. When the
// id is not the name the source used for its preview (spaces and dots become
// "_", a second copy gets "_2"), the preview is stored under the id as well;
// otherwise the first image of the folder would stand in for it.
Status keep_preview_under_id(const fs::path& source, const std::string& given_name, const fs::path& staging,
                             const std::string& id) {
    if (named_preview(staging, id)) return {};
    std::optional<fs::path> preview;
    const std::string last = source.filename().string();
    if (!last.empty() && is_valid_utf8(last)) preview = named_preview(source, last);
    if (!preview && !given_name.empty()) preview = named_preview(source, given_name);
    if (!preview) return {};
    return copy_file_contents(*preview, staging / (id + preview->extension().string()));
}

namespace detail {
void set_cover_step_hook(std::function<void(std::string_view step)> hook) { step_hook() = std::move(hook); }
void run_cover_step_hook(std::string_view step) {
    if (step_hook()) step_hook()(step);
}
}  // namespace detail

Result<fs::path> import_cover_template_zip(const fs::path& zip, const fs::path& staging) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail("创建封面解压目录失败：" + os_error_text(ec));
    auto opened = open_regular_file(zip);
    if (!opened) return fail("读取封面 ZIP 失败：" + opened.error().text);
    TRY(unpack_entries(opened->fd.get(), staging));
    return find_cover_template_root(staging);
}

Result<fs::path> find_cover_template_root(const fs::path& staging) {
    if (holds_template(staging)) return staging;
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec) return fail("读取解压封面失败：" + os_error_text(ec));
    std::vector<fs::path> found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (holds_template(it->path())) found.push_back(it->path());
    }
    if (found.size() != 1) return fail("封面 ZIP 必须只包含一套带 preset_draft/draft_content.json 的模板。");
    return found.front();
}

Result<std::string> sanitize_cover_template_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = decode_utf8(name, pos);
        if (c == U'-' || is_unicode_alphanumeric(c)) {
            append_utf8(out, c);
        } else {
            out.push_back('_');
        }
    }
    if (out.empty()) return fail("封面模板名称无效。");
    return out;
}

Status copy_cover_template_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail("创建封面模板目录失败：" + os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return fail("读取封面模板目录失败：" + os_error_text(ec));
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("读取封面模板文件失败：" + os_error_text(ec));
        entries.push_back(*it);
    }
    if (ec) return fail("读取封面模板文件失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        const auto status = entry.symlink_status(ec);
        if (ec) return fail("读取封面模板文件失败：" + os_error_text(ec));
        const fs::path to = destination / entry.path().filename();
        if (fs::is_symlink(status)) return fail("封面模板不能包含符号链接。");
        if (fs::is_directory(status)) {
            TRY(copy_cover_template_tree(entry.path(), to));
        } else if (fs::is_regular_file(status)) {
            TRY(copy_file_contents(entry.path(), to));
        } else {
            // Reading a FIFO would wait for a writer; devices and sockets are no template files.
            return fail("复制封面模板失败：" + std::string(kNotRegularFileText) + entry.path().string());
        }
    }
    return {};
}

Result<std::string> finish_cover_template_install(const fs::path& staging, const fs::path& source,
                                                  const fs::path& target, std::set<std::string>& warnings,
                                                  const std::string& id) {
    const fs::path draft_file = staging / "preset_draft" / "draft_content.json";
    if (is_regular_file_at(draft_file)) {
        json::Value draft = TRY(read_cover_json_file(draft_file));
        TRY(resolve_cover_resources(draft, source, staging, target, warnings));
        TRY(write_cover_json_file(draft_file, draft));
    }
    // The second draft file is a side file of the draft folder like the rest:
    // made to stand on its own when it reads, else passed over by the one rule.
    const fs::path second = staging / "preset_draft" / "template-2.tmp";
    if (is_regular_file_at(second)) {
        auto side = draft::read_side_json_file(second);
        if (side.warning) warnings.insert(std::move(*side.warning));
        if (side.document) {
            TRY(resolve_cover_resources(*side.document, source, staging, target, warnings));
            TRY(write_cover_json_file(second, *side.document));
        }
    }
    json::Array list;
    for (const auto& warning : warnings) list.emplace_back(warning);
    json::Object record;
    record["warnings"] = std::move(list);
    TRY(write_cover_json_file(staging / "cover-import.json", record));
    detail::run_cover_step_hook("install");
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) return fail("保存封面模板失败：" + os_error_text(ec));
    return id;
}

Result<std::string> install_cover_template_dir(const fs::path& source, const fs::path& library,
                                               const std::optional<std::string>& name) {
    std::error_code ec;
    const fs::path resolved_source = fs::canonical(source, ec);
    if (ec) return fail("读取封面模板目录失败：" + os_error_text(ec));
    const fs::path resolved_library = fs::canonical(library, ec);
    if (ec) return fail("解析封面模板库失败：" + os_error_text(ec));
    // The library inside the source would be copied into itself.
    if (path_within(resolved_library, resolved_source)) return fail("封面模板源目录不能包含目标模板库。");

    TRY(analyze_cover_template(resolved_source, "import"));

    std::string base;
    if (name) {
        base = *name;
    } else {
        const std::string last = resolved_source.filename().string();
        base = !last.empty() && is_valid_utf8(last) ? last : "cover";
        // The preset's own name (JianyingPro keeps it in <folder>.json), as the
        // lists that offered it show it, over its folder's.
        const auto manifest = read_json_file(resolved_source / (last + ".json"));
        const json::Value* own = manifest ? json::member(*manifest, "name") : nullptr;
        if (own != nullptr && own->is_string()) {
            const std::string trimmed = trim_unicode_copy(std::string(own->get_string()));
            if (!trimmed.empty() && is_valid_utf8(trimmed) && sanitize_cover_template_name(trimmed)) base = trimmed;
        }
    }
    const std::string sanitized = TRY(sanitize_cover_template_name(base));
    std::string id = sanitized;
    for (std::uint64_t n = 2; exists_no_follow(library / id); ++n) id = sanitized + "_" + std::to_string(n);

    const fs::path target = library / id;
    const fs::path staging = library / (".import-" + id);
    if (exists_no_follow(staging)) {
        fs::remove_all(staging, ec);
        if (ec) return fail("清理封面暂存目录失败：" + os_error_text(ec));
    }
    TRY(copy_cover_template_tree(resolved_source, staging));
    TRY(keep_preview_under_id(resolved_source, base, staging, id));
    std::set<std::string> warnings;
    auto finished = finish_cover_template_install(staging, resolved_source, target, warnings, id);
    if (!finished) {
        if (exists_no_follow(staging)) fs::remove_all(staging, ec);
        return fail(finished.error());
    }
    return id;
}

}  // namespace tarvo::layout_cover
