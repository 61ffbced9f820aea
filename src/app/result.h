#pragma once
// The one error model of the client: a value or the user-facing error text.

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace tarvo {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// The operating system's description of an error number, in the form the
// messages carry after their colon: "No such file or directory (os error 2)".
inline std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

inline std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

inline std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tarvo

// Unwraps a Result or returns its error from the enclosing function, which must
// itself return a Result (of any value type). Works for Result<void> too.
#define TRY(expr)                                                      \
    ({                                                                 \
        auto&& tarvo_try_result_ = (expr);                             \
        if (!tarvo_try_result_) {                                      \
            return ::tarvo::fail(std::move(tarvo_try_result_).error()); \
        }                                                              \
        std::move(tarvo_try_result_).value();                          \
    })
