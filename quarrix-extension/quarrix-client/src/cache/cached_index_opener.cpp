/*
 * Turns a location into a cache key and lets the cache run the bundle opener at most once for
 * concurrent callers of that key.
 */
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"

#include "quarrix-extension/quarrix-client/src/cache/canonical_path_memo.hpp"

namespace quarrix::client {

OpenedIndexCache& index_cache_global() {
  // Leaked on purpose: indexes may still be in use on other threads while the process exits.
  static auto* cache = new OpenedIndexCache(kDefaultIndexCacheCapacity);
  return *cache;
}

Result<SharedCachedIndex> open_cached_index(OpenedIndexCache& cache, std::string_view location,
                                            const std::optional<S3ClientOptions>& options) {
  // Resolved once and used twice, so the key and the opener agree on the path even if a link
  // changes in between.
  auto path_key = canonical_path_memo_global().canonical(location);
  if (!path_key) return fail(std::move(path_key.error()));
  const std::string key = index_cache_key_of(*path_key, location, options);
  // The opener runs inside this call, so capturing locals by reference holds.
  return cache.get_or_open(key, [&]() -> tl::expected<SharedCachedIndex, std::string> {
    auto opened = open_bundle_source(location, *path_key, options);
    if (!opened) return tl::unexpected<std::string>(opened.error().text());
    return std::move(*opened);
  });
}

}  // namespace quarrix::client
