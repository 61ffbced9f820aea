/*
 * Runs the Python cores as child processes and turns what they print into a JSON result or a
 * failure text. A caller first resolves the interpreter and core folder, then picks a run
 * function, which builds the arguments, starts the child and has its exit code and both streams
 * read. Runs that make a draft also consult a receipt, before the start and after a failure, so
 * that a draft already published is not lost or made twice. Separate from this, one function
 * clears what killed engines left in the drafts folder, and another reports which core and
 * interpreter are in use.
 */
#include "generation/python_core.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/shipped_resources.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "generation/draft_receipt.h"
#include "platform/child_limits.h"
#include "platform/process.h"
#include "runtime/agent_kit.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/python_runtime.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

// Given to the interpreter with -c, so sys.argv[1] is the first argument behind the code: the core
// folder. It goes to the front of sys.path, which makes the package there win over an installed
// one. The other arguments move up behind a program name, and what main returns becomes the exit
// code.
const char* const kDraftEngineBootstrap =
    "import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = ['tarvo_draft_engine', "
    "*sys.argv[2:]]; from tarvo_draft_engine.runner import main; raise SystemExit(main())";
const char* const kTemplateRunnerBootstrap =
    "import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = ['tarvo_core', *sys.argv[2:]]; "
    "from tarvo_core.runner import main; raise SystemExit(main())";
const char* const kTemplatePreviewBootstrap =
    "import sys; sys.path.insert(0, sys.argv[1]); sys.argv = ['tarvo_core.template_preview', *sys.argv[2:]]; from "
    "tarvo_core.template_preview import main; raise SystemExit(main())";
// This one adds --request itself, so the caller passes just the core folder and the path of the
// request file.
const char* const kPresetPackerBootstrap =
    "import sys; sys.path.insert(0, sys.argv[1]); sys.argv = ['tarvo_core.local_template_import', '--request', "
    "sys.argv[2]]; from tarvo_core.local_template_import import main; raise SystemExit(main())";

