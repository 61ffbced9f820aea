/*
 * Turns a JSON record into a reply whose text is generated when the host asks for it.
 */
#include "ipc/replies.h"

#include <memory>
#include <utility>

namespace tarvo::ipc {

namespace {

constexpr std::size_t kReplyPiece = 64 << 10;

}  // namespace

ReplyPieces reply_record_in_pieces(json::Value value) {
    const json::WriteOptions options{.key_order = json::KeyOrder::insertion};
    // Shared, not copied, by whatever copies the writer.
    auto record = std::make_shared<const json::Value>(std::move(value));
    // Measured with the options the writer uses below, since size must equal the bytes written
    // later.
    const std::size_t size = json::written_size(*record, options);
    return ReplyPieces{.size = size, .write = [record, options](const std::function<void(std::string_view)>& each) {
                           json::write_in_pieces(*record, options, kReplyPiece, each);
                       }};
}

}  // namespace tarvo::ipc
