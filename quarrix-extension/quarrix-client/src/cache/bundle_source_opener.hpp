#pragma once
// Opening one index location: a local index directory, a local bundle file ("….bundle") or a bundle
// object in S3 storage ("s3://bucket/key"), each into an engine index with its reader.

#include <memory>
#include <optional>
#include <string_view>

#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"

namespace quarrix::client {

// One opened location, shared by the index cache and its callers and never changed. The index, its
// directory, byte sources and files are released with the last holder.
struct CachedIndex {
  Index index;
  IndexReader reader;
};

using SharedCachedIndex = std::shared_ptr<const CachedIndex>;

// True when QUARRIX_DISABLE_TMP_CACHE holds valid UTF-8 that, trimmed of white space and in ASCII
// lower case, is "1", "on", "yes" or "true". Read at every call.
bool tmp_cache_disabled();

// Opens `location` (as the caller gave it) as the kind its text names; `key` is its index cache key
// (for a local directory its canonical path, which is what gets opened). S3 objects are connected
// through connect_s3_source and read behind the temporary-file cache, or, with that disabled, behind
// the process-wide RAM cache (read directly when its capacity is 0).
// Failures are invalid-argument errors "invalid S3 URL: …", "S3 source error: …",
// "local bundle error: …", "bundle open error: …", "cache dir error: …", or the engine's own errors
// of the directory, metadata and reader, unchanged.
Result<SharedCachedIndex> open_bundle_source(std::string_view location, std::string_view key,
                                             const std::optional<S3ClientOptions>& options);

}  // namespace quarrix::client
