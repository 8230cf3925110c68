#pragma once
// The merge whose output is an S3 object: "s3://" sources (bundles) are extracted into temporary
// folders, the merge is built in a temporary folder, packed into one bundle in memory and stored with
// one PUT. Every temporary folder is removed whatever happens.

#include <optional>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"

namespace quarrix::client {

// `sources` are index folders or "s3://bucket/key" bundles, merged in the given order into the object
// at `output_url`, which may be replaced. Returns the statistics JSON of the merge. After the upload
// every "s3://" source and then `output_url` are passed to `evict` (the extracted folders are passed
// by the merge itself). Errors are kind Other with the message alone, in check order:
// "merge_indices_s3: no source paths provided", "invalid S3 URL: {}", "S3 source error for '{}': {}",
// "bundle open error for '{}': {}", "failed to create temp dir: {}", "failed to extract bundle '{}': {}",
// "failed to create output temp dir: {}", "temp output path is not valid UTF-8", the texts of
// merge_indices, "failed to pack merged index: {}", "invalid S3 output URL: {}", "S3 upload failed: {}".
plat::Result<std::string> merge_indices_s3(const std::vector<std::string>& sources, const std::string& output_url,
                                           const std::optional<S3ClientOptions>& options,
                                           const EvictIndexFn& evict = {});

// Checks that a bundle file name is one plain path component; the error is
// "invalid bundle file name: " + the name quoted ("\"../x\"").
plat::Status check_bundle_file_name(std::string_view name);

}  // namespace quarrix::client
