#pragma once
// The one lookup of what the client ships beside its program: the built-in
// presets, the music and packaging packages, the Python core, the agent kit,
// icons and preview sounds.
//
// The places tried, in order: the host's resource folder (when the caller has
// one), the running program's folder, then the install prefix's share folder.
// In each place a resource is looked for below `resources/` first, then
// directly. The build tree is laid out like an install (the build links the
// checkout's resources, Python core and agent kit into <build>/resources), so
// the tests and `make run` reach the source tree through the program's folder
// and no checkout path is compiled into the client.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tarvo {

// The folder of the running program, when the system tells it.
std::optional<std::filesystem::path> program_dir();

// The places above, in order, each once; `resource_dir` first unless empty.
std::vector<std::filesystem::path> shipped_resource_bases(const std::filesystem::path& resource_dir);

// For each place, for each of `names` in order, <place>/resources/<name> then
// <place>/<name>: the first that `fits` (by default: anything stands there, a
// link counted as itself).
std::optional<std::filesystem::path> find_shipped_resource(
    const std::filesystem::path& resource_dir, std::initializer_list<std::filesystem::path> names,
    const std::function<bool(const std::filesystem::path&)>& fits = {});

// Where the client's resource folder is: TARVO_RESOURCE_DIR when it is set,
// else the first place whose `resources/` folder exists, else the program's
// own `resources/` (which may be missing).
std::filesystem::path client_resource_dir();

// Where a resource is expected when no place holds it: <program folder>/resources/<name>.
std::filesystem::path expected_shipped_resource(const std::filesystem::path& name);

}  // namespace tarvo
