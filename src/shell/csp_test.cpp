/*
 * Pins the policy text for an https service, a plain-http service and values that must be dropped,
 * by comparing the whole string or looking for single directives.
 */
#include "shell/csp.h"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

TEST(ContentSecurityPolicy, AnHttpsServiceGoesToConnectSrcOnly) {
    // The service appears once, since img-src and media-src already admit every https source. The
    // exact comparison also fixes the order of the directives.
    EXPECT_EQ(content_security_policy("https://svc.example.com"),
              "base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost https://svc.example.com; "
              "default-src 'self'; font-src 'self' data:; frame-ancestors 'none'; "
              "img-src 'self' asset: http://asset.localhost https: data:; "
              "media-src 'self' asset: http://asset.localhost https: blob:; object-src 'none'; "
              "style-src 'self' 'unsafe-inline'");
}

TEST(ContentSecurityPolicy, APlainHttpServiceMayAlsoServeTheCatalogueMedia) {
    const std::string policy = content_security_policy("http://127.0.0.1:8080");
    EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8080;"), std::string::npos);
    EXPECT_NE(policy.find("img-src 'self' asset: http://asset.localhost https: http://127.0.0.1:8080 data:;"),
              std::string::npos);
    EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost https: http://127.0.0.1:8080 blob:;"),
              std::string::npos);
    // Plain http from anywhere else stays out.
    EXPECT_EQ(policy.find("http: "), std::string::npos);
}

TEST(ContentSecurityPolicy, LeavesOutAnOriginThatWouldBreakThePolicy) {
    const std::string plain = content_security_policy("");
    EXPECT_NE(plain.find("connect-src 'self' ipc: http://ipc.localhost; default-src"), std::string::npos);
    for (const char* bad : {"https://a.com; script-src *", "https://a.com 'unsafe-eval'", "https://a.com,x",
                            "https://a.com\r\nX: y"}) {
        // The origin is dropped whole, not cut at the bad character, so the policy equals the one
        // for an empty origin.
        EXPECT_EQ(content_security_policy(bad), plain) << bad;
    }
}

}  // namespace
}  // namespace tarvo::shell
