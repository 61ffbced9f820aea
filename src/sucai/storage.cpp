#include "sucai/storage.h"

#include "app/fs.h"
#include "app/paths.h"

namespace tarvo::sucai {

std::filesystem::path sucai_root_dir() { return app_data_dir() / "sucai"; }

std::filesystem::path sucai_db_file_path() { return sucai_root_dir() / "tarvo-sucai.db"; }

std::filesystem::path resolve_sucai_library_base_dir() {
    const auto storage = sucai_root_dir() / "storage.json";
    if (const auto doc = read_json_file(storage)) {
        const std::string configured = json_string_field(*doc, "library_base_dir");
        if (!configured.empty()) return std::filesystem::path(configured);
    }
    return sucai_root_dir() / "libraries";
}

Status allow_sucai_asset_dir(ipc::App& app, const std::filesystem::path& dir) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    const auto& granted = ec ? dir : canonical;
    if (auto r = app.allow_asset_dir(granted); !r) {
        return fail("允许素材库预览目录失败：" + display_path(granted) + "，" + r.error());
    }
    return {};
}

}  // namespace tarvo::sucai
