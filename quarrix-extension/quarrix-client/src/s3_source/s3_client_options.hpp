#pragma once
// The S3 settings the index client is handed with an "s3://" location: key id, secret and optional
// session token (wiped when they go, "***" when formatted), region, endpoint, addressing style and
// the scheme of an endpoint given without one. When present they replace the default chain entirely:
// no key, region or profile of the environment is mixed in. Absent options mean the default chain.

#include "platform/s3/s3_config.hpp"

namespace quarrix::client {

using S3ClientOptions = plat::s3::ClientOptions;

}  // namespace quarrix::client
