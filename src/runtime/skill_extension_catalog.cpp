#include "runtime/skill_extension_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "app/fs.h"
#include "app/paths.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMetadataBytes = 16 * 1024 * 1024;

constexpr std::string_view kTrustedCatalogText = R"({
  "schema_version": 1,
  "extensions": [
    {
      "id": "tarvo-map-motion-skill",
      "skill_name": "tarvo-map-motion-skill",
      "title": "旅游地图动画",
      "description": "为旅游视频制作地点、路线、区域和行程地图素材。",
      "distribution": "external"
    },
    {
      "id": "tarvo-template-designer-skill",
      "skill_name": "tarvo-template-designer-skill",
      "title": "爆款模板复刻",
      "description": "从截图或视频提取可编辑剪映版式，或复刻卡点视频。",
      "distribution": "external"
    }
  ]
})";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_number_one(const json::Value* value) {
    if (value == nullptr) return false;
    if (value->is_int64()) return value->get_int64() == 1;
    if (value->is_uint64()) return value->get_uint64() == 1;
    if (value->is_double()) return value->get_double() == 1.0;
    return false;
}

struct JsonWriteFault {
    std::mutex mutex;
    std::optional<fs::path> target;
    std::string message;
};

JsonWriteFault& json_write_fault() {
    static JsonWriteFault fault;
    return fault;
}

std::optional<std::string> injected_write_failure(const fs::path& path) {
    auto& fault = json_write_fault();
    std::lock_guard lock(fault.mutex);
    if (fault.target && *fault.target == path) return fault.message;
    return std::nullopt;
}

}  // namespace

std::string extension_failure(std::string_view reason) {
    std::string out(kExtensionFailurePrefix);
    out.append(reason);
    return out;
}

bool is_valid_extension_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path extensions_dir(const fs::path& data_root) { return data_root / "extensions"; }
fs::path skills_dir(const fs::path& data_root) { return extensions_dir(data_root) / "skills"; }
fs::path local_catalog_path(const fs::path& data_root) { return extensions_dir(data_root) / "catalog.json"; }

std::string extension_path_text(const fs::path& path) {
    fs::path joined;
    for (const auto& part : path) {
        if (part.empty()) continue;
        joined /= part;
    }
    return display_path(joined);
}

Result<fs::path> extension_paths(const fs::path& data_root, bool create) {
    if (!data_root.is_absolute()) return fail("应用数据路径必须是绝对路径。");
    const fs::path skills = skills_dir(data_root);
    TRY(ensure_no_link_components(skills, data_root));
    TRY(ensure_no_link_components(local_catalog_path(data_root), data_root));
    if (create) {
        std::error_code ec;
        fs::create_directories(skills, ec);
        if (ec) return fail(extension_failure(os_error_text(ec)));
        // A link may have appeared in place of a folder just created.
        TRY(ensure_no_link_components(skills, data_root));
    }
    return skills;
}

Result<std::vector<json::Object>> parse_trusted_extension_catalog(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(extension_failure(json::parse_error_text(parsed.error())));
    const auto* root = parsed->if_object();
    if (root == nullptr || !is_number_one(root->if_contains("schema_version"))) return fail("扩展目录版本无效。");
    const auto* list = root->if_contains("extensions");
    if (list == nullptr || !list->is_array()) return fail("扩展目录格式无效。");

    std::vector<json::Object> entries;
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const auto& item : list->get_array()) {
        const auto* entry = item.if_object();
        if (entry == nullptr) return fail("扩展目录包含无效或重复条目。");
        const auto id = TRY(extension_string_field(*entry, "id"));
        const auto name = TRY(extension_string_field(*entry, "skill_name"));
        const auto* distribution = entry->if_contains("distribution");
        const bool external = distribution != nullptr && distribution->is_string() &&
                              distribution->get_string() == "external";
        if (!is_valid_extension_identifier(id) || !is_valid_extension_identifier(name) ||
            !ids.insert(ascii_lower(id)).second || !names.insert(ascii_lower(name)).second || !external) {
            return fail("扩展目录包含无效或重复条目。");
        }
        TRY(extension_string_field(*entry, "title"));
        TRY(extension_string_field(*entry, "description"));
        entries.push_back(*entry);
    }
    return entries;
}

Result<std::vector<json::Object>> load_trusted_extension_catalog() {
    return parse_trusted_extension_catalog(kTrustedCatalogText);
}

namespace {

// The path's components after lexical normalization, without a trailing empty one.
std::vector<fs::path> normal_components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

}  // namespace

