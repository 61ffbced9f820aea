#pragma once
// The answer of every local API route, and how it goes on the wire: a fixed
// head order, the API's own reason phrases, one request per connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/json.h"
#include "app/unique_fd.h"
#include "platform/http/http_server.h"

namespace tarvo::agent_api {

// The content type of every JSON answer.
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

struct JsonAnswer {
    json::Value value;
    std::uint16_t status = 200;
};
struct TextAnswer {
    std::string body;
    std::string content_type;
    std::uint16_t status = 200;
};
struct BytesAnswer {
    std::string body;
    std::string content_type;
    std::uint16_t status = 200;
};
struct BytesWithHeadersAnswer {
    std::string body;
    std::vector<http::Header> headers;  // written after the fixed lines, in order
    std::string content_type;
    std::uint16_t status = 200;
};
// A piece of an open file, read from disk while it is sent, so a large file
// never sits in memory whole.
struct FileAnswer {
    std::shared_ptr<UniqueFd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<http::Header> headers;  // written after the fixed lines, in order
    std::string content_type;
    std::uint16_t status = 200;
};
struct RedirectAnswer {
    std::string location;
};

using LocalApiResponse = std::variant<JsonAnswer, TextAnswer, BytesAnswer, BytesWithHeadersAnswer, FileAnswer, RedirectAnswer>;

// {"error": text, "ok": false} with the status.
LocalApiResponse error_answer(std::uint16_t status, std::string_view error);

std::string_view local_api_reason(int status);

// The wire form. `allow_origin` is the only origin the browser is told may
// read the answer (the API's own).
http::Response to_wire(const LocalApiResponse& response, std::string_view allow_origin);

// The answer to a request that could not be read.
LocalApiResponse read_failure_answer(http::ReadFailure why, std::string_view detail);

}  // namespace tarvo::agent_api
