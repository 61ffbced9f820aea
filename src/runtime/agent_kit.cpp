#include "runtime/agent_kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

fs::path development_agent_kit_dir() {
#ifdef TARVO_DEV_AGENT_KIT_DIR
    return fs::path(TARVO_DEV_AGENT_KIT_DIR);
#else
    // This file is <checkout>/src/runtime/agent_kit.cpp; the kit sits at the
    // checkout's top.
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "tarvo-agent-kit";
#endif
}

fs::path resolve_agent_kit_dir(const ipc::App* app) {
    std::vector<fs::path> bases;
    if (app != nullptr) {
        fs::path resources = app->resource_dir();
        if (!resources.empty()) bases.push_back(std::move(resources));
    }
    if (auto exe = executable_dir()) bases.push_back(std::move(*exe));
    for (const auto& base : bases) {
        for (const char* name : {"tarvo-agent-kit", "hot-template-generator"}) {
            for (const fs::path& candidate : {base / "resources" / name, base / name}) {
                if (entry_exists(candidate)) return candidate;
            }
        }
    }
    return development_agent_kit_dir();
}

fs::path hot_template_skill_dir(const ipc::App* app) {
    return resolve_agent_kit_dir(app) / "skills" / "tarvo-hot-template-skill";
}

fs::path video_template_skill_dir(const ipc::App* app) {
    return resolve_agent_kit_dir(app) / "skills" / "tarvo-video-template-skill";
}

fs::path sucai_skill_dir(const ipc::App* app) { return resolve_agent_kit_dir(app) / "skills" / "tarvo-sucai-skill"; }

std::optional<fs::path> existing_skill_dir(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || !fs::is_regular_file(folder / "SKILL.md", ec)) return std::nullopt;
    return folder;
}

std::vector<fs::path> agent_kit_skill_dirs(const ipc::App* app) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(resolve_agent_kit_dir(app) / "skills", ec), end; !ec && it != end; it.increment(ec)) {
        if (auto skill = existing_skill_dir(it->path())) out.push_back(std::move(*skill));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvo::runtime
