/*
 * Finds the agent kit folder and derives skill paths from it, looking the kit up afresh on each
 * call; the three fixed skill paths are returned without a check that they exist, while the
 * listing keeps only entries that pass the SKILL.md test.
 */
#include "runtime/agent_kit.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "app/shipped_resources.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

fs::path development_agent_kit_dir() { return expected_shipped_resource("tarvo-agent-kit"); }

fs::path resolve_agent_kit_dir(const host::App* app) {
    const fs::path resources = app != nullptr ? app->resource_dir() : fs::path();
    return find_shipped_resource(resources, {"tarvo-agent-kit", "hot-template-generator"})
        .value_or(development_agent_kit_dir());
}

fs::path hot_template_skill_dir(const host::App* app) {
    return resolve_agent_kit_dir(app) / "skills" / "tarvo-hot-template-skill";
}

fs::path video_template_skill_dir(const host::App* app) {
    return resolve_agent_kit_dir(app) / "skills" / "tarvo-video-template-skill";
}

fs::path sucai_skill_dir(const host::App* app) { return resolve_agent_kit_dir(app) / "skills" / "tarvo-sucai-skill"; }

std::optional<fs::path> existing_skill_dir(const fs::path& folder) {
    std::error_code ec;
    // With the error code overloads a path that is missing or can't be read counts as no skill
    // instead of throwing.
    if (!fs::is_directory(folder, ec) || !fs::is_regular_file(folder / "SKILL.md", ec)) return std::nullopt;
    return folder;
}

std::vector<fs::path> agent_kit_skill_dirs(const host::App* app) {
    std::vector<fs::path> out;
    std::error_code ec;
    // If the skills folder can't be opened the loop never runs and the list is empty; an error
    // while advancing ends the scan but keeps the skills found so far.
    for (fs::directory_iterator it(resolve_agent_kit_dir(app) / "skills", ec), end; !ec && it != end; it.increment(ec)) {
        if (auto skill = existing_skill_dir(it->path())) out.push_back(std::move(*skill));
    }
    // Directory iteration order is unspecified, so sorting keeps the list stable between calls.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvo::runtime
