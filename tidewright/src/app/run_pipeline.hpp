#pragma once
#include <asio/awaitable.hpp>

#include "platform/error/error.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"

namespace tw {

// The run loop of `start` and `watch`: the hook receiver, the file watcher and the streaming consumer,
// until Ctrl-C (then an orderly shutdown) or until one of them ends by itself. `persist_state` false
// keeps state.json as it is (dry runs). Always succeeds.
asio::awaitable<plat::Status> run_pipeline(const Config& config, SharedSender sender, bool persist_state);

}  // namespace tw
