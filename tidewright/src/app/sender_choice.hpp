#pragma once
#include "platform/error/error.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"

namespace tw {

// The Flight writer for `start`, `backfill` and `watch`: the configured endpoint and fallback token,
// with the CA certificate path, catalog name and per-topic tokens of credentials.json when it can be
// read. It makes no connection.
plat::Result<SharedSender> make_flight_writer(const Config& config);

}  // namespace tw
