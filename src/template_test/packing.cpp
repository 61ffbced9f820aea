#include "template_test/packing.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "template_test/test_bench.h"

namespace tarvo::template_test {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_zip_entry_fault{0};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with_ci(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

std::string strip_quotes(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return std::string(text);
}

// The path without trailing separators, so its last component is its name.
fs::path without_trailing_separator(fs::path path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool is_reference_stop(char32_t c) {
    return is_unicode_whitespace(c) || c == U'"' || c == U'\'' || c == U'#' || c == U'?';
}

// Sorted entries of one folder; the first error ends the listing.
Result<std::vector<fs::directory_entry>> list_entries(const fs::path& folder, std::string_view list_text,
                                                      std::string_view entry_text) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(std::string(list_text) + os_error_text(ec));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(std::string(entry_text) + os_error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

bool skipped_in_copy(const fs::path& name_path, bool skip_resources) {
    const std::string name = name_path.string();
    if (!is_valid_utf8(name)) return false;
    if (name == "__pycache__" || ascii_iequals(name, ".git") || ascii_iequals(name, ".svn") || ends_with_ci(name, ".zip"))
        return true;
    return skip_resources && ascii_iequals(name, "resources");
}

// The folder as it lies on disk, so what a link leads to can be compared with it.
fs::path real_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    return ec ? folder : real;
}

Status copy_tree_into(const fs::path& source, const fs::path& target, const TreeCopyOptions& options,
                      const fs::path& root) {
    std::error_code ec;
    if (exists_no_follow(target)) {
        fs::remove_all(target, ec);
        if (ec) return fail(options.clean_text + os_error_text(ec));
    }
    fs::create_directories(target, ec);
    if (ec) return fail(options.create_text + os_error_text(ec));
    const auto entries = TRY(list_entries(source, "读取预设目录失败：", "读取预设文件失败："));
    for (const auto& entry : entries) {
        const fs::path name = entry.path().filename();
        if (skipped_in_copy(name, options.skip_resources)) continue;
        const auto own = entry.symlink_status(ec);
        if (ec) return fail("读取预设文件失败：" + os_error_text(ec));
        if (fs::is_directory(own)) {
            TRY(copy_tree_into(entry.path(), target / name, options, root));
            continue;
        }
        if (fs::is_symlink(own)) TRY(refuse_link_out_of(entry.path(), root));
        // Linked folders are left out; linked files are copied as files.
        if (!fs::is_regular_file(entry.path(), ec)) continue;
        fs::copy_file(entry.path(), target / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("复制预设文件失败：" + os_error_text(ec));
    }
    return {};
}

struct ArchiveCloser {
    archive* a;
    ~ArchiveCloser() {
        if (a != nullptr) archive_write_free(a);
    }
};

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("archive error");
}

Status add_file_entry(archive* a, const fs::path& file, const std::string& name, std::time_t started) {
    auto opened = open_regular_file(file, {.follow_last_link = true});
    if (!opened) return fail("读取打包文件失败：" + opened.error().text);
    const UniqueFd fd = std::move(opened->fd);
    const struct stat st = opened->st;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, started, 0);
    const int header = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (header < ARCHIVE_WARN) return fail("写入 zip 文件失败：" + archive_error(a));
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("压缩文件失败：" + last_os_error_text());
        }
        if (got == 0) break;
        if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(got)) < 0)
            return fail("压缩文件失败：" + archive_error(a));
    }
    if (archive_write_finish_entry(a) < ARCHIVE_WARN) return fail("压缩文件失败：" + archive_error(a));
    return {};
}

Status add_folder(archive* a, const fs::path& folder, const fs::path& base, const fs::path& root,
                  std::time_t started, std::uint64_t& entry_count) {
    const auto entries = TRY(list_entries(folder, "读取打包目录失败：", "读取打包文件失败："));
    for (const auto& entry : entries) {
        std::error_code ec;
        const auto own = entry.symlink_status(ec);
        if (ec) return fail("读取打包文件失败：" + os_error_text(ec));
        if (fs::is_directory(own)) {
            TRY(add_folder(a, entry.path(), base, root, started, entry_count));
            continue;
        }
        if (fs::is_symlink(own)) TRY(refuse_link_out_of(entry.path(), root));
        if (!fs::is_regular_file(entry.path(), ec)) continue;
        const fs::path relative = entry.path().lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..")
            return fail("生成 zip 内路径失败：" + display_path(entry.path()));
        std::string name = to_valid_utf8(relative.generic_string());
        std::replace(name.begin(), name.end(), '\\', '/');
        ++entry_count;
        if (const auto fault = g_zip_entry_fault.load(); fault != 0 && entry_count == fault)
            return fail("写入 zip 文件失败：" + os_error_text(EIO));
        TRY(add_file_entry(a, entry.path(), name, started));
    }
    return {};
}

}  // namespace

namespace detail {
void set_zip_entry_fault(std::uint64_t entry) { g_zip_entry_fault.store(entry); }
}  // namespace detail

