// S3 settings taken from the engine's secrets for an "s3://" location, and their C view for the index
// client (null without credentials).
#pragma once

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <cstdint>
#include <string>

namespace duckdb {

class ClientContext;

struct QuarrixS3Config {
	std::string key_id;
	std::string secret;
	std::string session_token;
	std::string region;
	std::string endpoint;
	std::string url_style;
	int32_t use_ssl = -1;
	bool has_credentials = false;
	QuarrixS3Options view {};

	//! The view rebuilt over this record's texts; null without credentials.
	const QuarrixS3Options *CView();
};

//! The settings of the secret ("s3", else "r2", else "gcs") that matches `location`; an empty record
//! for other locations, without a match or on any failure. Never throws.
QuarrixS3Config S3ConfigFromSecrets(ClientContext &context, const std::string &location);

} // namespace duckdb
