#pragma once
// A second local account for the tests of who may reach the loopback
// servers: `nobody`, reached through setpriv (so only when the tests run as
// root, as CI does). Clients run as it are real programs (curl) started by the
// process runner, so the servers see a socket another account really owns.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvo::testing {

struct OtherAccount {
    uid_t uid;
    gid_t gid;
};

// `nobody`, when this process may act as it and curl can be run so;
// nothing otherwise (the caller skips).
std::optional<OtherAccount> other_account();

// Runs `program args...` as `account` (as ourselves without one), with a
// time limit; the child's result.
platform::ProcessResult run_as(const std::optional<OtherAccount>& account, const std::string& program,
                               const std::vector<std::string>& args);

// What curl made of one request: the HTTP status (0 when no answer came),
// the body, and curl's exit code.
struct CurlOutcome {
    int status = 0;
    std::string body;
    int exit_code = -1;
};

// One request with curl as `account`: `extra` are curl options (-X, -d, -H).
CurlOutcome curl_as(const std::optional<OtherAccount>& account, const std::string& url,
                    const std::vector<std::string>& extra = {});

}  // namespace tarvo::testing
