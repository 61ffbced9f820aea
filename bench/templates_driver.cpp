// The template library's benchmark driver: one listing of the local hot
// library of the data root that LOCALAPPDATA names, or one template copy.
//   templates_driver list
//   templates_driver copy <preset folder> <parent> <name>

#include <cstdio>
#include <cstring>
#include <string>

#include "templates/local_library.h"
#include "templates/template_copy.h"

int main(int argc, char** argv) {
    using namespace tarvo::templates;
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        // The kit folders the generated records carry: the listing finds
        // nothing to mend and only reads, as it does on a settled library.
        const auto index = list_local_templates(LocalLibrary::hot, KitFolders{"/kit", "/kit/skill"});
        // The reply the page receives is part of the work.
        const std::string reply = serialize_local_template_index_reply(index);
        std::printf("%zu\n", reply.empty() ? 0 : index.templates.size());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "copy") == 0) {
        auto copied = copy_template_with_resources(argv[2], argv[3], argv[4]);
        if (!copied || !*copied) {
            std::fprintf(stderr, "%s\n", copied ? "nothing copied" : copied.error().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: templates_driver list | copy <preset> <parent> <name>\n");
    return 2;
}
