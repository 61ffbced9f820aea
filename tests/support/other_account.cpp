/*
 * Runs programs, curl above all, under a second account and turns the outcome into plain values.
 * The account is looked up first and proven by a trial run through the same launcher the tests
 * use. Requests then go through that launcher too, and curl's output is split into body and
 * status.
 */
#include "support/other_account.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

namespace tarvo::testing {

namespace {

// Longer than the 10 seconds curl_as gives curl itself, so a slow request ends with curl's own
// exit code and not at the runner's limit.
constexpr auto kClientTimeLimit = std::chrono::seconds(20);

// --clear-groups drops the supplementary groups the child would otherwise inherit from root. The
// bare -- ends setpriv's own options before the program's name.
std::vector<std::string> as_account(const OtherAccount& account, const std::string& program,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> out = {"--reuid=" + std::to_string(account.uid), "--regid=" + std::to_string(account.gid),
                                    "--clear-groups", "--", program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace

platform::ProcessResult run_as(const std::optional<OtherAccount>& account, const std::string& program,
                               const std::vector<std::string>& args) {
    platform::ProcessRequest request;
    if (account) {
        request.program = "setpriv";
        request.args = as_account(*account, program, args);
    } else {
        request.program = program;
        request.args = args;
    }
    // The account may not enter our working folder.
    request.working_dir = "/";
    request.timeout = kClientTimeLimit;
    auto result = platform::run_process(request);
    if (!result) {
        // When the runner reports an error, the result keeps its defaults and carries the message
        // in stderr_text, so callers handle one type.
        platform::ProcessResult failed;
        failed.stderr_text = result.error();
        return failed;
    }
    return std::move(*result);
}

std::optional<OtherAccount> other_account() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* entry = ::getpwnam("nobody");
    // An entry with uid 0 would be root again, not a second account.
    if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
    const OtherAccount account{entry->pw_uid, entry->pw_gid};
    // setpriv and curl must both be there and usable by that account.
    if (!run_as(account, "curl", {"--version"}).success()) return std::nullopt;
    return account;
}

CurlOutcome curl_as(const std::optional<OtherAccount>& account, const std::string& url,
                    const std::vector<std::string>& extra) {
    // The status goes last on its own line, after the body.
    std::vector<std::string> args = {"-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const auto result = run_as(account, "curl", args);
    CurlOutcome outcome;
    outcome.exit_code = result.exited ? result.exit_code : -1;
    const auto& text = result.stdout_text;
    // The body may hold newlines itself, so the split is at the last one: "a\nb\n200" gives body
    // "a\nb" and status 200. Without a response curl writes 000, which reads as 0.
    const auto last = text.rfind('\n');
    if (last != std::string::npos) {
        outcome.body = text.substr(0, last);
        try {
            outcome.status = std::stoi(text.substr(last + 1));
        } catch (...) {
            outcome.status = 0;
        }
    }
    return outcome;
}

}  // namespace tarvo::testing
