/*
 * Keeps one connector per process behind a mutex; setting swaps it, and connecting copies it out
 * first, so the lock is not held while a connection runs.
 */
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"

#include <mutex>

namespace quarrix::client {
namespace {

struct ConnectorSlot {
  std::mutex mutex;
  S3Connector connector;
};

// Never destroyed: opens may still run on other threads while the process exits.
ConnectorSlot& slot() {
  static auto* s = new ConnectorSlot{{}, default_s3_connector()};
  return *s;
}

}  // namespace

S3Connector set_s3_connector(S3Connector connector) {
  // An empty function is replaced before the swap, so the slot never holds one that cannot be
  // called.
  if (!connector) connector = default_s3_connector();
  ConnectorSlot& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.connector, connector);
  return connector;
}

IoResult<S3Connection> connect_s3_source(const S3Url& url, const std::optional<S3ClientOptions>& options) {
  S3Connector connector;
  {
    ConnectorSlot& s = slot();
    std::lock_guard lock(s.mutex);
    connector = s.connector;
  }
  return connector(url, options);
}

}  // namespace quarrix::client
