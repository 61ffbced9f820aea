#pragma once
// The Content-Security-Policy every host puts on the page.

#include <string>
#include <string_view>

namespace tarvo::shell {

// The production policy as a header value. `web_service_origin` (the maker's
// web service, e.g. "https://api.example.com") is added to connect-src, and
// a plain-http origin also to img-src and media-src (https media are allowed
// from anywhere); an empty value, or one that could break out of its
// directive, is left out.
std::string content_security_policy(std::string_view web_service_origin);

}  // namespace tarvo::shell
