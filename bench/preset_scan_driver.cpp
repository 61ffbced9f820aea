// The preset listing over a generated JianyingPro preset folder.
//   preset_scan_driver --generate <folder> <count> <draft bytes>
//   preset_scan_driver <folder>      lists it once, prints the preset count
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "presets/listing.h"
#include "support/draft_fixtures.h"
#include "support/temp_data_root.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // Generating needs exactly four arguments after the program name; any other count falls
    // through to the listing or the usage message.
    if (argc == 5 && std::string(argv[1]) == "--generate") {
        const fs::path folder = argv[2];
        const long count = std::atol(argv[3]);
        const std::size_t bytes = std::strtoul(argv[4], nullptr, 10);
        // About 4 KB of draft per segment.
        const std::string draft = tarvo::testing::make_large_draft_text(bytes / 4000 + 1);
        for (long i = 0; i < count; ++i) {
            const std::string name = "preset-" + std::to_string(i);
            const fs::path dir = folder / name;
            tarvo::testing::write_text_file(dir / (name + ".json"),
                                            "{\"id\":\"bench-" + std::to_string(i) + "\",\"name\":\"预设 " +
                                                std::to_string(count - i) + "\",\"rough_cut_duration\":3000}");
            tarvo::testing::write_text_file(dir / "preset_draft" / "draft_content.json", draft);
        }
        tarvo::testing::write_text_file(folder / "CombinationPresetVirtualStore.json",
                                        "{\"preset_virtual_store\":[{\"type\":0,\"value\":[]},{\"type\":1,\"value\":[]}]}");
        // Prints the real size, since the requested one is met only roughly.
        std::printf("%zu bytes per draft\n", draft.size());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder> | --generate <folder> <count> <draft bytes>\n", argv[0]);
        return 2;
    }
    const auto scan = tarvo::presets::scan_local_presets(std::string(argv[1]));
    std::size_t slots = 0;
    // The total over all presets gives a second figure, beside the count, for checking that two
    // runs listed the same data.
    for (const auto& p : scan.presets) slots += p.analysis.at("slot_count").to_number<std::uint64_t>();
    std::printf("%zu presets, %zu slots\n", scan.presets.size(), slots);
    // An empty listing exits with 1, so a calling script can tell a wrong or empty folder from a
    // real run.
    return scan.presets.empty() ? 1 : 0;
}
