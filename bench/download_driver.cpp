// Downloads one address with download_resource_resumable, for timing from
// download_bench.sh.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/download.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL SHA256 CACHE_DIR\n", argv[0]);
        return 2;
    }
    // The clock covers only the download call: it stops before the result is looked at, so
    // printing is never timed.
    const auto started = std::chrono::steady_clock::now();
    const auto result = tarvo::runtime::download_resource_resumable(argv[1], "bench", std::string(argv[2]), argv[3],
                                                                    nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    // Path and seconds go to stdout, errors to stderr; 2 means wrong usage, 1 a failed download.
    std::printf("%s %.3f\n", result->path.c_str(), took.count());
    return 0;
}
