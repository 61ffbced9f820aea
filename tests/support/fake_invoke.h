#pragma once
// A fake host for command tests: builds an invoke, dispatches it and waits for
// its one reply, and records what commands emit to the page.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"

namespace tarvo::testing {

class FakeApp : public host::App {
public:
    FakeApp();
    void emit(std::string_view event, const json::Value& payload) override;
    Status allow_asset_dir(const std::filesystem::path& dir) override;
    std::filesystem::path resource_dir() const override { return resource_dir_; }

    struct Event {
        std::string name;
        json::Value payload;
    };
    std::vector<Event> events() const;
    std::vector<std::filesystem::path> allowed_dirs() const;
    void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::filesystem::path> allowed_;
    std::filesystem::path resource_dir_;
};

struct InvokeOutcome {
    bool ok = false;
    std::string text;  // the reply's JSON text, or the error text
    bool answered = false;
    // The reply parsed (ok only).
    json::Value value() const;
};

// A dispatcher over the given registry with a fake app, for table tests.
class CommandHarness {
public:
    explicit CommandHarness(std::shared_ptr<ipc::CommandRegistry> registry);
    InvokeOutcome invoke(const std::string& name, const json::Value& args = json::Object{});
    InvokeOutcome invoke_json(const std::string& name, std::string_view args_json);
    InvokeOutcome invoke_raw(const std::string& name, std::string bytes);
    FakeApp& app() { return *app_; }
    ipc::Dispatcher& dispatcher() { return *dispatcher_; }

private:
    InvokeOutcome run(ipc::Invoke invoke);
    std::shared_ptr<FakeApp> app_;
    std::shared_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace tarvo::testing
