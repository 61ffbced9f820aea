// Imports one preset ZIP as a local video template in the data root that
// LOCALAPPDATA names, for timing from template_import_bench.sh.
#include <cstdio>

#include "template_import/template_import.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PRESET.zip\n", argv[0]);
        return 2;
    }
    using namespace tarvo::template_import;
    const ImportContext context{nullptr, default_import_neighbours()};
    const auto entries = import_local_templates_job(context, {argv[1]}, "video", std::nullopt);
    if (!entries) {
        std::fprintf(stderr, "%s\n", entries.error().c_str());
        return 1;
    }
    for (const auto& entry : *entries) {
        if (!entry.ok) {
            std::fprintf(stderr, "%s: %s\n", entry.source_path.c_str(), entry.message.c_str());
            return 1;
        }
    }
    return 0;
}
