// Imports one preset (a ZIP or a folder) as a local video template in the
// data root that LOCALAPPDATA names, for timing from template_import_bench.sh;
// with --parse, only reads and parses one JSON file as the client does (the
// floor of an import that must read the draft once).
#include <cstdio>
#include <string_view>

#include "app/fs.h"
#include "app/json.h"
#include "template_import/template_import.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--parse") {
        const auto text = tarvo::read_file(argv[2]);
        if (!text || !tarvo::json::parse_document(*text)) {
            std::fprintf(stderr, "%s: not read or not JSON\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PRESET.zip|PRESET_DIR | --parse FILE.json\n", argv[0]);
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
