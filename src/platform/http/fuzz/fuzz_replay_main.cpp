// Runs the fuzz target over every file of a corpus folder, and over
// mutations of them drawn from a fixed seed, so the normal build (under the
// sanitizers) exercises the reader too.
// Usage: fixed_request_fuzz_replay <corpus folder> [mutations per file]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this main; libFuzzer calls the same entry point, so a
// target serves both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, std::mt19937& random) {
    static const std::vector<std::string> tokens = {"\r\n", "\r\n\r\n", "\n", ":", "+", "-", " ", "\xe3\x80\x80",
                                                    "Content-Length: ", "99999999999999999999", "\xff", "?"};
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, which lets the insertions append. Replacing or erasing
        // there does nothing, so a mutation can come out equal to its input.
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 4) {
        case 0:
            if (!input.empty() && at < input.size()) input[at] = static_cast<char>(random() % 256);
            break;
        case 1:
            if (at < input.size()) input.erase(at, 1 + random() % 8);
            break;
        case 2:
            input.insert(at, tokens[random() % tokens.size()]);
            break;
        default:
            // A run of up to 70 letters can by itself pass the 64-byte head limit that the fixed
            // request target tries.
            input.insert(at, std::string(1 + random() % 70, static_cast<char>('a' + random() % 26)));
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder> [mutations per file]\n", argv[0]);
        return 2;
    }
    // Text that is not a number gives 0, and then only the corpus files themselves are run.
    const long mutations = argc > 2 ? std::atol(argv[2]) : 500;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting ties the seed's sequence to the same files on each
    // run.
    std::sort(files.begin(), files.end());
    // An empty folder fails, since a run that tested nothing would otherwise report success.
    if (files.empty()) {
        std::fprintf(stderr, "empty corpus: %s\n", argv[1]);
        return 1;
    }
    // One generator serves all files, so adding a file changes the mutations of those sorted after
    // it.
    std::mt19937 random(20261216);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(input);
        // Each mutation starts from the original file, so edits do not pile up.
        for (long i = 0; i < mutations; ++i) run(mutate(input, random));
    }
    // The targets abort on a broken promise, so reaching this line means that every check held.
    std::printf("%zu corpus files, %ld mutations each: no failure\n", files.size(), mutations);
    return 0;
}
