/*
 * Finds resources by walking an ordered list of base folders, built afresh for each search around
 * the program's folder, which is resolved once per process. The functions only compute paths and
 * probe for them; nothing is created.
 */
#include "app/shipped_resources.h"

#include <cstdlib>
#include <system_error>

#include "app/fs.h"

namespace tarvo {

namespace fs = std::filesystem;

std::optional<fs::path> program_dir() {
    // Read once: every resource lookup asks, some many times per request.
    static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
        // With the error code a failed read does not throw; the empty result is then kept for the
        // whole run, as a found folder would be.
        std::error_code error;
        const fs::path exe = fs::read_symlink("/proc/self/exe", error);
        if (error || exe.empty()) return std::nullopt;
        return exe.parent_path();
    }();
    return dir;
}

std::vector<fs::path> shipped_resource_bases(const fs::path& resource_dir) {
    std::vector<fs::path> bases;
    auto add = [&](fs::path base) {
        if (base.empty()) return;
        // Compares spellings, not the folders on disk: "/a/b" and "/a/b/" stay two entries.
        for (const auto& known : bases) {
            if (known == base) return;
        }
        bases.push_back(std::move(base));
    };
    add(resource_dir);
    if (auto program = program_dir()) add(*program);
#ifdef TARVO_INSTALL_SHARE_DIR
    add(fs::path(TARVO_INSTALL_SHARE_DIR));
#endif
    return bases;
}

std::optional<fs::path> find_shipped_resource(const fs::path& resource_dir, std::initializer_list<fs::path> names,
                                              const std::function<bool(const fs::path&)>& fits) {
    for (const auto& base : shipped_resource_bases(resource_dir)) {
        for (const auto& name : names) {
            // Names must be relative, since joining an absolute one would discard the base.
            for (const fs::path& candidate : {base / "resources" / name, base / name}) {
                if (fits ? fits(candidate) : exists_no_follow(candidate)) return candidate;
            }
        }
    }
    return std::nullopt;
}

fs::path client_resource_dir() {
    // The variable's value is returned unchecked, even when no such folder exists.
    if (const char* given = std::getenv("TARVO_RESOURCE_DIR"); given != nullptr && *given != '\0') return given;
    for (const auto& base : shipped_resource_bases({})) {
        if (is_dir_at(base / "resources")) return base / "resources";
    }
    return program_dir().value_or(fs::path()) / "resources";
}

fs::path expected_shipped_resource(const fs::path& name) {
    return program_dir().value_or(fs::path()) / "resources" / name;
}

}  // namespace tarvo
