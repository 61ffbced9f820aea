#pragma once
// What the agent is told about the local agent API besides its address:
// whether it really serves on its port (another program, perhaps another
// account's client, may hold the fixed port first) and the install token by
// which the agent tells this client's API from any other server there.
//
// The token lies only in the 0600 agent-context.json. It never crosses the
// wire: the agent sends a fresh nonce to GET /status and compares the
// answer's proof with the HMAC-SHA256 it computes itself, so a server that
// never read the file cannot answer right, and one that answers learns
// nothing it could replay.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::agent_context {

// 32 random bytes as 64 lower-case hex digits.
inline constexpr std::size_t kInstallTokenHexLength = 64;

// Why the API does not serve; nothing while it does (or before start-up has
// tried). Process-wide, like the port.
std::optional<std::string> agent_api_unavailable_reason();
void set_agent_api_unavailable_reason(std::optional<std::string> reason);

// The install's token; empty until start-up has read or made it.
std::string agent_api_install_token();
// Keeps `stored` when it has the token's form, else makes a new one;
// answers the token in use.
std::string adopt_agent_api_install_token(std::string_view stored);

// The proof of a nonce: HMAC-SHA256 under the token, lower-case hex;
// nothing before there is a token.
std::optional<std::string> agent_api_install_proof(std::string_view nonce);

}  // namespace tarvo::agent_context