std::vector<std::string> collect_resource_refs(const json::Value& draft, std::string_view marker) {
    std::vector<std::string> refs;
    std::vector<std::string> folded;
    std::vector<const json::Value*> stack{&draft};
    while (!stack.empty()) {
        const json::Value* value = stack.back();
        stack.pop_back();
        if (const auto* object = value->if_object()) {
            std::vector<std::pair<std::string_view, const json::Value*>> members;
            for (const auto& m : *object) members.emplace_back(m.key(), &m.value());
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(it->second);
            continue;
        }
        if (const auto* array = value->if_array()) {
            for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back(&*it);
            continue;
        }
        if (!value->is_string()) continue;
        std::string text(value->get_string());
        std::replace(text.begin(), text.end(), '\\', '/');
        std::size_t from = 0;
        while (true) {
            const auto at = text.find(marker, from);
            if (at == std::string::npos) break;
            std::size_t pos = at + marker.size();
            from = pos;
            const std::size_t start = pos;
            std::size_t end = pos;
            while (pos < text.size()) {
                const char32_t c = decode_utf8(text, pos);
                if (is_reference_stop(c)) break;
                end = pos;
            }
            std::string_view candidate = std::string_view(text).substr(start, end - start);
            while (!candidate.empty() && candidate.front() == '/') candidate.remove_prefix(1);
            if (candidate.empty()) continue;
            bool refused = false;
            std::size_t component = 0;
            std::size_t begin = 0;
            while (begin <= candidate.size()) {
                auto slash = candidate.find('/', begin);
                if (slash == std::string_view::npos) slash = candidate.size();
                const auto part = candidate.substr(begin, slash - begin);
                if (part == ".." || (component == 0 && part.find(':') != std::string_view::npos)) refused = true;
                ++component;
                begin = slash + 1;
            }
            if (refused) continue;
            std::string key = ascii_lower(candidate);
            if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
            folded.push_back(std::move(key));
            refs.emplace_back(candidate);
        }
    }
    return refs;
}

fs::path locate_preset_resource_root(const fs::path& raw_folder) {
    const fs::path folder = without_trailing_separator(raw_folder);
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) resolved = folder;
    for (fs::path p = resolved;; p = p.parent_path()) {
        if (ascii_iequals(p.filename().string(), "combination")) return p / "Resources";
        if (!p.has_parent_path() || p.parent_path() == p) break;
    }
    fs::path base = folder;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        const fs::path parent = folder.parent_path();
        if (parent.has_parent_path() && parent.parent_path() != parent) base = parent.parent_path();
    }
    return base / "Resources";
}

Status refuse_link_out_of(const fs::path& path, const fs::path& real_root) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    // A dangling link leads nowhere; the caller leaves it out as no file.
    if (ec) return {};
    if (!path_within(target, real_root)) return fail(kLinkOutOfFolderText + display_path(path));
    return {};
}

Status copy_template_tree(const fs::path& source, const fs::path& target, const TreeCopyOptions& options) {
    return copy_tree_into(source, target, options, real_folder(source));
}

Result<CopiedResources> copy_referenced_resources(const fs::path& resource_root, const fs::path& staging,
                                                  const std::vector<std::string>& refs) {
    CopiedResources out;
    const fs::path real_root = real_folder(resource_root);
    for (const auto& ref : refs) {
        const fs::path source = resource_root / ref;
        TRY(refuse_link_out_of(source, real_root));
        if (!is_regular_file_at(source)) {
            out.missing.push_back(ref);
            continue;
        }
        const fs::path target = staging / "Resources" / ref;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("创建资源目录失败：" + os_error_text(ec));
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("复制模板资源失败：" + os_error_text(ec));
        ++out.copied;
    }
    return out;
}

RunFolderGuard::~RunFolderGuard() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void remove_dead_leftovers_in(const fs::path& folder) {
    // ".<name>.<tag>-<pid>-<counter>-<random>": the name the sibling is of is
    // what stands between the first and the last dot.
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string leftover = entry.path().filename().string();
        const auto dot = leftover.rfind('.');
        if (leftover.size() < 3 || leftover[0] != '.' || dot == 0 || dot < 2) continue;
        std::string name = leftover.substr(1, dot - 1);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    // Only names of dead processes go; everything else stays as it is.
    for (const auto& name : names) remove_leftover_siblings(folder / name);
}

