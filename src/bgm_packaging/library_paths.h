#pragma once
// Where the music and packaging resource libraries lie.

#include <filesystem>

namespace tarvo::bgm_packaging {

// The data root joined with "ai-resources" and "bgm".
std::filesystem::path bgm_library_dir();

// The data root joined with "ai-resources" and "packaging".
std::filesystem::path packaging_library_dir();

}  // namespace tarvo::bgm_packaging
