#pragma once
// The workers: threads that run the handler on complete requests the
// reactors hand them, send the answers (streamed bodies included) and give
// the connections back.

#include <memory>

#include "platform/http/server_state.h"

namespace tarvo::http::detail {

// One worker thread's life: takes jobs until the server stops.
void worker_loop(const std::shared_ptr<ServerState>& s);

}  // namespace tarvo::http::detail
