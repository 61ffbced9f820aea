// Fuzz target of the fixed wire's request reader (libFuzzer's entry point;
// replayed over the corpus by the normal build). It checks what the reader
// promises, not only that it survives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/text.h"
#include "platform/http/http_server.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void read_with_limits(std::string_view input, std::size_t max_head, std::size_t max_body) {
    using tarvo::http::FixedRequestRead;
    const auto open = tarvo::http::read_fixed_request(input, false, max_head, max_body);
    const auto done = tarvo::http::read_fixed_request(input, true, max_head, max_body);
    // Once the peer is done there is nothing more to wait for.
    check(done.state != FixedRequestRead::need_more);
    // More bytes to come can only turn waiting into an answer.
    if (open.state != FixedRequestRead::need_more) check(open.state == done.state);
    if (done.state != FixedRequestRead::complete) return;

    const auto& r = done.request;
    check(done.head_end + 4 <= max_head);
    check(done.body_length <= max_body);
    check(r.body.size() == done.body_length);
    check(done.head_end + 4 + r.body.size() <= input.size());
    check(r.body == input.substr(done.head_end + 4, r.body.size()));
    check(tarvo::is_valid_utf8(r.method) && tarvo::is_valid_utf8(r.target));
    check(r.target.starts_with(r.path) && (r.path.size() == r.target.size() || r.target[r.path.size()] == '?'));
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        for (char c : r.headers[i].name) check(!(c >= 'A' && c <= 'Z'));
        for (std::size_t j = i + 1; j < r.headers.size(); ++j) check(r.headers[i].name != r.headers[j].name);
    }
    // Bytes after the body never change the request.
    const std::string longer = std::string(input) + "GET /more HTTP/1.1\r\n\r\n";
    const auto again = tarvo::http::read_fixed_request(longer, true, max_head, max_body);
    check(again.state == FixedRequestRead::complete && again.request.body == r.body &&
          again.request.target == r.target && again.request.headers.size() == r.headers.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Small limits reach the edges of the head and body limits with small inputs.
    read_with_limits(input, 64, 16);
    read_with_limits(input, 1024 * 1024, 1024 * 1024);
    return 0;
}

extern "C" const char* const* tarvo_fuzz_tokens() {
    static const char* const tokens[] = {"\r\n", "\r\n\r\n", "\n", ":", "+", "-", " ", "Content-Length: ",
                                         "99999999999999999999", "?", nullptr};
    return tokens;
}
