#pragma once
// A file's bytes as a streamed body, for the answers that serve files.

#include <cstddef>
#include <cstdint>

#include "platform/http/http_server.h"

namespace tarvo::http {

// Writes `length` bytes of an open file from `offset` to a streamed body,
// `chunk` bytes at a time; the body ends short when a read fails, the file
// shrank or the client is gone.
void stream_file_range(int fd, std::uint64_t offset, std::uint64_t length, std::size_t chunk, BodyWriter& out);

}  // namespace tarvo::http
