// Packs one template folder the way the pack command does (staging copy and
// ZIP beside the folder). Usage: template_pack_driver <template folder>
#include <cstdio>

#include "template_test/packing.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <template folder>\n", argv[0]);
        return 2;
    }
    auto reply = tarvo::template_test::pack_template_folder({argv[1]});
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 1;
    }
    std::printf("%s\n", std::string(reply->at("zip_path").as_string()).c_str());
    return 0;
}
