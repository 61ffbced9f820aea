#pragma once
// Reply writers: every success reply is compact JSON text.

#include <string>
#include <string_view>

#include "app/json.h"
#include "ipc/invoke.h"

namespace tarvo::ipc {

// A document the body built: object keys in ascending byte order.
inline std::string reply_json(const json::Value& value) { return json::write_compact(value); }
// A record with a declared field order: keys as the object holds them.
inline std::string reply_record(const json::Value& value) { return json::write_compact_ordered(value); }
// reply_record() written as it is sent, in pieces, from the record the reply
// keeps until then.
ReplyPieces reply_record_in_pieces(json::Value value);
inline std::string reply_text(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}
inline std::string reply_null() { return "null"; }

}  // namespace tarvo::ipc
