#pragma once
// A stand-in Python core for the launcher's edge cases: every module records
// how it was started (argv, standard input, the environment the launcher
// sets) and prints what the test told it to, through the real bootstraps.

#include <filesystem>
#include <string>

#include "app/json.h"
#include "generation/python_core.h"

namespace tarvo::testing {

class FakePythonCore {
public:
    FakePythonCore();
    // What every module prints next, and its exit code.
    void answer(const std::string& stdout_text, const std::string& stderr_text = "", int exit_code = 0);
    // Every module sleeps for ten minutes (to be cancelled).
    void hang();
    // Every module kills the process that started it, as if the client were
    // killed while the core ran.
    void kill_caller();
    generation::PythonCoreLocation location() const;
    // {"module","argv","stdin","PYTHONIOENCODING","PYTHONUTF8","TARVO_FFMPEG"} of the last run.
    json::Value last_call() const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    void write_behaviour(const json::Value& behaviour);
    std::filesystem::path dir_;
};

}  // namespace tarvo::testing
