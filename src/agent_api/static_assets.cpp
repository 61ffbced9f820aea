/*
 * Turns a request path under one of two cover-template prefixes into an answer with a file's
 * bytes, or into a fixed JSON error. The prefix and the rest of the path choose a relative name
 * below the assets folder; one shared step then checks that name, reads the file and labels it by
 * its extension. Nothing is kept between requests, so a changed file shows at the next one.
 */
#include "agent_api/static_assets.h"

#include <algorithm>
#include <string>

#include "app/fs.h"
#include "app/text.h"

namespace tarvo::agent_api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPath = R"({"ok":false,"error":"invalid_asset_path"})";
constexpr std::string_view kNotFound = R"({"ok":false,"error":"asset_not_found"})";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

LocalApiResponse fixed(std::uint16_t status, std::string_view body) {
    return BytesAnswer{std::string(body), std::string(kJsonType), status};
}

// Applied before serve_kit_file looks at the name, so both spellings of a path meet the same
// checks: a\b.png becomes a/b.png.
std::string forward_slashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The steps every kit folder shares once the request names a relative file.
LocalApiResponse serve_kit_file(const fs::path& folder, const std::string& rel) {
    // ".." anywhere, not only as a component; a leading "/" or a drive's ":".
    if (rel.find("..") != std::string::npos || rel.starts_with("/") || rel.find(':') != std::string::npos) {
        return fixed(400, kInvalidPath);
    }
    // The checks above must come first: operator/ drops the folder when its right side is an
    // absolute path.
    const fs::path file = folder / rel;
    if (!is_regular_file_at(file)) return fixed(404, kNotFound);
    auto bytes = read_file(file);
    return BytesAnswer{bytes ? std::move(*bytes) : std::string(), std::string(asset_content_type(file)), 200};
}

// decode_utf8 moves pos past the character it reads, which is what advances the loop. Empty text
// counts as white space, so the bare gallery prefix opens the gallery page.
bool is_all_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_unicode_whitespace(decode_utf8(text, pos))) return false;
    }
    return true;
}

}  // namespace

std::string_view asset_content_type(const fs::path& file) {
    // extension() keeps the dot: "a.PNG" gives ".PNG", then "PNG", then "png". A name without an
    // extension, or a dot file such as ".html", gives an empty one and ends as octet-stream.
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!is_valid_utf8(ext)) ext.clear();
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js") return "application/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return kJsonType;
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

fs::path cover_skill_assets_dir(const fs::path& agent_kit) {
    return agent_kit / "skills" / "tarvo-cover-skill" / "assets";
}

std::optional<LocalApiResponse> serve_cover_template_asset(const fs::path& assets, std::string_view path) {
    constexpr std::string_view kGallery = "/tarvo/cover-templates/";
    constexpr std::string_view kCustom = "/tarvo/custom-cover-templates/";
    std::string rel;
    if (path.starts_with(kGallery)) {
        const std::string_view rest = path.substr(kGallery.size());
        if (is_all_white_space(rest) || rest == "all-covers.html") {
            rel = "theme-previews/all-covers.html";
        } else if (rest.starts_with("assets/cover-templates/") && rest.size() > 23) {
            // The prefix is 23 bytes, and the size test asks for at least one more:
            // "assets/cover-templates/a.png" gives "cover-templates/a.png", the same file as a
            // plain "a.png".
            rel = "cover-templates/" + forward_slashes(rest.substr(23));
        } else if (rest.starts_with("assets/custom-cover-templates/") && rest.size() > 30) {
            rel = "custom-cover-templates/" + forward_slashes(rest.substr(30));
        } else {
            rel = "cover-templates/" + forward_slashes(rest);
        }
    } else if (path.starts_with(kCustom)) {
        rel = "custom-cover-templates/" + forward_slashes(path.substr(kCustom.size()));
    } else {
        return std::nullopt;
    }
    return serve_kit_file(assets, rel);
}

}  // namespace tarvo::agent_api
