#pragma once
// Test support: the client options that reach the loopback S3 front on `port` with its key.

#include <string>

#include "platform/s3/tests/s3_front.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"

namespace quarrix::client::testing {

inline S3ClientOptions front_options(int port) {
  S3ClientOptions o;
  o.key_id = plat::SecretString(plat::s3::testing::kKeyId);
  o.secret = plat::SecretString(plat::s3::testing::kSecret);
  o.region = "us-east-1";
  o.endpoint = "127.0.0.1:" + std::to_string(port);
  o.url_style = "path";
  o.use_ssl = false;
  return o;
}

}  // namespace quarrix::client::testing
