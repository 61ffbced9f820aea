#pragma once
// Where the agent kit lies (skills, workbench page, built-in template assets)
// and the skill folders the system points the agent to.

#include <filesystem>
#include <optional>
#include <vector>

#include "app/host.h"

namespace tarvo::runtime {

// The first existing candidate of the shipped-resource places
// (app/shipped_resources.h; the resource folder only when `app` is given),
// each trying resources/tarvo-agent-kit, tarvo-agent-kit,
// resources/hot-template-generator, hot-template-generator; else the
// development kit folder. Creates nothing.
std::filesystem::path resolve_agent_kit_dir(const host::App* app);

std::filesystem::path hot_template_skill_dir(const host::App* app);
std::filesystem::path video_template_skill_dir(const host::App* app);
std::filesystem::path sucai_skill_dir(const host::App* app);

// The skills the kit really ships: each folder under <kit>/skills that holds
// a SKILL.md, by name. What the agent is told about skills comes from this
// list, so it never names one that is not there.
std::vector<std::filesystem::path> agent_kit_skill_dirs(const host::App* app);

// The folder when it is a skill of the kit (a folder with a SKILL.md).
std::optional<std::filesystem::path> existing_skill_dir(const std::filesystem::path& folder);

// Where the kit is expected when none is found: beside the program, where a
// build tree links the checkout's kit.
std::filesystem::path development_agent_kit_dir();

}  // namespace tarvo::runtime
