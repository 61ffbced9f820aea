#pragma once
// The light share package of a preset (its draft pointing at small JPEGs of
// the images and videos it uses) and its upload to the maker's web service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::template_test {

std::string create_resources_dir_error(std::string_view cause);

bool is_video_extension(const std::filesystem::path& path);

struct ShareRewrite {
    std::string reference;
    std::string light_name;
};

// "presets/share_uploads" of the data root.
std::filesystem::path share_uploads_dir();

// A ZIP file as it is; a preset folder becomes share_<micros>.zip there.
Result<std::filesystem::path> build_share_package(const std::filesystem::path& path);

Result<std::string> make_light_image(const std::optional<std::filesystem::path>& ffmpeg,
                                     const std::filesystem::path& source, std::string_view reference,
                                     const std::filesystem::path& light_dir);
Status rewrite_share_references(const std::filesystem::path& staging, const std::vector<ShareRewrite>& rewrites);
bool rewrite_json_references(json::Value& value, const std::vector<ShareRewrite>& rewrites);

struct ShareUploadRequest {
    std::string path;
    std::string api_base_url;
    std::string auth_token;
    std::optional<std::string> note;
    std::optional<bool> is_original;
};

// The origin the token may go to: the build's maker service, or
// TARVO_WEB_SERVICE_ORIGIN when set.
std::string allowed_share_origin();

// The service's JSON answer. The token is sent to `allowed_origin` only.
Result<json::Value> upload_share_source(const ShareUploadRequest& request, std::string_view allowed_origin);

}  // namespace tarvo::template_test
