// Installs one online preset package into the preset cache (download,
// digest check, unpack beside the cache, flatten, swap in), for timing from
// online_presets_bench.sh. The data root comes from LOCALAPPDATA.
#include <cstdio>
#include <string>

#include "presets_collection/online_install.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PREFIX URL SHA256\n", argv[0]);
        return 2;
    }
    tarvo::presets::OnlinePresetSource source;
    source.prefix = argv[1];
    tarvo::presets::OnlinePresetRequest request;
    request.download_url = argv[2];
    request.sha256 = std::string(argv[3]);
    request.sync_to_jianying = false;
    const auto result = tarvo::presets::download_and_install_online_preset(nullptr, request, source);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%s\n", result->cache_path.value_or("").c_str());
    return 0;
}
