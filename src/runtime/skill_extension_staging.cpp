#include "runtime/skill_extension_staging.h"

#include <optional>

#include "runtime/install_protocol.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

class GuardedStaging final : public ExtensionStaging {
public:
    explicit GuardedStaging(StagingDirGuard guard) : guard_(std::move(guard)), path_(guard_->path()) {}
    const fs::path& path() const override { return path_; }
    void keep() override {
        // The guard cannot let go of its folder, and this one must outlive
        // the operation (it may hold the only copy of an installation): the
        // guard is parked where its destructor never runs.
        if (guard_) new StagingDirGuard(std::move(*guard_));
        guard_.reset();
    }

private:
    std::optional<StagingDirGuard> guard_;
    fs::path path_;
};

}  // namespace

Result<std::unique_ptr<ExtensionStaging>> create_extension_staging(const fs::path& parent, std::string_view name) {
    auto guard = TRY(create_install_staging_dir(parent, name));
    return std::unique_ptr<ExtensionStaging>(new GuardedStaging(std::move(guard)));
}

Result<std::vector<std::string>> publish_extension_dir(const fs::path& staging, const fs::path& target) {
    return publish_runtime_dir(staging, target);
}

}  // namespace tarvo::runtime
