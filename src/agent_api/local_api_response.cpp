/*
 * Turns the answer a route gives into the HTTP response the server sends. to_wire looks at which
 * kind of answer the variant holds: the kinds with a body share with_fixed_head, so they carry the
 * same header lines in the same order, and a redirect gets a shorter list of its own. JSON becomes
 * text at this point, so a value that cannot be serialized leaves as a 500 whatever status the
 * route chose. error_answer and read_failure_answer work one step earlier and make answers that
 * still have to pass through to_wire.
 */
#include "agent_api/local_api_response.h"

#include "agent_api/job_store.h"
#include "platform/http/file_stream.h"

namespace tarvo::agent_api {

namespace {

// Written whatever status the answer had: a body that is not JSON must not
// go out under a success status.
constexpr std::size_t kFileChunk = 256 * 1024;
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";
// Kept as ready text because it is sent just when serialize_json has failed, so it must not need
// the serializer.
constexpr std::string_view kSerializeFailed = R"({"ok":false,"error":"serialize_failed"})";

http::Response with_fixed_head(std::uint16_t status, std::string body, std::string_view content_type,
                               std::string_view allow_origin) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {
        {"Content-Type", std::string(content_type)},
        {"Access-Control-Allow-Origin", std::string(allow_origin)},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Range"},
        // No page of another site may frame ours (and trick the user's
        // clicks on the workbench); the API's pages frame nothing themselves.
        {"Content-Security-Policy", std::string(kNoFraming)},
        {"X-Frame-Options", "DENY"},
        {"Content-Length", ""},  // the server writes the length here
        {"Connection", "close"},
    };
    return r;
}

}  // namespace

LocalApiResponse error_answer(std::uint16_t status, std::string_view error) {
    json::Object body;
    body["error"] = error;
    body["ok"] = false;
    return JsonAnswer{std::move(body), status};
}

std::string_view local_api_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

http::Response to_wire(const LocalApiResponse& response, std::string_view allow_origin) {
    if (const auto* json = std::get_if<JsonAnswer>(&response)) {
        // A 204 carries no body, so the value is not serialized; the preflight's null would
        // otherwise go out as text.
        if (json->status == 204) return with_fixed_head(204, {}, kJsonType, allow_origin);
        auto text = serialize_json(json->value);
        if (!text) return with_fixed_head(500, std::string(kSerializeFailed), kJsonType, allow_origin);
        return with_fixed_head(json->status, std::move(*text), kJsonType, allow_origin);
    }
    if (const auto* text = std::get_if<TextAnswer>(&response)) {
        return with_fixed_head(text->status, text->body, text->content_type, allow_origin);
    }
    if (const auto* bytes = std::get_if<BytesAnswer>(&response)) {
        return with_fixed_head(bytes->status, bytes->body, bytes->content_type, allow_origin);
    }
    if (const auto* extra = std::get_if<BytesWithHeadersAnswer>(&response)) {
        auto r = with_fixed_head(extra->status, extra->body, extra->content_type, allow_origin);
        // Appended, not merged: a header that is already among the fixed lines would stand in the
        // list twice.
        r.headers.insert(r.headers.end(), extra->headers.begin(), extra->headers.end());
        return r;
    }
    if (const auto* file = std::get_if<FileAnswer>(&response)) {
        auto r = with_fixed_head(file->status, {}, file->content_type, allow_origin);
        r.headers.insert(r.headers.end(), file->headers.begin(), file->headers.end());
        r.stream_length = file->length;
        // The lambda holds its own shared_ptr to the descriptor, so the file stays open for as
        // long as the stream function exists, even if the answer is destroyed first. With offset
        // 1000 and length 500 it asks for bytes 1000 to 1499.
        r.stream = [fd = file->file, offset = file->offset, length = file->length](http::BodyWriter& out) {
            http::stream_file_range(fd->get(), offset, length, kFileChunk, out);
        };
        return r;
    }
    // The one kind left. std::get throws if the variant holds another, so a new answer kind needs
    // its own branch above.
    const auto& redirect = std::get<RedirectAnswer>(response);
    http::Response r;
    r.status = 302;
    r.headers = {
        {"Location", redirect.location},
        {"Access-Control-Allow-Origin", std::string(allow_origin)},
        {"Content-Security-Policy", std::string(kNoFraming)},
        {"X-Frame-Options", "DENY"},
        {"Content-Length", ""},
        {"Connection", "close"},
    };
    return r;
}

LocalApiResponse read_failure_answer(http::ReadFailure why, std::string_view detail) {
    using http::ReadFailure;
    // There is no default case, so a compiler can warn when an enumerator is added; the return
    // after the switch covers a value outside the enum. Only the two read errors use detail.
    switch (why) {
    case ReadFailure::head_incomplete: return error_answer(400, "请求头不完整。");
    case ReadFailure::head_read_error: return error_answer(400, "读取请求失败：" + std::string(detail));
    case ReadFailure::empty_request_line: return error_answer(400, "请求行为空。");
    case ReadFailure::bad_content_length: return error_answer(400, "Content-Length 无效。");
    case ReadFailure::body_too_large: return error_answer(400, "请求体过大。");
    case ReadFailure::body_incomplete: return error_answer(400, "请求体不完整。");
    case ReadFailure::body_read_error: return error_answer(400, "读取请求体失败：" + std::string(detail));
    case ReadFailure::overloaded: return error_answer(503, "本地 API 繁忙：同时处理的请求过多，请稍后重试。");
    }
    return error_answer(400, "请求头不完整。");
}

}  // namespace tarvo::agent_api
