#pragma once
// What the cache-control entry points do below the C frame.

#include <string_view>

#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"

namespace quarrix::client {

// Removes the location's index-cache entries (its own key and every credentialed variant of it), and
// for an "s3://" URL the local cache directory named by the FNV-1a hash of its bytes. Reports nothing.
void evict_cached_index(std::string_view path);

// Loads what the first queries would: each indexed field's term dictionary and postings and the
// numeric and boolean fast-field columns of every segment. Errors are ignored.
void warm_index(const CachedIndex& index);

}  // namespace quarrix::client
