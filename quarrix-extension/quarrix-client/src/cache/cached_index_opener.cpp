#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"

#include "quarrix-extension/quarrix-client/src/cache/canonical_path_memo.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"

namespace quarrix::client {

OpenedIndexCache& index_cache_global() {
  // Leaked on purpose: indexes may still be in use on other threads while the process exits.
  static auto* cache = new OpenedIndexCache(kDefaultIndexCacheCapacity);
  return *cache;
}

Result<SharedCachedIndex> open_cached_index(OpenedIndexCache& cache, std::string_view location,
                                            const std::optional<S3ClientOptions>& options) {
  auto path_key = canonical_path_memo_global().canonical(location);
  if (!path_key) return fail(std::move(path_key.error()));
  const std::string key = index_cache_key_of(*path_key, location, options);
  const auto open = [&]() -> tl::expected<SharedCachedIndex, std::string> {
    auto opened = open_bundle_source(location, *path_key, options);
    if (!opened) return tl::unexpected<std::string>(opened.error().text());
    return std::move(*opened);
  };
  auto cached = cache.get_or_open(key, open);
  // A folder index reads through its folder as it was opened: when another folder has taken its path
  // since (removed and made again), the one at the path now is opened.
  if (cached) {
    const auto* folder = dynamic_cast<const MmapDirectory*>(&(*cached)->index.directory().wrapped());
    if (folder != nullptr && !folder->root_still_in_place()) {
      cache.remove_key(key);
      return cache.get_or_open(key, open);
    }
  }
  return cached;
}

}  // namespace quarrix::client
