#include "shell/csp.h"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

TEST(ContentSecurityPolicy, AddsTheServiceOriginToConnectSrcOnly) {
    EXPECT_EQ(content_security_policy("https://svc.example.com"),
              "base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost https://svc.example.com; "
              "default-src 'self'; font-src 'self' data:; frame-ancestors 'none'; "
              "img-src 'self' asset: http://asset.localhost https: data:; "
              "media-src 'self' asset: http://asset.localhost https: blob:; object-src 'none'; "
              "style-src 'self' 'unsafe-inline'");
}

TEST(ContentSecurityPolicy, LeavesOutAnOriginThatWouldBreakThePolicy) {
    const std::string plain = content_security_policy("");
    EXPECT_NE(plain.find("connect-src 'self' ipc: http://ipc.localhost; default-src"), std::string::npos);
    for (const char* bad : {"https://a.com; script-src *", "https://a.com 'unsafe-eval'", "https://a.com,x",
                            "https://a.com\r\nX: y"}) {
        EXPECT_EQ(content_security_policy(bad), plain) << bad;
    }
}

}  // namespace
}  // namespace tarvo::shell
