// Indexes an organised library folder (material-cache.json in the folder,
// each video probed with ffprobe) and prints how many materials it listed.
// Usage: sucai_index_driver <folder>

#include <cstdio>
#include <string>

#include "sucai/folder_index.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    auto result = tarvo::sucai::index_sucai_classified_directory(argv[1]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%llu\n",
                static_cast<unsigned long long>(result->at("scan").at("inserted_or_changed").to_number<std::uint64_t>()));
    return 0;
}
