/*
 * Builds a throwaway Python core in a temporary folder, where each runnable module is the same
 * small script, and steers it through files. The behaviour a test sets goes into behaviour.json,
 * which the script reads at each start; the script appends one JSON line per run to calls.jsonl,
 * which last_call() reads back. Set the behaviour before launching the core, as a run that has
 * already read it won't notice a change.
 */
#include "support/generation/fake_python_core.h"

#include <gtest/gtest.h>

#include "app/fs.h"
#include "platform/process.h"
#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

namespace {

// Both packages sit directly under ROOT, so they share the two files. Standard input is read to
// its end before the call is recorded, so the launcher must close it; hanging and killing come
// after the record. chr(41) is the closing bracket, which written before a quote would end this
// raw string.
constexpr const char* kModule = R"(import json, os, signal, sys, time
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

def main():
    with open(os.path.join(ROOT, "behaviour.json"), encoding="utf-8") as f:
        behaviour = json.load(f)
    call = {"module": __name__, "argv": sys.argv, "stdin": sys.stdin.read()}
    for name in ("PYTHONIOENCODING", "PYTHONUTF8", "TARVO_FFMPEG"):
        call[name] = os.environ.get(name)
    with open(os.path.join(ROOT, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(call) + "\n")
    if behaviour.get("hang"):
        time.sleep(600)
    if behaviour.get("kill_caller"):
        # The runner's guard is the parent; the client is the guard's parent.
        with open("/proc/%d/stat" % os.getppid()) as stat:
            client = int(stat.read().rpartition(chr(41))[2].split()[1])
        os.kill(client, signal.SIGKILL)
        return 1
    sys.stdout.write(behaviour.get("stdout", ""))
    sys.stderr.write(behaviour.get("stderr", ""))
    return behaviour.get("exit", 0)
)";

}  // namespace

FakePythonCore::FakePythonCore() : dir_(make_temp_dir("fake-core")) {
    for (const char* module : {"tarvo_core/runner.py", "tarvo_core/template_preview.py",
                               "tarvo_core/local_template_import.py", "tarvo_draft_engine/runner.py"}) {
        write_text_file(dir_ / module, kModule);
    }
    write_text_file(dir_ / "tarvo_core" / "__init__.py", "");
    write_text_file(dir_ / "tarvo_draft_engine" / "__init__.py", "");
    answer(R"({"ok":true})");
}

// Replaces the whole file, so nothing of an earlier answer, hang or kill carries over.
void FakePythonCore::write_behaviour(const json::Value& behaviour) {
    write_text_file(dir_ / "behaviour.json", json::write_compact(behaviour));
}

void FakePythonCore::answer(const std::string& stdout_text, const std::string& stderr_text, int exit_code) {
    write_behaviour(json::Object{{"stdout", stdout_text}, {"stderr", stderr_text}, {"exit", exit_code}});
}

void FakePythonCore::hang() { write_behaviour(json::Object{{"hang", true}}); }

void FakePythonCore::kill_caller() { write_behaviour(json::Object{{"kill_caller", true}}); }

generation::PythonCoreLocation FakePythonCore::location() const {
    // The distribution's interpreter: a version-manager shim on PATH costs a
    // second or more per start.
    const fs::path system_python = "/usr/bin/python3";
    if (exists_at(system_python)) return {.python = system_python, .core_dir = dir_};
    return {.python = platform::find_executable("python3").value_or("python3"), .core_dir = dir_};
}

json::Value FakePythonCore::last_call() const {
    const std::string calls = read_text_file(dir_ / "calls.jsonl");
    // For "A\nB\n" end is 2 and start is 1, which leaves "B". With a single line start is npos and
    // the text is taken from 0; an empty log gives an empty string, which fails to parse and is
    // reported below.
    const auto end = calls.find_last_not_of('\n');
    const auto start = calls.rfind('\n', end);
    auto value = json::parse(calls.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1));
    if (!value) {
        ADD_FAILURE() << "the fake core recorded no call";
        return json::Value();
    }
    return *value;
}

}  // namespace tarvo::testing
