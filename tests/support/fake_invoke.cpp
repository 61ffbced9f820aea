/*
 * Runs a command through the dispatcher and turns its asynchronous reply into a return value. The
 * invoke variants differ in the payload they build; run adds the fake app and a reply channel that
 * fulfils a promise, dispatches, then blocks on the future. FakeApp records events and directories
 * under one mutex and hands out copies, so a test can read them while a command on another thread
 * still emits.
 */
#include "support/fake_invoke.h"

#include <future>
#include <stdexcept>

namespace tarvo::testing {

FakeApp::FakeApp() = default;

void FakeApp::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
}

Status FakeApp::allow_asset_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    allowed_.push_back(dir);
    return {};
}

std::vector<FakeApp::Event> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::filesystem::path> FakeApp::allowed_dirs() const {
    std::lock_guard lock(mutex_);
    return allowed_;
}

json::Value InvokeOutcome::value() const {
    if (!ok) throw std::runtime_error("the call was rejected: " + text);
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("the reply is not JSON: " + text);
    return *parsed;
}

CommandHarness::CommandHarness(std::shared_ptr<ipc::CommandRegistry> registry)
    : app_(std::make_shared<FakeApp>()), dispatcher_(std::make_shared<ipc::Dispatcher>(std::move(registry))) {}

InvokeOutcome CommandHarness::run(ipc::Invoke invoke) {
    // Shared with the reply callback, which may run after this call has timed out and thrown; a
    // promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<InvokeOutcome>>();
    auto future = promise->get_future();
    invoke.app = app_;
    invoke.reply = ipc::ReplyChannel([promise](ipc::Reply reply) {
        InvokeOutcome outcome;
        outcome.answered = true;
        outcome.ok = reply.has_value();
        outcome.text = reply ? std::move(*reply) : std::move(reply.error());
        promise->set_value(std::move(outcome));
    });
    dispatcher_->invoke_handler(std::move(invoke));
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        throw std::runtime_error("no reply within 120 s");
    }
    return future.get();
}

InvokeOutcome CommandHarness::invoke(const std::string& name, const json::Value& args) {
    ipc::Invoke call;
    call.command = name;
    call.payload = args;
    return run(std::move(call));
}

InvokeOutcome CommandHarness::invoke_json(const std::string& name, std::string_view args_json) {
    auto args = json::parse(args_json);
    // Malformed text is a mistake in the test, so it throws here and does not count as a rejected
    // call.
    if (!args) throw std::runtime_error("bad test JSON: " + args.error());
    return invoke(name, *args);
}

InvokeOutcome CommandHarness::invoke_raw(const std::string& name, std::string bytes) {
    ipc::Invoke call;
    call.command = name;
    call.payload = ipc::RawPayload{std::move(bytes)};
    return run(std::move(call));
}

}  // namespace tarvo::testing
