// Runs a fuzz target over every file of a corpus folder, and over mutations
// of them drawn from a seed, so the normal build (and the sanitizer build)
// exercises the reader with libFuzzer's entry point and no libFuzzer.
// Inputs that once broke a reader are kept in its corpus and so are replayed
// by every test run.
//
// Usage: <target>_replay <corpus folder> [mutations per file] [seconds] [seed]
//   With seconds, rounds of mutations go on until that much time has passed
//   (a short fuzzing run), each round's seed drawn from the one before; a
//   failing input is written to "fuzz-failure-input" (see below).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A target may name the tokens of its grammar for the mutations to insert
// (a null-terminated list); without one, only bytes and letters are used.
extern "C" __attribute__((weak)) const char* const* tarvo_fuzz_tokens();

namespace {

// The input being run, written to "fuzz-failure-input" in the current folder
// when the target fails, so that it can be looked at and kept in the corpus.
const std::string* current = nullptr;

extern "C" void save_failing_input(int signal_number) {
    if (current) {
        const int fd = open("fuzz-failure-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            for (std::size_t done = 0; done < current->size();) {
                const ssize_t n = write(fd, current->data() + done, current->size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(fd);
        }
        static const char note[] = "the failing input is in fuzz-failure-input\n";
        (void)!write(STDERR_FILENO, note, sizeof note - 1);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void run(const std::string& input) {
    current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    current = nullptr;
}

std::vector<std::string> target_tokens() {
    std::vector<std::string> tokens = {"\xff", "\xe3\x80\x80", "\0"};
    if (tarvo_fuzz_tokens) {
        for (const char* const* t = tarvo_fuzz_tokens(); *t; ++t) tokens.emplace_back(*t);
    }
    return tokens;
}

std::string mutate(std::string input, const std::vector<std::string>& tokens, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 5) {
        case 0:
            if (!input.empty() && at < input.size()) input[at] = static_cast<char>(random() % 256);
            break;
        case 1:
            if (at < input.size()) input.erase(at, 1 + random() % 8);
            break;
        case 2:
            input.insert(at, tokens[random() % tokens.size()]);
            break;
        case 3:
            // A piece of the input itself, repeated elsewhere: nesting and
            // repeated records from what the corpus already holds.
            if (!input.empty()) {
                const std::size_t from = random() % input.size();
                const std::size_t length = 1 + random() % std::min<std::size_t>(input.size() - from, 64);
                input.insert(at, input.substr(from, length));
            }
            break;
        default:
            input.insert(at, std::string(1 + random() % 70, static_cast<char>('a' + random() % 26)));
        }
    }
    return input;
}

std::vector<std::string> read_corpus(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> inputs;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder> [mutations per file] [seconds] [seed]\n", argv[0]);
        return 2;
    }
    const long mutations = argc > 2 ? std::atol(argv[2]) : 500;
    const long seconds = argc > 3 ? std::atol(argv[3]) : 0;
    std::uint32_t seed = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 20261216;
    const auto inputs = read_corpus(argv[1]);
    if (inputs.empty()) {
        std::fprintf(stderr, "empty corpus: %s\n", argv[1]);
        return 1;
    }
    for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(signal_number, save_failing_input);
    }
    const auto tokens = target_tokens();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long rounds = 0;
    std::printf("seed %u\n", seed);
    std::fflush(stdout);
    do {
        std::mt19937 random(seed);
        for (const auto& input : inputs) {
            run(input);
            for (long i = 0; i < mutations; ++i) run(mutate(input, tokens, random));
        }
        ++rounds;
        seed = static_cast<std::uint32_t>(random());
    } while (std::chrono::steady_clock::now() < until);
    std::printf("%zu corpus files, %ld round(s) of %ld mutations each: no failure\n", inputs.size(), rounds,
                mutations);
    return 0;
}
