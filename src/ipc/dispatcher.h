#pragma once
// The one entry point of the page's native commands: matches the name, reads
// the named arguments, runs the body and answers the call exactly once.
// Synchronous commands run one at a time, in arrival order, on the serial
// command thread. Commands that may wait on the outside world (outside files,
// child processes, the network, or a lock such work holds) and async commands
// run on the blocking pool, so none of them can hold the serial thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/thread_pool.h"
#include "ipc/args.h"
#include "ipc/invoke.h"

namespace tarvo::ipc {

// What a body sees of its call: the argument readers and the framework
// parameters (app, window).
class Call {
public:
    explicit Call(const Invoke& invoke) : invoke_(invoke), args_(invoke) {}
    Args& args() { return args_; }
    const std::string& command() const { return invoke_.command; }
    host::App& app() const { return *invoke_.app; }
    const std::shared_ptr<host::App>& app_ptr() const { return invoke_.app; }
    const std::shared_ptr<host::Window>& window() const { return invoke_.window; }

private:
    const Invoke& invoke_;
    Args args_;
};

// A command's glue: reads its arguments, runs its body and gives the reply as
// JSON text (see replies.h), or one error text.
using Handler = std::function<Result<std::string>(Call&)>;
// The same for a reply written as it is sent (a large record, see ReplyPieces).
using PiecesHandler = std::function<Result<ReplyPieces>(Call&)>;

class CommandRegistry {
public:
    void add_sync(std::string name, Handler handler);
    // A synchronous command whose body may wait on the outside world: still
    // one reply, answered like add_sync's, but the body runs on the blocking
    // pool. It starts once every command that arrived before it has left the
    // serial thread, so it sees what they changed; later commands do not wait
    // for it. Its stores take their own locks.
    void add_blocking(std::string name, Handler handler);
    // add_blocking() for a body whose reply is written as it is sent.
    void add_blocking(std::string name, PiecesHandler handler);
    // `abnormal_prefix` starts the error text when the work ends abnormally
    // (an exception escaped it): the prefix, then the description.
    void add_async(std::string name, std::string abnormal_prefix, Handler handler);

    struct Entry {
        enum class Kind { serial, blocking, async };
        Kind kind = Kind::serial;
        std::string abnormal_prefix;
        Handler handler;
        PiecesHandler pieces;  // instead of handler, when set
    };
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }

private:
    void add(std::string name, Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const CommandRegistry> registry, std::size_t max_blocking_workers = 64);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True for a registered name, whatever then becomes of the call (the
    // invoke is taken over). False for any other name: the invoke is left
    // untouched for the host to answer.
    bool dispatch_command(Invoke& invoke);

    // Hands the invoke to dispatch_command and answers an unknown name with
    // "Command <name> not found".
    void invoke_handler(Invoke invoke);

    // Waits until every queued call has been answered (tests).
    void drain();
    // As drain, for at most `limit`; false when a call was still running then
    // (shutdown: a body stuck on the outside world is not waited for).
    bool drain_for(std::chrono::milliseconds limit);

private:
    // Runs a call of the blocking pool and, when it was the last one running,
    // gives the memory it freed back to the system.
    void run_pool_call(const CommandRegistry::Entry& entry, Invoke& invoke);

    std::shared_ptr<const CommandRegistry> registry_;
    std::atomic<std::size_t> pool_calls_{0};
    // Declared first so it is destroyed last: the serial thread's remaining
    // jobs may still hand calls over to it.
    ThreadPool blocking_;
    ThreadPool serial_;
};

}  // namespace tarvo::ipc