namespace {

constexpr const char* kDefaultFailure = "新草稿引擎生成失败。";
constexpr std::string_view kTracebackHead = "Traceback (most recent call last):";

// Both variables make Python write UTF-8 whatever the locale is, which the reading of its JSON and
// messages counts on. When no ffmpeg is found the variable is left out and the run goes on.
std::vector<std::pair<std::string, std::string>> core_environment(bool with_ffmpeg) {
    std::vector<std::pair<std::string, std::string>> env{{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    if (with_ffmpeg) {
        if (auto ffmpeg = runtime::find_ffmpeg_tools("ffmpeg")) env.emplace_back("TARVO_FFMPEG", ffmpeg->string());
    }
    return env;
}

// The whole run: a generous fixed limit (a hung core must not hold the job
// queue or a template import for good), both streams captured, an empty
// standard input.
Result<platform::ProcessResult> run_core(const PythonCoreLocation& where, std::vector<std::string> args,
                                         bool with_ffmpeg) {
    platform::ProcessRequest request;
    request.program = where.python;
    request.args = std::move(args);
    request.extra_env = core_environment(with_ffmpeg);
    request.stdin_data = std::string();
    request.cancel = where.cancel;
    request.timeout = platform::child_limit(platform::ChildWork::draft_engine);
    // An empty receipt path means a run that makes no draft; the child is then not told of any
    // receipt.
    if (!where.receipt.empty()) request.extra_env.emplace_back(kDraftReceiptEnv, where.receipt.string());
    return platform::run_process(request);
}

// A child that did not exit by itself gets -1, so its leftover exit_code cannot be taken for a
// success.
int exit_code_of(const platform::ProcessResult& result) { return result.exited ? result.exit_code : -1; }

// Bytes that are no valid UTF-8 are mended before the trimming, since a child may print anything.
std::string trimmed(std::string_view text) { return trim_unicode_copy(to_valid_utf8(text)); }

// Asked before the start, so that a missing folder is named in the message instead of showing up
// as a failed Python import.
Status require_core_dir(const PythonCoreLocation& where) {
    if (!exists_no_follow(where.core_dir)) return fail("找不到青禾内部 Python 核心目录：" + display_path(where.core_dir));
    return {};
}

std::string timeout_text() {
    // Reads the same limit that run_core sets, so the message and the enforced time agree.
    return platform::child_timeout_message(platform::ChildWork::draft_engine,
                                           platform::child_limit(platform::ChildWork::draft_engine));
}

// A draft-making run: what its receipt shows of a draft published already
// answers for it, before the core starts and after a run that was lost.
template <class Run>
Result<json::Value> run_for_draft(const PythonCoreLocation& where, Run&& run) {
    if (auto published = published_draft_answer(where.receipt)) return std::move(*published);
    auto result = run();
    // A failure of whatever kind, a timeout or cancel included, leads to a second look at the
    // receipt, as the draft may have been published before the run was lost. If the receipt shows
    // nothing, the run's own error is returned.
    if (!result) {
        if (auto published = published_draft_answer(where.receipt)) return std::move(*published);
    }
    return result;
}

Result<json::Value> finish_core_run(Result<platform::ProcessResult> run) {
    // The three ways of not finishing are told apart before the output is read; half-written
    // output of a stopped child would otherwise be reported as a failure of the core.
    if (!run) return fail("启动 Python 核心失败：" + run.error());
    if (run->cancelled) return fail(std::string("Python 核心已取消。"));
    if (run->timed_out) return fail(timeout_text());
    auto result = read_core_result(exit_code_of(*run), run->stdout_text, run->stderr_text);
    if (!result) {
        if (auto traceback = split_python_traceback(run->stderr_text).traceback; !traceback.empty()) {
            std::cerr << "Python 核心运行失败：" << result.error() << "\n" << traceback << "\n";
        }
    }
    return result;
}

}  // namespace

fs::path resolve_python_executable() {
    if (auto installed = runtime::find_runtime_python()) return *installed;
    return "python3";
}

fs::path dev_python_core_dir() { return expected_shipped_resource("tarvo-python-core"); }

std::optional<fs::path> find_bundled_python_core_dir(const host::App* app) {
    // Without an app the resource folder is empty. A folder counts as the core only when it has a
    // tarvo_core folder inside, so an empty or half-copied one is passed over.
    return find_shipped_resource(app != nullptr ? app->resource_dir() : fs::path(),
                                 {fs::path("tarvo-python-core") / "x86_64", "tarvo-python-core"},
                                 [](const fs::path& candidate) { return is_dir_at(candidate / "tarvo_core"); });
}

fs::path resolve_python_core_dir(const host::App* app) {
    // The bundled core goes first. The fallback is returned without a check, so it is
    // require_core_dir that reports it if it is not there.
    if (auto bundled = find_bundled_python_core_dir(app)) return *bundled;
    return dev_python_core_dir();
}

fs::path resolve_base_draft_dir(const host::App* app) {
    if (app != nullptr && !app->resource_dir().empty()) {
        const fs::path r = app->resource_dir();
        // The first candidate that exists is taken, in this order; if none does, the agent kit's
        // folder is returned without a check.
        for (const fs::path& candidate : {r / "resources" / "TarvoDrafts", r / "TarvoDrafts",
                                          r / "tarvo-agent-kit" / "TarvoDrafts", r / "hot-template-generator" / "TarvoDrafts"}) {
            if (exists_no_follow(candidate)) return candidate;
        }
    }
    return runtime::resolve_agent_kit_dir(app) / "TarvoDrafts";
}

PythonCoreLocation resolve_python_core_location(const host::App* app) {
    // Only the interpreter and the core folder are set here. Receipt and cancel keep their
    // defaults until the caller fills them in.
    return {.python = resolve_python_executable(), .core_dir = resolve_python_core_dir(app)};
}

CoreStderr split_python_traceback(std::string_view stderr_text) {
    const std::string text = trimmed(stderr_text);
    // The cut is made at the first traceback, so a chain of several stays together. "low disk"
    // followed by a traceback gives "low disk" as the core's words and the rest as the traceback.
    const auto at = text.find(kTracebackHead);
    if (at == std::string::npos) return {text, {}};
    return {trim_unicode_copy(text.substr(0, at)), text.substr(at)};
}

Result<json::Value> read_core_result(int exit_code, std::string_view stdout_text, std::string_view stderr_text) {
    auto document = json::parse(trimmed(stdout_text));
    // Success needs all of it: exit code 0, a JSON object, and an ok that is the boolean true. An
    // ok of 1 or "true" is a failure, as is a good document from a child that exited with another
    // code.
    if (exit_code == 0 && document && document->is_object()) {
        const auto& object = document->get_object();
        if (auto ok = object.find("ok"); ok != object.end() && ok->value().is_bool() && ok->value().get_bool()) {
            return std::move(*document);
        }
    }
    std::optional<std::string> message;
    if (document && document->is_object()) {
        const auto& object = document->get_object();
        auto chosen = object.find("message");
        // The error member is read only when there is no message member at all.
        if (chosen == object.end()) chosen = object.find("error");
        if (chosen != object.end() && chosen->value().is_string() && !is_blank(chosen->value().get_string())) {
            message = std::string(trim_unicode(chosen->value().get_string()));
        }
    }
    // The agent gets the core's own words; a traceback is for the log
    // (finish_core_run writes it there). Without a message of the core's,
    // the exception's own line says what went wrong.
    auto [said, traceback] = split_python_traceback(stderr_text);
    if (!message && !traceback.empty()) {
        // For a traceback ending in "ValueError: bad plan" just that line is added to the core's
        // words. The text was trimmed before, so the last line is not an empty one.
        const auto last = traceback.rfind('\n');
        said = trim_unicode_copy(said + "\n" + traceback.substr(last == std::string::npos ? 0 : last + 1));
    }
    return fail(trim_unicode_copy(message.value_or(kDefaultFailure) + "\n" + said));
}

Result<json::Value> read_packer_result(int exit_code, std::string_view stdout_text, std::string_view stderr_text) {
    auto document = json::parse(stdout_text);
    // Output that is no JSON means the packer did not get as far as answering, so the failure
    // speaks of the environment and quotes the error stream.
    if (!document) {
        // The first 1000 characters of what the interpreter said.
        const std::string detail = to_valid_utf8(stderr_text);
        std::size_t pos = 0;
        // Each step moves pos past one whole character, so the cut never falls inside a multi-byte
        // one.
        for (int n = 0; n < 1000 && pos < detail.size(); ++n) decode_utf8(detail, pos);
        return fail("预设打包核心无法启动，请检查完整运行环境：" + trim_unicode_copy(detail.substr(0, pos)));
    }
    if (exit_code == 0 && document->is_object()) {
        const auto& object = document->get_object();
        if (auto ok = object.find("ok"); ok != object.end() && ok->value().is_bool() && ok->value().get_bool()) {
            return std::move(*document);
        }
    }
    // A blank text explains nothing: it counts as missing.
    if (document->is_object()) {
        const auto& object = document->get_object();
        // Here error comes before message, and a blank one passes the turn to the next, unlike in
        // read_core_result.
        for (const char* key : {"error", "message"}) {
            auto it = object.find(key);
            if (it != object.end() && it->value().is_string() && !is_blank(it->value().get_string())) {
                return fail(std::string(it->value().get_string()));
            }
        }
    }
    return fail(std::string("预设打包失败。"));
}

Result<json::Value> run_draft_engine(const PythonCoreLocation& where, const DraftEngineRequest& request) {
    TRY(require_core_dir(where));
    // The order matters up to the core folder, because the bootstrap takes it from the first place
    // and hands on the rest, beginning with create, as the engine's own command line.
    std::vector<std::string> args{"-c",       kDraftEngineBootstrap,       where.core_dir.string(),
                                  "create",   "--plan",                    request.plan_path.string(),
                                  "--draft-output-dir", request.draft_output_dir.string()};
    if (request.resource_root) {
        args.push_back("--resource-root");
        args.push_back(request.resource_root->string());
    }
    if (request.template_manifest) {
        args.push_back("--template-manifest");
        args.push_back(request.template_manifest->string());
    }
    if (request.legacy_plan) args.push_back("--legacy-plan");
    if (request.overwrite) args.push_back("--overwrite");
    // The arguments are moved into the run, which is fine because run_for_draft calls it at most
    // once. When the receipt already answers, it is not called.
    return run_for_draft(where, [&] { return finish_core_run(run_core(where, std::move(args), true)); });
}

Result<json::Value> run_python_core_runner(const PythonCoreLocation& where, const PythonCoreRunRequest& request,
                                           bool preview) {
    TRY(require_core_dir(where));
    std::vector<std::string> args{"-c",
                                  preview ? kTemplatePreviewBootstrap : kTemplateRunnerBootstrap,
                                  where.core_dir.string(),
                                  "--mode",
                                  request.mode,
                                  "--plan",
                                  request.plan.string(),
                                  "--template-config",
                                  request.template_config.string(),
                                  "--template-dir",
                                  request.template_dir.string(),
                                  "--draft-output-dir",
                                  request.draft_output_dir.string(),
                                  "--base-draft-dir",
                                  request.base_draft_dir.string()};
    if (preview) {
        // A preview makes no draft: with the receipt cleared on a copy, an earlier draft's answer
        // cannot stand in for the preview, and the child is not told of the receipt.
        PythonCoreLocation no_draft = where;
        no_draft.receipt.clear();
        return finish_core_run(run_core(no_draft, std::move(args), false));
    }
    return run_for_draft(where, [&] { return finish_core_run(run_core(where, std::move(args), false)); });
}

Result<json::Value> run_preset_packer(const PythonCoreLocation& located, const fs::path& pack_request) {
    PythonCoreLocation where = located;
    where.receipt.clear();  // the packer makes no draft
    auto run = run_core(where, {"-c", kPresetPackerBootstrap, where.core_dir.string(), pack_request.string()}, false);
    // The packer has its own texts for a failed start and a cancel and its own reader, so
    // finish_core_run is not used here.
    if (!run) return fail("启动预设打包核心失败：" + run.error());
    if (run->cancelled) return fail(std::string("预设打包已取消。"));
    if (run->timed_out) return fail(timeout_text());
    return read_packer_result(exit_code_of(*run), run->stdout_text, run->stderr_text);
}

Status sweep_draft_leftovers(const fs::path& drafts_root) {
    // The engine's own names: ".<draft>.tarvo-staging-<pid>" for the draft
    // being written, ".<draft>.tarvo-old-<pid>" for one it moved aside to
    // replace it. Sorted, a moved-aside draft is back before the staging's
    // claim is looked at, so that claim is no longer empty.
    static const std::regex leftover(R"(^\.(.+)\.tarvo-(staging|old)-([0-9]+)$)");
    // What the engine's atomic write of the root index names its temporary file.
    static const std::regex index_temp(R"(^\.tmp-[A-Za-z0-9_]+\.part$)");
    std::vector<fs::path> entries;
    std::error_code ec;
    // The names are collected first because the loop below removes and renames entries of this
    // very folder. An error while reading ends the loop and stays in ec for the checks that
    // follow.
    for (fs::directory_iterator it(drafts_root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A drafts folder not made yet holds nothing to sweep.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return fail("清理未完成的草稿失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        std::smatch match;
        const std::string name = path.filename().string();
        if (!std::regex_match(name, match, leftover)) continue;
        // Only what an engine that no longer runs left behind (one killed
        // with its client is a zombie until it is collected).
        if (match[3].length() > 9) continue;
        // At most nine digits get here, so the largest value, 999999999, fits both the long and a
        // 32-bit pid.
        const auto pid = static_cast<pid_t>(std::stol(match[3].str()));
        // Leftovers of this process or of one still running may be in use and stay where they are.
        if (pid == ::getpid() || process_running(pid)) continue;
        struct stat st {};
        // lstat does not follow links, so a link with such a name is left alone and only a real
        // folder goes on.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The draft's name is what stands between the first dot and the suffix: ".a.tarvo-old-12"
        // belongs to "a".
        const fs::path final_dir = drafts_root / match[1].str();
        if (match[2] == "staging") {
            // A failed removal or rename is not reported; the entry stays and the sweep goes on
            // with the next one.
            fs::remove_all(path, ec);
            ::rmdir(final_dir.c_str());  // only an empty claim: a written draft is never empty
        } else if (exists_no_follow(final_dir)) {
            fs::remove_all(path, ec);  // the replacement was already in place
        } else {
            // The draft was moved aside but its replacement never arrived, so the old one gets its
            // name back instead of being deleted.
            fs::rename(path, final_dir, ec);
        }
    }
    // Every writer of the index holds its lock while its temporary file is
    // there: with the lock free, such a file is one a killed writer left.
    // (The lock is looked at only when there is such a file: taking it
    // makes its lock file.)
    std::vector<fs::path> temps;
    for (const auto& path : entries) {
        struct stat st {};
        if (std::regex_match(path.filename().string(), index_temp) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            temps.push_back(path);
        }
    }
    if (temps.empty()) return {};
    auto index_lock = StoreLock::try_acquire(drafts_root / "root_meta_info.json");
    // A lock that is held, or cannot be taken, is no failure of the sweep: the files are left for
    // a later one. Once taken, the lock is kept until the function returns, so the files are
    // removed under it.
    if (!index_lock || !index_lock->has_value()) return {};
    for (const auto& path : temps) ::unlink(path.c_str());
    return {};
}

json::Object python_core_status(const host::App* app) {
    // The resolved folder is the bundled one if that was found and the development one otherwise,
    // which is also what mode says. Paths are given with a separate flag for their existence, as a
    // resolved path need not exist.
    const fs::path resolved = resolve_python_core_dir(app);
    const auto bundled = find_bundled_python_core_dir(app);
    const fs::path dev = dev_python_core_dir();
    const fs::path runtime_dir = runtime_root_dir() / std::string(runtime::kPythonRuntimeName);
    const auto python = runtime::find_runtime_python();
    json::Object o;
    o["resource_name"] = "tarvo-python-core";
    o["resolved_dir"] = display_path(resolved);
    o["resolved_dir_exists"] = exists_no_follow(resolved);
    o["bundled_dir"] = bundled ? json::Value(display_path(*bundled)) : json::Value(nullptr);
    o["dev_source_dir"] = display_path(dev);
    o["dev_source_dir_exists"] = exists_no_follow(dev);
    o["runtime_dir"] = display_path(runtime_dir);
    o["runtime_dir_exists"] = exists_no_follow(runtime_dir);
    o["runtime_python"] = python ? json::Value(display_path(*python)) : json::Value(nullptr);
    o["runtime_installed"] = python.has_value();
    o["arch"] = "x86_64";
    o["mode"] = bundled ? "bundled" : "dev_source";
    return o;
}

}  // namespace tarvo::generation
