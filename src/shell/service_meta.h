#pragma once
// The page learns the maker's web-service origin from a meta tag that the
// host puts into index.html; every host serves the page this way.

#include <string>
#include <string_view>

namespace tarvo::shell {

// The page with <meta name="tarvo-web-service" content="..."> right after
// <head> (at the very start when the page has no head tag).
std::string inject_service_meta(std::string_view html, std::string_view web_service_origin);

}  // namespace tarvo::shell
