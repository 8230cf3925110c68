#pragma once
// S3Options: the client's own copy of the storage options an entry point receives. Its key id, secret
// and session token are wiped from memory when the copy goes, and no formatted form shows them.

#include <optional>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

namespace quarrix::client {

class S3Options {
 public:
  explicit S3Options(const S3ClientOptions& settings) : settings_(settings) {}
  S3Options(const S3Options& other) : settings_(other.settings_) {}
  S3Options(S3Options&& other) noexcept : settings_(other.settings_) { other.wipe(); }
  S3Options& operator=(const S3Options& other);
  S3Options& operator=(S3Options&& other) noexcept;
  ~S3Options() { wipe(); }

  // The settings, as the index cache and the S3 client take them.
  const S3ClientOptions& settings() const { return settings_; }

 private:
  void wipe() noexcept;

  S3ClientOptions settings_;
};

// The options of a C structure: none for a null pointer, a null key id or a null secret; otherwise
// every non-null text copied (ill-formed UTF-8 replaced by U+FFFD), a null region as "us-east-1",
// use_ssl 0 or 1 as the flag and any other value as unset.
std::optional<S3Options> s3_options_from_c(const QuarrixS3Options* options);

}  // namespace quarrix::client
