// `prepare`: creates the library "bench" in a fresh data root (LOCALAPPDATA
// names it) and prints its id. `import`: imports every media file below a
// folder into that library and prints how many entries were written.
// Usage: sucai_import_driver prepare <data-root-parent>
//        sucai_import_driver import <data-root-parent> <library-id> <folder>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sucai/import.h"
#include "sucai/library.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "prepare" && argc == 3) || (mode == "import" && argc == 5))) {
        std::fprintf(stderr, "usage: %s prepare <data-root-parent> | import <data-root-parent> <library-id> <folder>\n",
                     argv[0]);
        return 2;
    }
    ::setenv("LOCALAPPDATA", argv[2], 1);
    if (mode == "prepare") {
        auto library = tarvo::sucai::create_sucai_library("bench");
        if (!library) {
            std::fprintf(stderr, "%s\n", library.error().c_str());
            return 1;
        }
        std::printf("%s\n", std::string(library->at("library_id").as_string()).c_str());
        return 0;
    }
    auto result = tarvo::sucai::run_sucai_import(argv[3], {argv[4]});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(result->at("imported_count").to_number<long long>()));
    return 0;
}
