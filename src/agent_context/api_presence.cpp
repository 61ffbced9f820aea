/*
 * Keeps two process-wide values under one mutex: the reason the API does not serve, and the
 * install token. Start-up has to adopt a token first; until then a proof request gets nothing. A
 * proof is computed from a copy of the token, outside the lock.
 */
#include "agent_context/api_presence.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

namespace tarvo::agent_context {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_unavailable_reason;
std::string g_install_token;

std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

// Upper-case hex is refused, so a stored token containing "A" is not adopted.
bool is_token(std::string_view text) {
    if (text.size() != kInstallTokenHexLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> agent_api_unavailable_reason() {
    std::lock_guard lock(g_mutex);
    return g_unavailable_reason;
}

void set_agent_api_unavailable_reason(std::optional<std::string> reason) {
    std::lock_guard lock(g_mutex);
    g_unavailable_reason = std::move(reason);
}

std::string agent_api_install_token() {
    std::lock_guard lock(g_mutex);
    return g_install_token;
}

std::string adopt_agent_api_install_token(std::string_view stored) {
    // Held over both the check and the creation, so two callers without a valid stored token end
    // up with the same one.
    std::lock_guard lock(g_mutex);
    // A well-formed stored token replaces the one in use; a malformed one leaves a token already
    // in use alone.
    if (is_token(stored)) {
        g_install_token = std::string(stored);
    } else if (g_install_token.empty()) {
        std::array<unsigned char, kInstallTokenHexLength / 2> raw{};
        // Without randomness there is no token: the proof stays absent rather
        // than being one anybody could compute.
        if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1) g_install_token = hex(raw.data(), raw.size());
    }
    return g_install_token;
}

std::optional<std::string> agent_api_install_proof(std::string_view nonce) {
    const std::string token = agent_api_install_token();
    if (token.empty()) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned length = 0;
    // The key is the 64 hex characters as text, not the 32 bytes they stand for, so the other side
    // must key its HMAC the same way.
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), out.data(), &length) == nullptr) {
        return std::nullopt;
    }
    return hex(out.data(), length);
}

}  // namespace tarvo::agent_context
