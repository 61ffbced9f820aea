#include "ipc/invoke.h"

#include <utility>

namespace tarvo::ipc {

ReplyChannel::ReplyChannel(Sink sink) : sink_(std::move(sink)) {}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
        if (sink_) sink_(std::unexpected<std::string>("命令未返回结果。"));
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

ReplyChannel::~ReplyChannel() {
    if (sink_) sink_(std::unexpected<std::string>("命令未返回结果。"));
}

void ReplyChannel::send(Reply reply) {
    if (!sink_) return;  // answered already: a second answer is dropped
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

void ReplyChannel::resolve(std::string json_text) { send(Reply(std::move(json_text))); }

void ReplyChannel::reject(std::string error_text) { send(std::unexpected<std::string>(std::move(error_text))); }

}  // namespace tarvo::ipc
