/*
 * Puts the service origin into the page as a meta tag, escaping it for the attribute and choosing
 * the insertion point in a lower-case copy of the page.
 */
#include "shell/service_meta.h"

namespace tarvo::shell {

namespace {

std::string escape_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string inject_service_meta(std::string_view html, std::string_view web_service_origin) {
    const std::string meta = "<meta name=\"tarvo-web-service\" content=\"" + escape_attribute(web_service_origin) + "\">";
    std::string lower(html);
    // Only ASCII letters change, byte for byte, so positions found in the copy hold for html.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::size_t at = lower.find("<head>");
    if (at != std::string::npos) {
        at += 6;
    } else if ((at = lower.find("<head ")) != std::string::npos && lower.find('>', at) != std::string::npos) {
        // A head tag with attributes: the insertion follows its closing '>'. The space in the
        // search keeps a header tag from matching.
        at = lower.find('>', at) + 1;
    } else {
        at = 0;
    }
    std::string out(html);
    out.insert(at, meta);
    return out;
}

}  // namespace tarvo::shell
