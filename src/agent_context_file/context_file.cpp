#include "agent_context_file/context_file.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "app/fs.h"
#include "app/json_duplicate_keys.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"

namespace tarvo::agent_context {

namespace fs = std::filesystem;

namespace {

std::string prefixed(std::string_view prefix, std::string_view reason) {
    std::string out(prefix);
    out.append(reason);
    return out;
}

// Queued for the page whoever found the damage (the start, the agent's
// call, a refresh); a caller with a reply of its own carries it there, and
// the notice dock then does not show it again.
void tell(const fs::path& path, const ContextEdit& how, std::string notice) {
    tell_store_notice(path, std::move(notice));
    if (how.warnings == nullptr) return;
    for (auto& text : take_store_notices(path)) how.warnings->push_back(std::move(text));
}

// The document as it stands: nothing when there is no file (or a damaged one
// was just set aside), else the parsed object and the text it was read from.
struct Loaded {
    std::optional<json::Object> document;
    std::string text;
    bool set_aside = false;
};

std::mutex g_base_mutex;
ContextBase g_base;

// The registered base document; nothing without one (or when it fails).
std::optional<json::Object> base_document() {
    ContextBase base;
    {
        std::lock_guard lock(g_base_mutex);
        base = g_base;
    }
    if (!base) return std::nullopt;
    try {
        return base();
    } catch (...) {
        return std::nullopt;
    }
}

Result<Loaded> load_for_edit(const fs::path& path, const ContextEdit& how) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Loaded{};
        return fail(prefixed(how.failure_prefix, last_os_error_text()));
    }
    // A folder or a device in the file's place is not ours to move: refused.
    auto text = read_file(path);
    if (!text) return fail(prefixed(how.failure_prefix, text.error()));
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object() && !json::has_duplicate_keys(*text)) {
        return Loaded{std::move(parsed->as_object()), std::move(*text)};
    }
    auto aside = set_aside_broken(path);
    if (!aside) return fail(prefixed(how.failure_prefix, "Agent 上下文文件已损坏，且无法移到一旁：" + aside.error()));
    tell(path, how, "Agent 上下文文件已损坏，已另存为 " + display_path(*aside) + "，其余内容将在下次保存设置时重新生成。");
    return Loaded{.set_aside = true};
}

Status write_document(const fs::path& path, const json::Object& document, std::string_view failure_prefix,
                      const std::string* previous_text) {
    const std::string text = serialize_agent_context(document);
    if (previous_text != nullptr && *previous_text == text) return {};
    // What a writer killed half-way left beside the file.
    remove_leftover_siblings(path);
    auto written = write_file_atomic(path, text, AtomicWriteOptions{.mode = kAgentContextMode});
    if (!written) return fail(prefixed(failure_prefix, written.error()));
    return {};
}

}  // namespace

fs::path agent_context_file_path() { return app_data_dir() / data_root::kAgentContextFile; }

std::string serialize_agent_context(const json::Value& document) {
    std::string text = json::write_pretty(document);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

Status edit_agent_context_file(const fs::path& path, const ContextEdit& how, const ContextChange& change) {
    auto lock = StoreLock::acquire(path);
    if (!lock) return fail(prefixed(how.failure_prefix, lock.error()));
    auto loaded = TRY(load_for_edit(path, how));
    if (!loaded.document) {
        // A file set aside is made again from the base, whoever found it:
        // what the agent reads must not stay empty until a page opens.
        auto base = base_document();
        if (!how.create_when_missing && !(loaded.set_aside && base)) return {};
        loaded.document = base ? std::move(*base) : json::Object{};
        loaded.text.clear();
    }
    TRY(change(*loaded.document));
    return write_document(path, *loaded.document, how.failure_prefix, loaded.text.empty() ? nullptr : &loaded.text);
}

void set_agent_context_base(ContextBase base) {
    std::lock_guard lock(g_base_mutex);
    g_base = std::move(base);
}

Status replace_agent_context_file(const fs::path& path, json::Object document, std::string_view failure_prefix,
                                  const ContextChange& finish) {
    auto lock = StoreLock::acquire(path);
    if (!lock) return fail(prefixed(failure_prefix, lock.error()));
    if (finish) TRY(finish(document));
    // The save always writes: the page asked for the file to be made anew.
    return write_document(path, document, failure_prefix, nullptr);
}

Status record_agent_context_path(std::string_view key, const fs::path& file) {
    const fs::path path = agent_context_file_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fail("创建 Agent 索引目录失败：" + os_error_text(error));
    const std::string value = display_path(file);
    return edit_agent_context_file(
        path, ContextEdit{.failure_prefix = "写入 Agent 索引失败：", .create_when_missing = true},
        [&](json::Object& document) -> Status {
            auto& paths = document["paths"];
            if (!paths.is_object()) paths = json::Object{};
            paths.as_object()[key] = value;
            return {};
        });
}

Result<bool> remove_agent_context_file(const fs::path& path) {
    if (!is_regular_file_at(path)) return false;
    auto lock = TRY(StoreLock::acquire(path));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
    return true;
}

}  // namespace tarvo::agent_context
