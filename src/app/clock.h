#pragma once
// The one clock of the client: Unix time from the system clock.

#include <chrono>
#include <cstdint>

namespace tarvo {

struct UnixTime {
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;  // includes the whole seconds
};

// A clock before 1970 gives (0, 0).
inline UnixTime unix_time_from(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return {};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return {static_cast<std::uint64_t>(micros / 1'000'000), static_cast<std::uint64_t>(micros)};
}

inline UnixTime unix_time_now() { return unix_time_from(std::chrono::system_clock::now()); }

// Microseconds as databases and records store them.
inline std::int64_t unix_micros_now() { return static_cast<std::int64_t>(unix_time_now().micros); }

// Nanoseconds since 1970 (0 before), for names and seeds that must differ
// between two calls close together.
inline std::uint64_t unix_nanos_from(std::chrono::system_clock::time_point now) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

inline std::uint64_t unix_nanos_now() { return unix_nanos_from(std::chrono::system_clock::now()); }

}  // namespace tarvo
