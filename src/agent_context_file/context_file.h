#pragma once
// The one writer of agent-context.json. The page's save replaces the whole
// document; the skill extensions and the music and packaging libraries each
// change their own keys. Every one of these is a load-change-save under the
// document's StoreLock, so a second client on the same data root, or a
// second thread of this one, never writes over a change it did not see, and
// every write is a rename of a complete file (0600: the file holds keys the
// user entered). Modules hand their part to these functions; none of them
// writes the file itself.
//
// Lock order: the runtime-context lock, then the skill-extension lock, then
// this file's lock; a change function never takes the first two.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::agent_context {

inline constexpr mode_t kAgentContextMode = 0600;

// The data root joined with "agent-context.json"; creates nothing.
std::filesystem::path agent_context_file_path();

// The document's text: two-space indent, sorted keys, no final line break.
std::string serialize_agent_context(const json::Value& document);

// Changes the document as it stands under the lock; a failure writes nothing
// and is answered unchanged.
using ContextChange = std::function<Status(json::Object& document)>;

struct ContextEdit {
    // What the writer's own failures (the lock, reading, writing) begin with,
    // in the wording of the caller's messages.
    std::string failure_prefix;
    // A missing file is created from {} by the change; otherwise nothing is
    // written (the page's save makes the file, a patch only keeps it right).
    bool create_when_missing = false;
    // The reply's warnings, where the notice that a damaged file was set
    // aside is carried; without them it waits in the store-notice queue for
    // the page's notice dock.
    std::vector<std::string>* warnings = nullptr;
};

// Load, change, save. A file that cannot be parsed as one JSON object (or
// names a key twice) is set aside under a ".broken-" name and treated as
// missing, never overwritten by a document made without it. When the change
// leaves the text as it was, nothing is written: a refresh that finds
// nothing new keeps the file (and its time) as it is.
Status edit_agent_context_file(const std::filesystem::path& path, const ContextEdit& how,
                               const ContextChange& change);

// What a writer starts from when there is no usable file, instead of an
// empty object: the document the client derives without a page (start-up
// registers it once the API's port is known). A damaged file that was set
// aside is replaced by it at once, by whichever writer found the damage, so
// the agent never reads a file that holds only that writer's keys.
using ContextBase = std::function<json::Object()>;
void set_agent_context_base(ContextBase base);

// The page's save: `document` replaces whatever stands at `path`; `finish`
// adds under the same lock what another owner contributes (the installed
// skill extensions) before the write.
Status replace_agent_context_file(const std::filesystem::path& path, json::Object document,
                                  std::string_view failure_prefix, const ContextChange& finish);

// A library's index file, named under "paths".<key> as its display path;
// every other member stays ("paths" that is not an object becomes one). A
// missing file is created. Failures read "写入 Agent 索引失败：<why>".
Status record_agent_context_path(std::string_view key, const std::filesystem::path& file);

// The cache clean-up: removes the file under its lock, so no writer puts
// back a document it loaded before. Only a regular file counts (a folder of
// that name is left alone); true when one was removed. The error text is the
// system's.
Result<bool> remove_agent_context_file(const std::filesystem::path& path);

}  // namespace tarvo::agent_context
