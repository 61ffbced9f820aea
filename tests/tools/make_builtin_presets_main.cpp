// Writes the shipped preset collection (our own small presets and their
// builtin-index.json) into the folder named by the first argument.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/preset_fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <builtin-presets folder>\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::remove_all(argv[1]);
        tarvo::testing::write_builtin_collection(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_builtin_presets: %s\n", e.what());
        return 1;
    }
    return 0;
}
