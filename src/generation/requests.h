#pragma once
// What every generator shares: the request's readers, the request files in
// ai-editing-requests, the checks on the local API's runtime context and the
// routing of a queued request to its generator.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "agent_context/runtime_context.h"

namespace tarvo::generation {

// The data root's "ai-editing-requests".
std::filesystem::path ai_editing_requests_dir();

// A file-name stem of 1 to 80 characters of [A-Za-z0-9_-].
std::string sanitize_request_id(std::string_view text);

// The key's trimmed text, or "缺少 <key>。".
Result<std::string> require_string_field(const json::Value& request, std::string_view key);

// The plan as text: `generation_plan_json` when non-blank, else the compact
// form of the `generation_plan` object.
Result<std::string> read_generation_plan_json(const json::Value& request);

// The trimmed non-blank `request_id` text, or nothing.
std::optional<std::string> request_id_text(const json::Value& request);

// "<prefix><first 24 hex of sha256(identity)>".
std::string hashed_request_name(std::string_view prefix, std::string_view identity);

// Held for as long as a run uses its request file: a second run of the same
// name waits, so it can neither rewrite the plan a starting core is reading
// nor have its own plan rewritten.
class RequestFileGuard {
public:
    explicit RequestFileGuard(std::string name);
    ~RequestFileGuard();
    RequestFileGuard(const RequestFileGuard&) = delete;
    RequestFileGuard& operator=(const RequestFileGuard&) = delete;

private:
    std::string name_;
};

// Writes <folder>/<file_name> with the text and one line feed through a
// temporary file; a failed write leaves any earlier file whole.
// `write_failure` starts the error text of a failed write.
Result<std::filesystem::path> write_request_file(std::string_view file_name, std::string_view text,
                                                 std::string_view write_failure);

// Trims white space, then double quotes, from both ends.
std::string trim_path_text(std::string_view text);

struct ContextCheck {
    // The drafts folder the request names; blank falls back to the context's.
    std::string requested_dir;
    // A request text that counts as not naming a folder (the page's placeholder).
    std::string_view placeholder;
    // The folder must exist; the text starts the message that names it.
    std::optional<std::string_view> missing_folder_text;
};

// The checks every generator makes under the context's lock before it writes
// anything; gives the drafts folder to use.
Result<std::string> check_runtime_context(agent_context::SharedRuntimeContext& shared, const ContextCheck& check);

}  // namespace tarvo::generation
