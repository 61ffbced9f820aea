// Digests one file with sha256_file_hex and prints the digest and the time.
#include <chrono>
#include <cstdio>

#include "app/digest.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto digest = tarvo::sha256_file_hex(argv[1]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().c_str());
        return 1;
    }
    std::printf("%s %.3f\n", digest->c_str(), seconds);
    return 0;
}
