#include "bgm_packaging/default_resources.h"

#include <cstdio>

#include "bgm_packaging/bgm_library.h"
#include "bgm_packaging/packaging_library.h"

namespace tarvo::bgm_packaging {

void init_default_resources_at_startup(const std::filesystem::path& resource_dir) {
    // No one reads these replies: a set-aside index's notice waits for the
    // page's first listing.
    if (auto music = list_user_bgm_library(resource_dir, false); !music) {
        std::fprintf(stderr, "初始化默认 BGM 资源失败：%s\n", music.error().c_str());
    }
    if (auto packaging = list_packaging_resource_library(resource_dir, false); !packaging) {
        std::fprintf(stderr, "初始化默认音效花字资源失败：%s\n", packaging.error().c_str());
    }
}

}  // namespace tarvo::bgm_packaging
