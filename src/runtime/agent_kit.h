#pragma once
// Where the agent kit lies (skills, workbench page, built-in template assets)
// and the skill folders the system points the agent to.

#include <filesystem>

#include "ipc/invoke.h"

namespace tarvo::runtime {

// The first existing candidate below the resource folder (when `app` is
// given), then below the executable's folder, each trying
// resources/tarvo-agent-kit, tarvo-agent-kit, resources/hot-template-generator,
// hot-template-generator; else the development kit folder. Creates nothing.
std::filesystem::path resolve_agent_kit_dir(const ipc::App* app);

std::filesystem::path hot_template_skill_dir(const ipc::App* app);
std::filesystem::path video_template_skill_dir(const ipc::App* app);
std::filesystem::path sucai_skill_dir(const ipc::App* app);

// The kit of a development checkout, used when no installed kit is found.
std::filesystem::path development_agent_kit_dir();

}  // namespace tarvo::runtime
