#pragma once
// Login tokens for tests: the service's tokens are JWTs whose payload carries
// the expiry; only the payload matters to the client.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::testing {

// Unpadded base64url, as JWT parts are written.
inline std::string base64url(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kDigits[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kDigits[(buffer << (6 - bits)) & 63]);
    return out;
}

inline std::string token_with_payload(std::string_view payload) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2ln";
}

// A token that expires at `exp` (Unix seconds).
inline std::string token_expiring(std::int64_t exp) {
    return token_with_payload(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}");
}

}  // namespace tarvo::testing
