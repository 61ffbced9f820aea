/*
 * Reads fields out of a generation request, turns ids into file names, writes the request files
 * and settles which drafts folder a run may use. A name is made first, a `RequestFileGuard` is
 * then held on it, and the file is written and used while the guard lives. The guards share one
 * set of names for the whole process, so runs of different names do not wait for each other.
 * Failures come back as a `Result` with text for the user.
 */
#include "generation/requests.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

fs::path ai_editing_requests_dir() { return app_data_dir() / data_root::kAiEditingRequests; }

// Each decoded character outside [A-Za-z0-9-] becomes one underscore, whatever its length in
// bytes, so " a/b " turns into "_a_b_" and, after trimming, "a_b". Different texts can share a
// stem: "a:b" gives "a_b" as well.
std::string sanitize_request_id(std::string_view text) {
    std::string mapped;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        mapped += keep ? static_cast<char>(c) : '_';
    }
    const auto first = mapped.find_first_not_of('_');
    std::string stem = first == std::string::npos ? std::string() : mapped.substr(first, mapped.find_last_not_of('_') - first + 1);
    // The stem is plain ASCII by now, so the cut cannot split a character.
    if (stem.size() > 80) stem.resize(80);
    // Nothing usable was left, as with an id in Chinese only. Hashing the original text keeps such
    // ids apart and gives the same id the same name each time.
    if (stem.empty()) stem = "request-" + sha256_hex(text).substr(0, 16);
    return stem;
}

Result<std::string> require_string_field(const json::Value& request, std::string_view key) {
    const json::Object* object = request.if_object();
    if (object != nullptr) {
        if (auto it = object->find(key); it != object->end() && it->value().is_string()) {
            std::string text = trim_unicode_copy(it->value().get_string());
            if (!text.empty()) return text;
        }
    }
    return fail("缺少 " + std::string(key) + "。");
}

// A blank or non-text `generation_plan_json` falls through to the object. The text itself is not
// parsed here, and an empty object counts as a plan.
Result<std::string> read_generation_plan_json(const json::Value& request) {
    const json::Object* object = request.if_object();
    if (object != nullptr) {
        if (auto it = object->find("generation_plan_json"); it != object->end() && it->value().is_string()) {
            std::string text = trim_unicode_copy(it->value().get_string());
            if (!text.empty()) return text;
        }
        if (auto it = object->find("generation_plan"); it != object->end() && it->value().is_object()) {
            return json::write_compact(it->value());
        }
    }
    return fail(std::string("缺少 generation_plan_json 或 generation_plan。"));
}

std::optional<std::string> request_id_text(const json::Value& request) {
    return json::filled_member(request, "request_id");
}

std::string hashed_request_name(std::string_view prefix, std::string_view identity) {
    return std::string(prefix) + sha256_hex(identity).substr(0, 24);
}

namespace {

struct NamesInUse {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> names;
};

// A function-local static is built once, on first use, even when several threads arrive together.
NamesInUse& names_in_use() {
    static NamesInUse names;
    return names;
}

}  // namespace

RequestFileGuard::RequestFileGuard(std::string name) : name_(std::move(name)) {
    auto& in_use = names_in_use();
    std::unique_lock lock(in_use.mutex);
    // Testing the set again on each wake covers spurious wakes and a name that another waiter took
    // first. A thread that already holds the name would wait for itself.
    in_use.released.wait(lock, [&] { return !in_use.names.contains(name_); });
    in_use.names.insert(name_);
}

RequestFileGuard::~RequestFileGuard() {
    auto& in_use = names_in_use();
    {
        std::lock_guard lock(in_use.mutex);
        in_use.names.erase(name_);
    }
    // Waiters for different names share this condition variable, so waking just one could wake the
    // wrong one.
    in_use.released.notify_all();
}

Result<fs::path> write_request_file(std::string_view file_name, std::string_view text, std::string_view write_failure) {
    const fs::path folder = ai_editing_requests_dir();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return fail("创建 AI 剪辑请求目录失败：" + os_error_text(error));
    }
    const fs::path path = folder / std::string(file_name);
    std::string content(text);
    content += '\n';
    if (auto written = write_file_atomic(path, content); !written) return fail(std::string(write_failure) + written.error());
    return path;
}

std::string trim_path_text(std::string_view text) {
    // White space goes first, so blanks inside the quotes stay.
    std::string_view rest = trim_unicode(text);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
}

Result<std::string> check_runtime_context(agent_context::SharedRuntimeContext& shared, const ContextCheck& check) {
    auto checked = with_runtime_context(shared, [&](agent_context::AgentApiRuntimeContext& context) -> Result<std::string> {
        if (!context.ai_editing_enabled) return fail(std::string("请先在青禾 Tarvo 设置页开启 AI 剪辑。"));
        std::string folder = trim_unicode_copy(check.requested_dir);
        if (folder.empty() || (!check.placeholder.empty() && folder == check.placeholder)) {
            folder = context.draft_output_dir;
        }
        if (is_blank(folder)) return fail(std::string("请先在青禾 Tarvo 设置页填写剪映草稿目录。"));
        // The context's folder was not trimmed above, so it is trimmed before the test. Without
        // this check it is returned as it stands.
        if (check.missing_folder_text) {
            folder = trim_unicode_copy(folder);
            std::error_code error;
            // With an error code the test does not throw; a folder that cannot be examined counts
            // as missing.
            if (!fs::is_directory(folder, error)) return fail(std::string(*check.missing_folder_text) + folder);
        }
        return folder;
    });
    if (!checked) return fail(checked.error());
    return std::move(*checked);
}

}  // namespace tarvo::generation
