// Fuzz target of the strict request-head reader of the page's and the
// agent's listeners (libFuzzer's entry point; replayed over the corpus by the
// normal build). It checks what the reader promises, not only that it survives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/text.h"
#include "platform/http/request_head.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void read_head(std::string_view head, std::size_t max_headers, std::uint64_t max_body) {
    using namespace tarvo::http;
    ServerOptions options;
    options.max_headers = max_headers;
    options.max_body_bytes = max_body;
    Request request;
    const auto refused = detail::parse_head(head, options, request);
    if (refused) {
        check(*refused == 400 || *refused == 411 || *refused == 417 || *refused == 431 || *refused == 501 ||
              *refused == 505);
        return;
    }
    // A request taken is one line of printable ASCII and header lines without
    // control characters, at most as many as allowed.
    check(request.version_minor == 0 || request.version_minor == 1);
    check(!request.method.empty() && !request.target.empty());
    check(request.target == "*" || request.target.front() == '/');
    check(request.target.starts_with(request.path));
    check(request.path.size() == request.target.size() ||
          request.target.substr(request.path.size()) == "?" + request.query);
    for (char c : request.target) check(c > 0x20 && c < 0x7f);
    check(request.headers.size() <= max_headers);
    for (const auto& h : request.headers) {
        check(!h.name.empty());
        for (char c : h.value) check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
        check(h.value.empty() || (h.value.front() != ' ' && h.value.back() != ' '));
    }
    check(!request.header("Transfer-Encoding"));
    const auto length = detail::body_length(request, options);
    if (const auto* bytes = std::get_if<std::uint64_t>(&length)) {
        check(*bytes <= max_body);
    } else {
        const int status = std::get<int>(length);
        check(status == 400 || status == 413);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    read_head(input, 4, 16);
    read_head(input, 100, 1024 * 1024);
    return 0;
}

extern "C" const char* const* tarvo_fuzz_tokens() {
    static const char* const tokens[] = {"\r\n", "\n", "\r", ":", " ", "\t", "Host: ", "Content-Length: ",
                                         "Transfer-Encoding: chunked", "Expect: 100-continue", "HTTP/1.0",
                                         "HTTP/1.1", "HTTP/9.9", "?", "*", "99999999999999999999", nullptr};
    return tokens;
}
