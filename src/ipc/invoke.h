#pragma once
// One call of the page to a native command, as a host hands it over with the
// shell's handle (app/host.h) a command body may reach through it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::ipc {

// What resolves (a JSON text) or rejects (an error text) the page's call.
using Reply = std::expected<std::string, std::string>;

// A reply text written as it is sent, straight from what the command built:
// a large record (a template's documents) is then never whole in memory
// beside the tree it is written from.
struct ReplyPieces {
    std::size_t size = 0;  // the text's exact length in bytes
    // Hands the text to `each` in order, a piece at a time.
    std::function<void(const std::function<void(std::string_view)>& each)> write;
    // The text whole, for a host that sends it so.
    std::string text() const;
};

// Answers the page exactly once. Dropping a channel that was never used
// rejects the call, so a page never waits forever on a lost reply.
class ReplyChannel {
public:
    using Sink = std::function<void(Reply)>;
    // Takes a reply written in pieces as it is sent (see ReplyPieces).
    using PiecesSink = std::function<void(ReplyPieces)>;
    ReplyChannel() = default;
    explicit ReplyChannel(Sink sink);
    ReplyChannel(Sink sink, PiecesSink pieces);
    ReplyChannel(ReplyChannel&&) noexcept = default;
    ReplyChannel& operator=(ReplyChannel&&) noexcept;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel();

    void resolve(std::string json_text);
    void reject(std::string error_text);
    void send(Reply reply);
    // Resolves with the pieces where the host takes them, else with their text whole.
    void send_pieces(ReplyPieces pieces);
    bool used() const { return !sink_; }

private:
    Sink sink_;
    PiecesSink pieces_;
};

// A raw byte payload (which no command accepts) rather than JSON.
struct RawPayload {
    std::string bytes;
};

struct Invoke {
    std::string command;
    std::variant<json::Value, RawPayload> payload = json::Value(json::Object{});
    std::shared_ptr<host::App> app;
    std::shared_ptr<host::Window> window;
    ReplyChannel reply;
};

}  // namespace tarvo::ipc
