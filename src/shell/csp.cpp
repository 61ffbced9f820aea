#include "shell/csp.h"

#include <algorithm>

namespace tarvo::shell {

namespace {

// A source expression is one token: no white space, no ';' or ',' that would
// end the directive or the policy, no quotes or control bytes.
bool is_source_expression(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == ';' || c == ',' || c == '\'' || c == '"';
    });
}

}  // namespace

std::string content_security_policy(std::string_view web_service_origin) {
    std::string connect = "connect-src 'self' ipc: http://ipc.localhost";
    // Covers and previews of the catalogue are remote media: any https
    // address, and the service itself when it is reached over plain http (a
    // local or self-hosted service). No other plain-http host may feed the
    // page pictures or sound.
    std::string remote_media = "https:";
    if (is_source_expression(web_service_origin)) {
        connect += ' ';
        connect += web_service_origin;
        if (web_service_origin.size() > 7 && web_service_origin.substr(0, 7) == "http://") {
            remote_media += ' ';
            remote_media += web_service_origin;
        }
    }
    return "base-uri 'self'; " + connect +
           "; default-src 'self'; font-src 'self' data:; frame-ancestors 'none'; "
           "img-src 'self' asset: http://asset.localhost " + remote_media + " data:; "
           "media-src 'self' asset: http://asset.localhost " + remote_media + " blob:; object-src 'none'; "
           "style-src 'self' 'unsafe-inline'";
}

}  // namespace tarvo::shell