Status ensure_no_link_components(const fs::path& path, const fs::path& root) {
    // How many of the path's ancestors still lie at or below the root. A path
    // elsewhere, or one that climbs with "..", has every ancestor examined.
    const auto path_parts = normal_components(path);
    const auto root_parts = normal_components(root);
    const bool climbs = std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
    std::optional<std::size_t> steps;
    fs::path current = path;
    if (!climbs && !root_parts.empty() && root_parts.size() <= path_parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
        steps = path_parts.size() - root_parts.size();
        current.clear();
        for (const auto& part : path_parts) current /= part;
    }
    for (std::size_t step = 0; !current.empty(); ++step) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(extension_failure(last_os_error_text()));
        } else if (S_ISLNK(st.st_mode)) {
            return fail("扩展路径不能包含符号链接或联接：" + display_path(path));
        }
        if (steps && step >= *steps) break;
        fs::path parent = current.parent_path();
        if (parent == current) break;
        current = std::move(parent);
    }
    return {};
}

Status ensure_no_link_components(const fs::path& path) { return ensure_no_link_components(path, app_data_dir()); }

Status ensure_path_inside(const fs::path& path, const fs::path& root) {
    TRY(ensure_no_link_components(path));
    std::error_code ec;
    const fs::path real_path = fs::canonical(path, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    auto p = real_path.begin();
    for (auto r = real_root.begin(); r != real_root.end(); ++r, ++p) {
        if (p == real_path.end() || *p != *r) return fail("扩展路径超出允许目录。");
    }
    if (p == real_path.end()) return fail("扩展路径超出允许目录。");
    return {};
}

Result<json::Value> read_extension_json(const fs::path& path) {
    TRY(ensure_no_link_components(path));
    auto opened = open_regular_file(path);
    if (!opened) {
        const bool special = opened.error().kind == OpenRefusalKind::not_regular;
        return fail(extension_failure(special ? os_error_text(EINVAL) : opened.error().text));
    }
    const int fd = opened->fd.release();
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto error = last_os_error_text();
            ::close(fd);
            return fail(extension_failure(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxMetadataBytes) {
            ::close(fd);
            return fail("扩展元数据过大。");
        }
    }
    ::close(fd);
    auto parsed = json::parse(text);
    if (!parsed) return fail(extension_failure(json::parse_error_text(parsed.error())));
    return std::move(*parsed);
}

std::string serialize_extension_json(const json::Value& value) {
    std::string out;
    out.reserve(128);
    json::write_to(out, value, json::WriteOptions{.pretty = true});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Status write_extension_json(const fs::path& path, const json::Value& value, mode_t mode) {
    TRY(ensure_no_link_components(path));
    if (!path.has_parent_path() || !path.has_filename()) return fail("元数据路径没有父目录。");
    const std::string bytes = serialize_extension_json(value);
    if (auto injected = injected_write_failure(path)) return fail(*injected);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    // Checked again right before the rename: the parent may have changed.
    TRY(ensure_no_link_components(path));
    auto written = write_file_atomic(path, bytes, AtomicWriteOptions{.mode = mode});
    if (!written) return fail(extension_failure(written.error()));
    return {};
}

Result<json::Object> load_local_extension_catalog(const fs::path& data_root) {
    const fs::path path = local_catalog_path(data_root);
    TRY(ensure_no_link_components(path));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(extension_failure(last_os_error_text()));
        return json::Object{{"schema_version", 1}, {"extensions", json::Object{}}};
    }
    auto value = TRY(read_extension_json(path));
    auto* object = value.if_object();
    if (object == nullptr || !is_number_one(object->if_contains("schema_version"))) {
        return fail("本地扩展记录损坏。");
    }
    const auto* extensions = object->if_contains("extensions");
    if (extensions == nullptr || !extensions->is_object()) return fail("本地扩展记录损坏。");
    return std::move(*object);
}

Result<std::string> extension_string_field(const json::Object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string().empty()) {
        return fail("扩展字段 " + std::string(key) + " 无效。");
    }
    return std::string(value->get_string());
}

namespace detail {

void set_json_write_fault(fs::path target, std::string message) {
    auto& fault = json_write_fault();
    std::lock_guard lock(fault.mutex);
    fault.target = std::move(target);
    fault.message = std::move(message);
}

void clear_json_write_fault() {
    auto& fault = json_write_fault();
    std::lock_guard lock(fault.mutex);
    fault.target.reset();
}

}  // namespace detail

}  // namespace tarvo::runtime
