#include "support/temp_data_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvo::testing {

namespace {

// Names the sandbox of the test process that started this one.
constexpr const char* kParentSandbox = "TARVO_TEST_SANDBOX";

// Tests start this executable again (a death test, a client killed on
// purpose): such a child keeps its sandbox inside its parent's, so that what a
// killed child cannot remove goes with the parent's at the parent's exit.
std::filesystem::path sandbox_parent() {
    if (const char* parent = std::getenv(kParentSandbox); parent != nullptr && *parent != '\0') {
        std::error_code ec;
        const auto children = std::filesystem::path(parent) / "children";
        std::filesystem::create_directories(children, ec);
        if (!ec) return children;
    }
    return std::filesystem::temp_directory_path();
}

std::filesystem::path create_sandbox() {
    std::string pattern = (sandbox_parent() / "tarvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path root(pattern);
    ::setenv(kParentSandbox, root.c_str(), 1);
    for (const char* sub : {"localappdata", "xdg-data", "xdg-config", "home"}) {
        std::filesystem::create_directories(root / sub);
    }
    ::setenv("LOCALAPPDATA", (root / "localappdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    // GTK's settings kept in memory: the settings service would otherwise
    // write below HOME after the sandbox is gone.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    return root;
}

struct Sandbox {
    std::filesystem::path root = create_sandbox();
    pid_t owner = ::getpid();
    ~Sandbox() {
        // Forked children of a test must not delete the parent's sandbox.
        if (::getpid() != owner || std::getenv("TARVO_KEEP_TEST_DIRS") != nullptr) return;
        // A background write of the code under test (a cache file) may still
        // be adding to the tree: try again while it does, for a second at most.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            if (!ec && !std::filesystem::exists(root, ec)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

Sandbox& sandbox() {
    static Sandbox instance;
    return instance;
}

// Set the environment up before any test (or static initializer of a test) runs.
[[maybe_unused]] const bool g_sandbox_ready = (sandbox(), true);

}  // namespace

const std::filesystem::path& process_sandbox() { return sandbox().root; }

std::filesystem::path make_temp_dir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    auto dir = process_sandbox() / "tmp" / (prefix + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TempDataRoot::TempDataRoot() : base_(make_temp_dir("root")) {
    const char* previous = std::getenv("LOCALAPPDATA");
    had_previous_ = previous != nullptr;
    if (previous) previous_ = previous;
    ::setenv("LOCALAPPDATA", base_.c_str(), 1);
}

TempDataRoot::~TempDataRoot() {
    if (had_previous_) {
        ::setenv("LOCALAPPDATA", previous_.c_str(), 1);
    } else {
        ::unsetenv("LOCALAPPDATA");
    }
}

std::filesystem::path TempDataRoot::data_root() const { return base_ / "com.korrindo.rivano"; }

void write_text_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> copies;
    const std::string prefix = path.filename().string() + ".broken-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

}  // namespace tarvo::testing
