#pragma once
// The one error model of the client: a value or the user-facing error text.

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// What went wrong, as a Chinese sentence for the user, followed by the
// operating system's own description in brackets so that a support request
// still carries the exact cause: "文件或文件夹不存在（No such file or
// directory (os error 2)）". Every message that reports a system error after
// its colon uses this form.
std::string os_error_text(int code);

// The Chinese sentence alone ("文件或文件夹不存在"); "系统操作失败" for an
// error number without one of its own.
std::string_view os_error_sentence(int code);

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
