#pragma once
// The Python core launcher: which interpreter and which core folder, the
// command line of each module, and how what the child printed becomes one
// JSON result or one error text.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::generation {

// One run of the draft engine.
struct DraftEngineRequest {
    std::filesystem::path plan_path;
    std::filesystem::path draft_output_dir;
    std::optional<std::filesystem::path> resource_root;
    std::optional<std::filesystem::path> template_manifest;
    bool legacy_plan = false;
    bool overwrite = false;
};

// One run of the template runner or the template preview.
struct PythonCoreRunRequest {
    std::string mode;
    std::filesystem::path plan;
    std::filesystem::path template_config;
    std::filesystem::path template_dir;
    std::filesystem::path draft_output_dir;
    std::filesystem::path base_draft_dir;
};

// Where a run finds its interpreter and core. Resolved from the application
// for real runs; tests name a core of their own.
struct PythonCoreLocation {
    std::filesystem::path python;
    std::filesystem::path core_dir;
    // Killing the run: polled while the core runs.
    const std::atomic<bool>* cancel = nullptr;
    // The draft receipt of a job's runs (draft_receipt.h); empty for none. A
    // run whose receipt shows its draft already published answers from it
    // without starting the core, and so does a run that was lost (cancelled,
    // timed out, killed) after the core had published its draft.
    std::filesystem::path receipt;
};

// The installed runtime's interpreter, else "python3" from PATH.
std::filesystem::path resolve_python_executable();
// Where the core is expected when none is found: beside the program, where a
// build tree links the checkout's python_core.
std::filesystem::path dev_python_core_dir();
// The shipped core in the shipped-resource places (app/shipped_resources.h):
// resources/tarvo-python-core/x86_64, tarvo-python-core/x86_64, then the same
// without x86_64; the first with a tarvo_core package folder.
std::optional<std::filesystem::path> find_bundled_python_core_dir(const host::App* app);
std::filesystem::path resolve_python_core_dir(const host::App* app);
std::filesystem::path resolve_base_draft_dir(const host::App* app);
PythonCoreLocation resolve_python_core_location(const host::App* app);

// The module bootstraps, exactly as the core expects to be started.
extern const char* const kDraftEngineBootstrap;
extern const char* const kTemplateRunnerBootstrap;
extern const char* const kTemplatePreviewBootstrap;
extern const char* const kPresetPackerBootstrap;

// A core's standard error, trimmed, cut where a Python traceback begins:
// what the core said before it, and the traceback itself (empty without one).
struct CoreStderr {
    std::string said;
    std::string traceback;
};
CoreStderr split_python_traceback(std::string_view stderr_text);

// What a finished run printed, read by the result rules: success only for
// exit 0 and an object whose `ok` is true; otherwise its `message` (else
// `error`) when that is non-blank text, else "新草稿引擎生成失败。", then a
// line break and the standard error, the whole trimmed. A traceback in the
// standard error is left out (it goes to the client's log); only when the
// core gave no message of its own does its last line, the exception, stay.
Result<json::Value> read_core_result(int exit_code, std::string_view stdout_text, std::string_view stderr_text);
// The preset packer's own rules: `error` before `message`, no standard
// error, "预设打包失败。" for a missing or blank text.
Result<json::Value> read_packer_result(int exit_code, std::string_view stdout_text, std::string_view stderr_text);

Result<json::Value> run_draft_engine(const PythonCoreLocation& where, const DraftEngineRequest& request);
Result<json::Value> run_python_core_runner(const PythonCoreLocation& where, const PythonCoreRunRequest& request,
                                           bool preview);
Result<json::Value> run_preset_packer(const PythonCoreLocation& where, const std::filesystem::path& pack_request);

// Puts right what a core ended from outside (a cancel, a stop, a crash of
// the client) left in the drafts folder, as the engine itself does before
// its next draft: the staging folder of an engine that no longer runs and
// the empty folder that claimed the draft's name go, a draft it had moved
// aside comes back, and the temporary files of a root index write that
// never ended go (taken while the index's lock is free, so no writer is
// mid-way), so only whole drafts are ever there. Quick: no child is started.
Status sweep_draft_leftovers(const std::filesystem::path& drafts_root);

// Where things were found, computed afresh.
json::Object python_core_status(const host::App* app);

}  // namespace tarvo::generation
