#pragma once
// The process's budget of open descriptors. Every connection the local
// servers hold costs one, and so does every store, file and pipe the rest of
// the client opens: the servers must never take the last of them.

#include <cstddef>
#include <optional>

namespace tarvo::platform {

// Raises the soft limit of open descriptors to the hard limit (the usual soft
// limit of 1,024 is far below what a system allows). Gives the soft limit in
// force afterwards; on failure the old one stays.
std::size_t raise_descriptor_limit();

// The soft limit of open descriptors now.
std::size_t descriptor_limit();

// How many descriptors the process has open now (a walk of its descriptor
// table: cost in proportion to their number). Nothing when it cannot be
// told, as when none is left to read the table with.
std::optional<std::size_t> open_descriptor_count();

}  // namespace tarvo::platform
