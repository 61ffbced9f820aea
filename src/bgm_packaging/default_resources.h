#pragma once
// The start-up pass over the music and packaging libraries.

#include <filesystem>

namespace tarvo::bgm_packaging {

// Installs the built-in packages and writes both indexes; failures are
// printed and start-up goes on.
void init_default_resources_at_startup(const std::filesystem::path& resource_dir);

}  // namespace tarvo::bgm_packaging
