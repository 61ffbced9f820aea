#pragma once
// The strict HTTP/1.1 reader of a request head and its body's length.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/http/http_server.h"

namespace tarvo::http::detail {

// The head of a request (up to and including the last header line's CRLF):
// parsed into `request`, or the status to refuse it with.
std::optional<int> parse_head(std::string_view head, const ServerOptions& options, Request& request);

// The body's length from Content-Length, or the status to refuse it with.
std::variant<std::uint64_t, int> body_length(const Request& request, const ServerOptions& options);

}  // namespace tarvo::http::detail
