#pragma once
// The fixed wire (see FixedWire): how its request heads are read and how its
// answers are written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace tarvo::http::detail {

// Parses a head (the bytes before the blank line) into `read`; `body_limit`,
// when set, gives the body limit of this request instead of max_body_bytes.
void parse_fixed_head(std::string_view raw_head, std::size_t max_body_bytes, FixedRequestRead& read,
                      const std::function<std::size_t(const Request&)>& body_limit = {});

// Where the blank line after the head begins, searched from `from` within the
// first `max_header_bytes` bytes.
std::size_t find_fixed_head_end(std::string_view received, std::size_t from, std::size_t max_header_bytes);

// The head of an answer on a fixed wire: the status line, then the
// response's own headers in their order, Content-Length filled in.
std::string fixed_response_head(const FixedWire& wire, const Response& response);

// A whole answer on a fixed wire.
std::string fixed_answer(const FixedWire& wire, const Response& response);

// The wire's answer to a request that got no handler.
std::string fixed_refusal(const FixedWire& wire, ReadFailure why, std::string_view detail = {});

}  // namespace tarvo::http::detail
