#pragma once
// The process-wide cache of opened indexes and the way every reader of an index obtains it: the
// location's key, then one open per key however many threads ask at once.

#include <optional>
#include <string_view>

#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_cache.hpp"

namespace quarrix::client {

using OpenedIndexCache = IndexCache<CachedIndex>;

// The one cache of the process (capacity 256), made at the first call and never destroyed.
OpenedIndexCache& index_cache_global();

// The opened index of `location`: from the cache, or opened by open_bundle_source and kept there.
// Errors of the key ("path contains invalid UTF-8: …", "cannot canonicalize path …: …") are returned as
// they are and leave the cache untouched; a failed open is "index open failed: " and the display text
// of the opener's error, and is not remembered. Blocks while the index is opened, here or by another
// thread.
Result<SharedCachedIndex> open_cached_index(OpenedIndexCache& cache, std::string_view location,
                                            const std::optional<S3ClientOptions>& options);

}  // namespace quarrix::client