Status write_folder_zip(const fs::path& raw_folder, const fs::path& zip_path) {
    const fs::path folder = without_trailing_separator(raw_folder);
    std::error_code ec;
    // What a killed pack of the same target left beside it.
    remove_leftover_siblings(zip_path);
    if (zip_path.has_parent_path()) {
        fs::create_directories(zip_path.parent_path(), ec);
        if (ec) return fail("创建 zip 输出目录失败：" + os_error_text(ec));
    }
    // Only a file can be replaced; the old ZIP stays until the new one is whole.
    const auto existing = fs::symlink_status(zip_path, ec);
    if (fs::is_directory(existing)) return fail("覆盖旧 zip 失败：" + os_error_text(EISDIR));
    const fs::path temp = unique_sibling_path(zip_path, "zip");
    auto fd = create_file_exclusive(temp, 0644);
    if (!fd) return fail("创建 zip 失败：" + fd.error());
    auto written = [&]() -> Status {
        ArchiveCloser closer{archive_write_new()};
        archive* a = closer.a;
        if (a == nullptr || archive_write_set_format_zip(a) != ARCHIVE_OK ||
            archive_write_set_options(a, "zip:compression=deflate,zip:hdrcharset=UTF-8") < ARCHIVE_WARN ||
            archive_write_open_fd(a, fd->get()) != ARCHIVE_OK)
            return fail("创建 zip 失败：" + (a != nullptr ? archive_error(a) : std::string("out of memory")));
        const std::time_t started = static_cast<std::time_t>(unix_time_now().seconds);
        std::uint64_t entry_count = 0;
        TRY(add_folder(a, folder, folder.parent_path(), real_folder(folder), started, entry_count));
        if (archive_write_close(a) != ARCHIVE_OK) return fail("写入 zip 失败：" + archive_error(a));
        if (::fsync(fd->get()) != 0) return fail("写入 zip 失败：" + last_os_error_text());
        return {};
    }();
    if (fd->close() != 0 && written) written = fail("写入 zip 失败：" + last_os_error_text());
    if (written) {
        fs::rename(temp, zip_path, ec);
        if (ec) written = fail("写入 zip 失败：" + os_error_text(ec));
    }
    if (!written) fs::remove(temp, ec);
    return written;
}

Result<json::Object> pack_template_folder(const TemplatePackInput& input) {
    const fs::path input_path = strip_quotes(strip_quotes(trim_unicode(input.preset_dir), '"'), '\'');
    const auto has_draft = [](const fs::path& dir) {
        return is_regular_file_at(dir / "preset_draft" / "draft_content.json");
    };
    std::error_code ec;
    fs::path folder = input_path;
    if (!(fs::is_directory(input_path, ec) && has_draft(input_path)) && fs::is_regular_file(input_path, ec) &&
        input_path.filename() == "draft_content.json") {
        const fs::path grand = input_path.parent_path().parent_path();
        if (input_path.parent_path().has_parent_path() && has_draft(grand)) folder = grand;
    }
    folder = without_trailing_separator(folder);
    if (!fs::is_directory(folder, ec)) return fail("请选择有效的模板文件夹。");
    if (!has_draft(folder)) return fail("模板文件夹中缺少 preset_draft/draft_content.json。");

    const auto text = read_file(folder / "preset_draft" / "draft_content.json");
    if (!text) return fail("读取 draft_content.json 失败：" + text.error());
    if (!is_valid_utf8(*text)) return fail("读取 draft_content.json 失败：stream did not contain valid UTF-8");
    const auto draft = json::parse(*text);
    if (!draft) return fail("解析 draft_content.json 失败：" + draft.error());

    auto refs = collect_resource_refs(*draft, "/Resources/");
    std::stable_sort(refs.begin(), refs.end(),
                     [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
    const fs::path resource_root = locate_preset_resource_root(folder);

    std::string name = folder.filename().string();
    if (!is_valid_utf8(name)) name = "template";
    fs::path zip_path = folder;
    zip_path.replace_extension("zip");
    // The name itself goes into the archive; only its refusal matters here.
    [[maybe_unused]] const std::string valid = TRY(validate_folder_name(name, "template"));
    // Named with this process, so the clean-up at start-up knows a killed
    // run's folder from a running one's. The short fixed stem keeps the name
    // whole whatever the template's name, so that clean-up can read it back.
    const fs::path work = unique_sibling_path(template_tests_dir() / "pack-temp" / "pack", "work");
    const RunFolderGuard work_guard(work);
    const fs::path staging = work / name;

    TRY(copy_template_tree(folder, staging));
    CopiedResources copied;
    if (!refs.empty()) copied = TRY(copy_referenced_resources(resource_root, staging, refs));
    TRY(write_folder_zip(staging, zip_path));

    const bool ok = copied.missing.empty();
    json::Object reply;
    reply["ok"] = ok;
    reply["message"] = ok ? "模板 zip 已生成。" : "模板 zip 已生成，但有资源缺失，请检查报告。";
    reply["preset_dir"] = display_path(folder);
    reply["zip_path"] = display_path(zip_path);
    reply["resource_root"] = display_path(resource_root);
    reply["resource_ref_count"] = static_cast<std::uint64_t>(refs.size());
    reply["copied_resource_count"] = copied.copied;
    json::Array missing;
    for (const auto& m : copied.missing) missing.emplace_back(m);
    reply["missing_resources"] = std::move(missing);
    return reply;
}

}  // namespace tarvo::template_test
