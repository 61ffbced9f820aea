#include "ipc/dispatcher.h"

#include <exception>
#include <stdexcept>

#include "app/allocator.h"
#include "app/store_notices.h"

namespace tarvo::ipc {

void CommandRegistry::add(std::string name, Entry entry) {
    if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
    entries_.emplace(std::move(name), std::move(entry));
}

void CommandRegistry::add_sync(std::string name, Handler handler) {
    add(std::move(name), Entry{Entry::Kind::serial, {}, std::move(handler)});
}

void CommandRegistry::add_blocking(std::string name, Handler handler) {
    add(std::move(name), Entry{Entry::Kind::blocking, {}, std::move(handler)});
}

void CommandRegistry::add_blocking(std::string name, PiecesHandler handler) {
    add(std::move(name), Entry{Entry::Kind::blocking, {}, {}, std::move(handler)});
}

void CommandRegistry::add_async(std::string name, std::string abnormal_prefix, Handler handler) {
    add(std::move(name), Entry{Entry::Kind::async, std::move(abnormal_prefix), std::move(handler)});
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

namespace {

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Reads, runs and answers one call. An exception escaping the body is an
// abnormal end: the command's prefix and the description, never a silence.
// A store notice the body tells goes to the dock only after the reply, and
// only if the reply did not carry it.
void run_call(const CommandRegistry::Entry& entry, Invoke& invoke) {
    const StoreNoticeSinkHold notices_after_reply;
    Reply reply;
    try {
        Call call(invoke);
        if (entry.pieces) {
            auto result = entry.pieces(call);
            if (result) return invoke.reply.send_pieces(std::move(*result));
            reply = std::unexpected<std::string>(std::move(result.error()));
        } else {
            auto result = entry.handler(call);
            reply = result ? Reply(std::move(*result)) : std::unexpected<std::string>(std::move(result.error()));
        }
    } catch (...) {
        const bool async = entry.kind == CommandRegistry::Entry::Kind::async;
        const std::string prefix = async ? entry.abnormal_prefix : "命令执行失败：";
        reply = std::unexpected<std::string>(prefix + describe_exception(std::current_exception()));
    }
    invoke.reply.send(std::move(reply));
}

}  // namespace

void Dispatcher::run_pool_call(const CommandRegistry::Entry& entry, Invoke& invoke) {
    pool_calls_.fetch_add(1);
    run_call(entry, invoke);
    // An analysis of a large draft frees hundreds of megabytes on a pool
    // thread; the allocator keeps them in that thread's arena, so the client
    // would stay at its peak for good. Once no pool call runs, the free pages
    // go back (a few hundred microseconds on a quiet heap).
    if (pool_calls_.fetch_sub(1) == 1) give_back_free_pages();
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, std::size_t max_blocking_workers)
    : registry_(std::move(registry)), blocking_(max_blocking_workers, "ipc-blocking"), serial_(1, "ipc-serial") {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch_command(Invoke& invoke) {
    const auto* entry = registry_->find(invoke.command);
    if (entry == nullptr) return false;
    // The invoke moves into the job whole: no argument is read here.
    auto call = std::make_shared<Invoke>(std::move(invoke));
    auto pool_job = [this, entry, call]() { run_pool_call(*entry, *call); };
    switch (entry->kind) {
        case CommandRegistry::Entry::Kind::serial:
            serial_.post([entry, call]() { run_call(*entry, *call); });
            break;
        case CommandRegistry::Entry::Kind::blocking:
            // Handed over from the serial thread, so it starts after every
            // command that arrived before it.
            serial_.post([this, job = std::move(pool_job)]() mutable { blocking_.post(std::move(job)); });
            break;
        case CommandRegistry::Entry::Kind::async:
            blocking_.post(std::move(pool_job));
            break;
    }
    return true;
}

void Dispatcher::invoke_handler(Invoke invoke) {
    if (!dispatch_command(invoke)) invoke.reply.reject("Command " + invoke.command + " not found");
}

void Dispatcher::drain() {
    serial_.wait_idle();
    blocking_.wait_idle();
}

bool Dispatcher::drain_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The serial thread first: it may still hand blocking calls over.
    return serial_.wait_idle_until(deadline) && blocking_.wait_idle_until(deadline);
}

}  // namespace tarvo::ipc
