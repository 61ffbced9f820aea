// Unpacks one archive with extract_zip_file, for timing from zip_bench.sh.
#include <cstdio>

#include "app/zip_extract.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE TARGET\n", argv[0]);
        return 2;
    }
    const auto result = tarvo::extract_zip_file(argv[1], argv[2]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
