/*
 * Carries a command's answer to the page through callbacks supplied by the host. resolve and
 * reject both go through send, and a reply in pieces falls back to send when no pieces callback
 * was given. An empty sink_ marks the call as answered, which silences later sends and the
 * destructor.
 */
#include "ipc/invoke.h"

#include <utility>

namespace tarvo::ipc {

std::string ReplyPieces::text() const {
    std::string out;
    out.reserve(size);
    write([&out](std::string_view piece) { out.append(piece); });
    return out;
}

ReplyChannel::ReplyChannel(Sink sink) : sink_(std::move(sink)) {}

ReplyChannel::ReplyChannel(Sink sink, PiecesSink pieces) : sink_(std::move(sink)), pieces_(std::move(pieces)) {}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
        // The call this channel still owes an answer is rejected before its sink is overwritten.
        if (sink_) sink_(std::unexpected<std::string>("命令未返回结果。"));
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
        pieces_ = std::move(other.pieces_);
        other.pieces_ = nullptr;
    }
    return *this;
}

ReplyChannel::~ReplyChannel() {
    if (sink_) sink_(std::unexpected<std::string>("命令未返回结果。"));
}

void ReplyChannel::send(Reply reply) {
    if (!sink_) return;  // answered already: a second answer is dropped
    auto sink = std::move(sink_);
    // A moved-from std::function has unspecified content, so only this makes the used check
    // reliable.
    sink_ = nullptr;
    sink(std::move(reply));
}

void ReplyChannel::send_pieces(ReplyPieces pieces) {
    if (!sink_) return;
    if (!pieces_) return send(Reply(pieces.text()));
    auto taker = std::move(pieces_);
    pieces_ = nullptr;
    sink_ = nullptr;
    taker(std::move(pieces));
}

void ReplyChannel::resolve(std::string json_text) { send(Reply(std::move(json_text))); }

void ReplyChannel::reject(std::string error_text) { send(std::unexpected<std::string>(std::move(error_text))); }

}  // namespace tarvo::ipc
