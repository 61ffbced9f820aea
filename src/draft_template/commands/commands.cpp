#include "draft_template/commands/commands.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/text.h"
#include "draft_template/editor_commands.h"
#include "ipc/replies.h"

namespace tarvo::draft_template {

namespace {

Result<std::string> editor_reply(Result<DraftTemplateEditorData> data) {
    if (!data) return fail(std::move(data).error());
    return ipc::reply_record(data->to_json());
}

// One lock per local video template: its documents (manifest, analysis, the
// template configs linked to them) are read, changed and written by one
// command at a time, while commands on other templates go on.
class TemplateLocks {
public:
    class Guard {
    public:
        explicit Guard(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

    private:
        std::shared_ptr<std::mutex> mutex_;
        std::unique_lock<std::mutex> lock_;
    };

    Guard lock(std::string_view slug) {
        // Keyed like the folder the slug resolves to.
        std::string key(trim_unicode(slug));
        std::shared_ptr<std::mutex> mutex;
        {
            std::lock_guard guard(mutex_);
            std::erase_if(locks_, [](const auto& item) { return item.second.expired(); });
            auto& slot = locks_[key];
            mutex = slot.lock();
            if (!mutex) {
                mutex = std::make_shared<std::mutex>();
                slot = mutex;
            }
        }
        return Guard(std::move(mutex));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks_;
};

TemplateLocks& template_locks() {
    static TemplateLocks locks;
    return locks;
}

}  // namespace

void register_draft_template_commands(ipc::CommandRegistry& registry) {
    // They read the template's draft, an outside document that may be slow or
    // never answer: off the serial thread, one template's lock each.
    registry.add_blocking("analyze_draft_template", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto guard = template_locks().lock(slug);
        return editor_reply(analyze_draft_template(slug));
    });
    registry.add_blocking("load_draft_template_editor", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto guard = template_locks().lock(slug);
        return editor_reply(load_draft_template_editor(slug));
    });
    registry.add_blocking("validate_draft_template_manifest", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        const auto guard = template_locks().lock(slug);
        return editor_reply(validate_draft_template_manifest(slug, manifest_json));
    });
    registry.add_blocking("save_draft_template_manifest", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        const auto guard = template_locks().lock(slug);
        return editor_reply(save_draft_template_manifest(slug, manifest_json));
    });
}

}  // namespace tarvo::draft_template
